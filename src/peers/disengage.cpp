// The disengage of a device's sequence number on the Sigfox API.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "peers/sigfoxApi.h"
#include "support/http.h"
#include "support/url.h"

namespace orvo {
namespace {

const Log sigfoxLog("sigfox");

std::string dumpResponse(const http::Response& r) {
  std::string out = fmt::format("{} {}", r.protocol, r.status);
  for (const auto& h : r.headers) out += fmt::format(" {}: {}", h.name, h.value);
  return out;
}

}  // namespace

void SigfoxApi::disengageSequenceNumber(const std::string& deviceId) {
  // The identifier is one path segment, whatever it holds.
  http::Request disengage =
      request("POST", "/devices/" + escapePathSegment(deviceId) + "/disengage");
  // A limit of its own: the event route's answer waits for it no longer than 10 s, and a hanging
  // API must not hold the disengage queue's workers for the client's 3 minutes.
  http::Limits limits = shared_.limits();
  limits.total = std::min<std::chrono::milliseconds>(limits.total, kDisengageLimit);
  limits.stall = std::min<std::chrono::seconds>(
      limits.stall, std::chrono::duration_cast<std::chrono::seconds>(kDisengageLimit));
  disengage.limits = limits;
  const http::Result result = send(disengage, "disengage");
  if (!result) {
    sigfoxLog.error("Could NOT perform disengage request. [{}]", result.error());
    return;
  }
  const http::Response& response = result.response();
  if (!response.bodyError.empty()) {
    sigfoxLog.error("Could NOT read response. [{}]", response.bodyError);
    return;
  }
  if (debugEnabled()) {
    sigfoxLog.debug("Disengage response: [{}]", dumpResponse(response));
    sigfoxLog.debug("Disengage body: [{}]", secrets().apply(response.body));
  }
  if (response.code == 204) {
    sigfoxLog.info("v2 - Successfully disengaged sequence number for Sigfox device [{}]", deviceId);
    return;
  }
  Log failure = sigfoxLog;
  failure.with("deviceID", deviceId);
  failure.error("Could NOT disengage sequence number for Sigfox device [{}]", deviceId);
  logSigfoxErrorBody(failure, response.body, AfterUnparsableErrorBody::LogEmptyMessage, secrets());
}

}  // namespace orvo
