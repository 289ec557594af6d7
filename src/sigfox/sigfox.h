// The Sigfox API as the service uses it: message records, the error body and its logging.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"
#include "support/http.h"
#include "support/json.h"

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

// One message as the API lists it, and as frame upload takes every message.
struct SigfoxMessageStruct {
  SigfoxDevice Device;              // "device"
  std::int64_t Time = 0;            // "time", ms since 1970
  std::string Data;                 // "data", hexadecimal payload
  std::int64_t SeqNumber = 0;       // "seqNumber"
  std::vector<SigfoxRinfo> Rinfos;  // "rinfos"
  std::int64_t NbFrames = 0;        // "nbFrames"
  std::string Operator;             // "operator"
  std::string Country;              // "country"
  std::string Snr;                  // "snr", decimal text
  std::string LinkQuality;          // "linkQuality"
};

struct SigfoxPaging {
  std::string Next;  // "next"
};

// One page of the message list.
struct SigfoxMessagesStruct {
  std::vector<SigfoxMessageStruct> Data;  // "data"
  SigfoxPaging Paging;                    // "paging"
};

struct sigfoxError {
  std::string Type;            // "type"
  std::string Field;           // "field"
  std::string Message;         // "message"
  std::string String() const;  // "Error of [type] on [field]. [message]"
};

struct sigfoxErrorMessage {
  std::string Message;              // "message"
  std::vector<sigfoxError> Errors;  // "errors"
};

// Each returns the error of a text that is not the record; what did read is filled in.
std::optional<std::string> parseSigfoxMessages(const Json& value, SigfoxMessagesStruct& out);
std::optional<std::string> parseSigfoxErrorMessage(std::string_view body, sigfoxErrorMessage& out);

// A request to SigfoxURL followed by path (appended as it stands), with Basic authentication
// by SigfoxUsername and SigfoxPassword and Cache-Control: no-cache.
http::Request sigfoxRequest(std::string method, std::string_view path);

enum class AfterUnparsableErrorBody { Stop, LogEmptyMessage };

// Logs an error answer's body at error level: "Could not unmarshal error response |%s|. %v"
// when it does not parse, then "Error message [%s]" and one "Sub-error [%s]" per detail.
void logSigfoxErrorBody(const Log& log, std::string_view body, AfterUnparsableErrorBody after);

}  // namespace orvo
