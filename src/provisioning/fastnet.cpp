#include "provisioning/fastnet.h"

#include <utility>

#include "core/configuration.h"
#include "core/metrics.h"
#include "provisioning/diagnostics.h"
#include "provisioning/notices.h"
#include "support/http.h"
#include "support/textEscape.h"
#include "support/url.h"

namespace orvo {
namespace {

std::optional<std::string>& baseOverride() {
  static std::optional<std::string> base;
  return base;
}

std::string appAddress() {
  std::string base = baseOverride() ? *baseOverride() : std::string(kFastnetApiBase);
  return base + "/rest/2.0/apps/" + ConfigFile.FastnetAppEui;
}

http::Request fastnetRequest(std::string method, std::string url) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = {{"Authorization", "APIKEY " + ConfigFile.FastnetAPIKey},
                     {"Accept", "application/json"},
                     {"Content-Type", "application/json"},
                     {"Cache-Control", "no-cache"}};
  return request;
}

// Sends and writes the answer lines; the answer, or nothing when none came.
std::optional<http::Response> exchange(std::string_view operation, const http::Request& request) {
  writeDiagnosticLine("req: " + dumpRequest(request));
  http::Result result =
      metrics::sendMeasured("fastnet", request.method == "DELETE" ? "mote-delete" : "mote-create",
                            http::Client::PerRequest, request);
  if (!result) {
    writeDiagnosticLine(std::string(operation) + " - request failed: " + result.error());
    return std::nullopt;
  }
  const http::Response& response = result.response();
  writeDiagnosticLine(std::string(operation) + " - response Status: " + response.status);
  writeDiagnosticLine("response Headers: " + dumpHeaders(response.headers));
  // Fastnet may answer with the mote as it stored it, application key included.
  writeDiagnosticLine("response Body: " + withholdSecrets(response.body));
  return response;
}

// Each value as the contents of a JSON string, escaped only where JSON requires it: the
// template supplies the quotes.
void appendValue(std::string& out, std::string_view value) {
  appendEscaped(out, value, Escape::JsonPlain);
}

}  // namespace

void overrideFastnetBaseForTests(std::optional<std::string> base) {
  baseOverride() = std::move(base);
}

std::string fastnetMoteBody(const DeviceRegisterStruct& device, std::string_view moteName) {
  std::string body = "{\n\t\t\"eui\": \"";
  appendValue(body, device.Euid);
  body += "\",\n\t\t\"name\": \"";
  appendValue(body, moteName);
  body += "\",\n\t\t\"app_key\": \"";
  appendValue(body, device.Appkey);
  body += "\",\n\t\t\"class\": \"";
  appendValue(body, ConfigFile.FastNetClass);
  body += "\",\n\t\t\"billing_package\": \"";
  appendValue(body, ConfigFile.BillingPackage);
  body += "\"\n\t}";
  return body;
}

void registerLoRaDevice(DeviceRegisterStruct device) {
  metrics::ProvisioningStep step("fastnet", "register");
  const std::optional<std::string> name = loraDeviceName(device, "registerLoRaDevice");
  if (!name) return;
  const std::string url = appAddress() + "/motes";
  writeDiagnosticLine("URL:> " + maskUrlPassword(url));
  http::Request request = fastnetRequest("POST", url);
  request.body = fastnetMoteBody(device, *name);
  const auto response = exchange("registerLoRaDevice", request);
  if (!response) return;
  if (response->code == 201) {
    step.done();
    sendSuccessfulRegistration(device.DeviceID);
  } else {
    writeDiagnosticLine("Could not add new device to Fastnet");
  }
}

void deleteLoRaDevice(DeviceRegisterStruct device) {
  metrics::ProvisioningStep step("fastnet", "delete");
  // An EUI too short to name a mote was never created by us, and an empty one would address
  // the application's whole mote collection.
  if (!loraDeviceName(device, "deleteLoRaDevice")) return;
  // One path segment whatever the platform sent: a "/" or ".." in it cannot steer the DELETE
  // to another mote or resource. An ordinary EUI is unchanged.
  const std::string url = appAddress() + "/motes/" + escapePathSegment(device.Euid);
  writeDiagnosticLine("URL:> " + maskUrlPassword(url));
  const auto response = exchange("deleteLoRaDevice", fastnetRequest("DELETE", url));
  if (!response) return;
  if (response->code == 200) {
    step.done();
    sendSuccessfulDeletion(device.DeviceID);
  } else {
    writeDiagnosticLine("Could not delete from Fastnet");
  }
}

}  // namespace orvo
