// The Sigfox API as a peer: its address and login, its message records, its error body and
// its logging, and the requests both roads make of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"
#include "peers/transport.h"
#include "support/http.h"
#include "support/json.h"
#include "support/withhold.h"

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

struct SigfoxPaging {
  std::string Next;  // "next"
};

// One page of the message list.
struct SigfoxMessagePage {
  std::vector<SigfoxMessage> Data;  // "data"
  SigfoxPaging Paging;              // "paging"
};

struct SigfoxError {
  std::string Type;          // "type"
  std::string Field;         // "field"
  std::string Message;       // "message"
  std::string text() const;  // "Error of [type] on [field]. [message]"
};

struct SigfoxErrorBody {
  std::string Message;              // "message"
  std::vector<SigfoxError> Errors;  // "errors"
};

// Each returns the error of a text that is not the record; what did read is filled in.
std::optional<std::string> parseSigfoxMessages(const Json& value, SigfoxMessagePage& out);
std::optional<std::string> parseSigfoxErrorMessage(std::string_view body, SigfoxErrorBody& out);

enum class AfterUnparsableErrorBody { Stop, LogEmptyMessage };

// Logs an error answer's body at error level: "Could not unmarshal error response |%s|. %v"
// when it does not parse, then "Error message [%s]" and one "Sub-error [%s]" per detail; every
// value of `secrets` withheld from Sigfox's text.
void logSigfoxErrorBody(const Log& log, std::string_view body, AfterUnparsableErrorBody after,
                        const SecretMask& secrets);
// The "Error message [%s]" and "Sub-error [%s]" records of an error body that was read.
void logSigfoxError(const Log& log, const SigfoxErrorBody& message, const SecretMask& secrets);

// The longest a disengage request may take.
inline constexpr std::chrono::seconds kDisengageLimit{30};

// SigfoxURL, SigfoxUsername, SigfoxPassword.
using SigfoxLogin = BasicLogin;

class SigfoxApi {
 public:
  // Message lists and the disengage go through `shared`, the shared client; device creation
  // through `perRequest`, a client new per request.
  // `secrets` are withheld from Sigfox's text in the records.
  SigfoxApi(SigfoxLogin login, Transport& shared, Transport& perRequest, SecretMask secrets = {})
      : login_(std::move(login)),
        shared_(shared),
        perRequest_(perRequest),
        secrets_(std::move(secrets)) {}

  // The secret values the service knows, to withhold from Sigfox's text in records.
  const SecretMask& secrets() const { return secrets_; }

  // A request to the API's address followed by path (appended as it stands), with Basic
  // authentication and Cache-Control: no-cache.
  http::Request request(std::string method, std::string_view path) const;
  http::Result send(const http::Request& request, std::string_view endpoint) {
    return shared_.send(request, endpoint);
  }
  http::Result sendOnce(const http::Request& request, std::string_view endpoint) {
    return perRequest_.send(request, endpoint);
  }

  // Disengages the device's sequence number; the outcome is only logged (module "sigfox"; the
  // error records carry deviceID).
  void disengageSequenceNumber(const std::string& deviceId);

 private:
  SigfoxLogin login_;
  Transport& shared_;
  Transport& perRequest_;
  SecretMask secrets_;
};

}  // namespace orvo
