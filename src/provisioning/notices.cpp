#include "provisioning/notices.h"

#include <fmt/format.h>

#include "core/configuration.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "platform/orvo.h"
#include "provisioning/diagnostics.h"
#include "support/http.h"
#include "support/jsonWriter.h"

namespace orvo {
namespace {

const Log registerLog("register");
const Log deleteLog("delete");

http::Request noticeRequest(std::string_view path, std::int64_t deviceId) {
  return orvoRequest(OrvoRequestKind::Notice, path, ResponseStruct{deviceId}.Marshal());
}

// Sends a notice and judges its answer: only "200 OK" is a success, and the judgement only
// selects the debug record. Nothing when no answer came (an error record says so).
std::optional<http::Response> sendNotice(const http::Request& request, std::string_view name,
                                         std::string_view endpoint, const Log& log) {
  const http::Result result =
      metrics::sendMeasured("orvo", endpoint, http::Client::PerRequest, request);
  if (!result) {
    log.error("Could not send {} message to orvo server. [{}]", name, result.error());
    return std::nullopt;
  }
  const http::Response& response = result.response();
  if (response.status == "200 OK") {
    log.debug("Success sending {} message to orvo server...", name);
  } else {
    log.debug("Error sending {} message to orvo server...", name);
  }
  return response;
}

}  // namespace

std::string ResponseStruct::Marshal() const {
  JsonWriter w;
  w.beginObject();
  w.key("DeviceId");
  w.value(DeviceID);
  w.endObject();
  return w.takeText();
}

void sendSuccessfulRegistration(std::int64_t deviceId) {
  const auto response = sendNotice(noticeRequest("/orvoservice/iot/registered", deviceId),
                                   "SuccessfulRegistration", "registered", registerLog);
  if (response && debugEnabled()) {
    registerLog.debug("Response status [{}]", response->status);
    registerLog.debug("Response body [{}]", withholdSecrets(response->body));
  }
}

void sendSuccessfulDeletion(std::int64_t deviceId) {
  const http::Request request = noticeRequest("/orvoservice/iot/device/deleted", deviceId);
  writeDiagnosticLine("req: " + dumpRequest(request));
  const auto response = sendNotice(request, "SuccessfulDeletion", "deleted", deleteLog);
  if (!response) return;
  deleteLog.debug("Orvo deletion status: [{}]", response->status);
  if (debugEnabled())
    deleteLog.debug("Deletion deletion body: [{}]", withholdSecrets(response->body));
}

std::optional<std::string> loraDeviceName(const DeviceRegisterStruct& device,
                                          std::string_view operation) {
  if (device.Euid.size() < 2) {
    writeDiagnosticLine(fmt::format("{} - skipped: EUID [{}] has fewer than two characters",
                                    operation, device.Euid));
    return std::nullopt;
  }
  return ConfigFile.DeviceName + "_" + device.Euid.substr(device.Euid.size() - 2);
}

}  // namespace orvo
