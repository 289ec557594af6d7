// One message of a Sigfox device and its time, whichever road brought it: what the API lists,
// what a data callback carries and the cache keeps, and what the frame documents are built from.
// A record only, so that the cache and the decoding need no peer client to speak of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orvo {

struct SigfoxDevice {
  std::string ID;    // "id"
  std::string Name;  // "name"
};

struct SigfoxRinfo {
  std::string Tap;   // "tap"
  double Delay = 0;  // "delay"
  std::string Lat;   // "lat"
  std::string Lng;   // "lng"
};

// Times exchanged with Sigfox, with the platform and in the cache: milliseconds since 1970.
using MessageTime = std::chrono::sys_time<std::chrono::milliseconds>;

// One message of a Sigfox device, whichever road brought it: the API lists it, or a data
// callback carried it (device, data, time and SNR only).
struct SigfoxMessage {
  SigfoxDevice Device;              // "device"
  MessageTime Time{};               // "time"
  std::string Data;                 // "data", hexadecimal payload
  std::int64_t SeqNumber = 0;       // "seqNumber"
  std::vector<SigfoxRinfo> Rinfos;  // "rinfos"
  std::int64_t NbFrames = 0;        // "nbFrames"
  std::string Operator;             // "operator"
  std::string Country;              // "country"
  std::string Snr;                  // "snr", decimal text
  std::string LinkQuality;          // "linkQuality"
};

// The milliseconds of a message time, as the documents carry them.
inline std::int64_t epochMilliseconds(MessageTime t) { return t.time_since_epoch().count(); }
inline MessageTime messageTimeFromMilliseconds(std::int64_t ms) {
  return MessageTime(std::chrono::milliseconds(ms));
}

}  // namespace orvo
