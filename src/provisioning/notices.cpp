#include "provisioning/notices.h"

#include <fmt/format.h>

#include "core/configuration.h"
#include "core/logger.h"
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
  const http::Result result =
      http::send(http::Client::PerRequest, noticeRequest("/orvoservice/iot/registered", deviceId));
  if (!result) {
    registerLog.error("Could not send SuccessfulRegistration message to orvo server. [{}]",
                      result.error());
    return;
  }
  const http::Response& response = result.response();
  if (response.status == "200 OK") {
    registerLog.debug("Success sending SuccessfulRegistration message to orvo server...");
  } else {
    registerLog.debug("Error sending SuccessfulRegistration message to orvo server...");
  }
  if (debugEnabled()) {
    registerLog.debug("Response status [{}]", response.status);
    registerLog.debug("Response body [{}]", withholdSecrets(response.body));
  }
}

void sendSuccessfulDeletion(std::int64_t deviceId) {
  const http::Request request = noticeRequest("/orvoservice/iot/device/deleted", deviceId);
  writeDiagnosticLine("req: " + dumpRequest(request));
  const http::Result result = http::send(http::Client::PerRequest, request);
  if (!result) {
    deleteLog.error("Could not send SuccessfulDeletion message to orvo server. [{}]",
                    result.error());
    return;
  }
  const http::Response& response = result.response();
  if (response.status == "200 OK") {
    deleteLog.debug("Success sending SuccessfulDeletion message to orvo server...");
  } else {
    deleteLog.debug("Error sending SuccessfulDeletion message to orvo server...");
  }
  deleteLog.debug("Orvo deletion status: [{}]", response.status);
  if (debugEnabled())
    deleteLog.debug("Deletion deletion body: [{}]", withholdSecrets(response.body));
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
