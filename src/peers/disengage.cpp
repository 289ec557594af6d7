// The disengage of a device's sequence number on the Sigfox API.
#include <fmt/format.h>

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
  const http::Result result =
      send(request("POST", "/devices/" + escapePathSegment(deviceId) + "/disengage"), "disengage");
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
