/*
 * Tells the platform that a device is registered or deleted, and derives the network name of
 * LoRaWAN devices. Both notices post the same small JSON body to their own path and pass the
 * answer to judgeNotice, which logs it. No outcome goes back to the caller, so a handler cannot
 * tell whether its notice arrived.
 */
#include "provisioning/notices.h"

#include <fmt/format.h>

#include "core/logger.h"
#include "provisioning/diagnostics.h"
#include "support/http.h"
#include "support/jsonWriter.h"

namespace orvo {
namespace {

const Log registerLog("register");
const Log deleteLog("delete");

// Judges a notice's answer: only "200 OK" is a success, and the judgement only selects the
// debug record. Nothing when no answer came (an error record says so).
std::optional<http::Response> judgeNotice(const http::Result& result, std::string_view name,
                                          const Log& log) {
  if (!result) {
    log.error("Could not send {} message to orvo server. [{}]", name, result.error());
    return std::nullopt;
  }
  const http::Response& response = result.response();
  // The whole status text is compared, not the code: "201 Created" takes the error branch, though
  // the response is still returned.
  if (response.status == "200 OK") {
    log.debug("Success sending {} message to orvo server...", name);
  } else {
    log.debug("Error sending {} message to orvo server...", name);
  }
  return response;
}

}  // namespace

// The key is spelled "DeviceId", unlike the member DeviceID.
std::string DeviceNotice::toJson() const {
  JsonWriter w;
  w.beginObject();
  w.key("DeviceId");
  w.value(DeviceID);
  w.endObject();
  return w.takeText();
}

void Notices::sendSuccessfulRegistration(std::int64_t deviceId) {
  const auto response =
      judgeNotice(platform_.post(OrvoRequestKind::Notice, "/orvoservice/iot/registered",
                                 "registered", DeviceNotice{deviceId}.toJson()),
                  "SuccessfulRegistration", registerLog);
  // Asking debugEnabled first saves masking the body when no debug record would be written.
  if (response && debugEnabled()) {
    registerLog.debug("Response status [{}]", response->status);
    registerLog.debug("Response body [{}]",
                      platform_.secrets().apply(withholdSecrets(response->body)));
  }
}

void Notices::sendSuccessfulDeletion(std::int64_t deviceId) {
  constexpr std::string_view kPath = "/orvoservice/iot/device/deleted";
  const std::string body = DeviceNotice{deviceId}.toJson();
  // The dump uses a request built just for it, from the same kind, path and body as the post
  // below.
  writeDiagnosticLine("req: " +
                      dumpRequest(platform_.request(OrvoRequestKind::Notice, kPath, body)));
  const auto response = judgeNotice(platform_.post(OrvoRequestKind::Notice, kPath, "deleted", body),
                                    "SuccessfulDeletion", deleteLog);
  if (!response) return;
  deleteLog.debug("Orvo deletion status: [{}]", response->status);
  if (debugEnabled())
    deleteLog.debug("Deletion deletion body: [{}]",
                    platform_.secrets().apply(withholdSecrets(response->body)));
}

// An EUI of "0004A30B001A2BFF" with the device name "Meter" gives "Meter_FF". Devices whose EUIs
// end alike get the same name, so it does not identify a device.
std::optional<std::string> loraDeviceName(std::string_view deviceName, const DeviceRecord& device,
                                          std::string_view operation) {
  // Without this check the unsigned size() - 2 below would wrap around for a shorter EUI, and
  // substr would throw.
  if (device.Euid.size() < 2) {
    writeDiagnosticLine(fmt::format("{} - skipped: EUID [{}] has fewer than two characters",
                                    operation, device.Euid));
    return std::nullopt;
  }
  return std::string(deviceName) + "_" + device.Euid.substr(device.Euid.size() - 2);
}

}  // namespace orvo
