// The Sigfox API as a peer: its address and login, its pages of message records
// (decoding/sigfoxMessage.h), its error body and its logging, and the requests both roads make
// of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"
#include "decoding/sigfoxMessage.h"
#include "peers/transport.h"
#include "support/http.h"
#include "support/json.h"
#include "support/withhold.h"

namespace orvo {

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
