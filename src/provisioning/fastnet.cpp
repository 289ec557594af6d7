#include "provisioning/fastnet.h"

#include "core/metrics.h"
#include "provisioning/diagnostics.h"
#include "support/http.h"
#include "support/textEscape.h"
#include "support/url.h"

namespace orvo {
namespace {

// Each value as the contents of a JSON string, escaped only where JSON requires it: the
// template supplies the quotes.
void appendValue(std::string& out, std::string_view value) {
  appendEscaped(out, value, Escape::JsonPlain);
}

}  // namespace

std::optional<http::Response> FastnetMotes::exchange(std::string_view operation,
                                                     const http::Request& request,
                                                     const SecretMask& secrets) {
  writeDiagnosticLine("req: " + dumpRequest(request));
  http::Result result =
      fastnet_.send(request, request.method == "DELETE" ? "mote-delete" : "mote-create");
  if (!result) {
    writeDiagnosticLine(std::string(operation) + " - request failed: " + result.error());
    return std::nullopt;
  }
  const http::Response& response = result.response();
  writeDiagnosticLine(std::string(operation) + " - response Status: " + response.status);
  writeDiagnosticLine("response Headers: " + dumpHeaders(response.headers));
  // Fastnet may answer with the mote as it stored it, application key included.
  writeDiagnosticLine("response Body: " + secrets.apply(withholdSecrets(response.body)));
  return response;
}

std::string FastnetMotes::moteBody(const DeviceRecord& device, std::string_view moteName) const {
  std::string body = "{\n\t\t\"eui\": \"";
  appendValue(body, device.Euid);
  body += "\",\n\t\t\"name\": \"";
  appendValue(body, moteName);
  body += "\",\n\t\t\"app_key\": \"";
  appendValue(body, device.Appkey);
  body += "\",\n\t\t\"class\": \"";
  appendValue(body, moteClass_);
  body += "\",\n\t\t\"billing_package\": \"";
  appendValue(body, billingPackage_);
  body += "\"\n\t}";
  return body;
}

void FastnetMotes::createMote(const DeviceRecord& device) {
  metrics::ProvisioningStep step("fastnet", "register");
  const std::optional<std::string> name = loraDeviceName(deviceName_, device, "registerLoRaDevice");
  if (!name) return;
  writeDiagnosticLine("URL:> " + maskUrlPassword(fastnet_.address("/motes")));
  http::Request request = fastnet_.request("POST", "/motes");
  request.body = moteBody(device, *name);
  const auto response =
      exchange("registerLoRaDevice", request, fastnet_.secrets().with(device.Appkey));
  if (!response) return;
  if (response->code == 201) {
    step.done();
    notices_.sendSuccessfulRegistration(device.DeviceID);
  } else {
    writeDiagnosticLine("Could not add new device to Fastnet");
  }
}

void FastnetMotes::deleteMote(const DeviceRecord& device) {
  metrics::ProvisioningStep step("fastnet", "delete");
  // An EUI too short to name a mote was never created by us, and an empty one would address
  // the application's whole mote collection.
  if (!loraDeviceName(deviceName_, device, "deleteLoRaDevice")) return;
  // One path segment whatever the platform sent: a "/" or ".." in it cannot steer the DELETE
  // to another mote or resource. An ordinary EUI is unchanged.
  const std::string path = "/motes/" + escapePathSegment(device.Euid);
  writeDiagnosticLine("URL:> " + maskUrlPassword(fastnet_.address(path)));
  const auto response =
      exchange("deleteLoRaDevice", fastnet_.request("DELETE", path), fastnet_.secrets());
  if (!response) return;
  if (response->code == 200) {
    step.done();
    notices_.sendSuccessfulDeletion(device.DeviceID);
  } else {
    writeDiagnosticLine("Could not delete from Fastnet");
  }
}

}  // namespace orvo
