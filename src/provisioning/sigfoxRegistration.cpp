/*
 * Creates a device at Sigfox with one POST and tells the platform when the device exists there.
 * The certificate is settled first, then the body is built and sent, and the answer decides the
 * outcome: created, already there, or failed. Just the first two mark the metrics step done and
 * send the notice; the other ways out leave a record. The device's PAC is masked in whatever is
 * logged from the answer.
 */
#include "provisioning/sigfoxRegistration.h"

#include <algorithm>

#include "core/logger.h"
#include "core/metrics.h"
#include "provisioning/diagnostics.h"
#include "support/file.h"
#include "support/json.h"
#include "support/jsonWriter.h"

namespace orvo {
namespace {

const Log registerLog("register");

// Sigfox answers 400 with this detail when the identifier is taken: the device is there.
bool alreadyRegistered(const SigfoxErrorBody& message) {
  // Both conditions must hold for the same error. One such entry among several is enough, and an
  // empty list gives false.
  return std::any_of(message.Errors.begin(), message.Errors.end(),
                     [](const SigfoxError& e) { return e.Type == "body" && e.Field == "hexId"; });
}

}  // namespace

std::string SigfoxDeviceCreation::toJson() const {
  JsonWriter w(192);
  w.beginObject();
  w.key("id");
  w.value(ID);
  w.key("name");
  w.value(Name);
  w.key("activable");
  w.value(Activatable);
  w.key("automaticRenewal");
  w.value(AutoRenewal);
  // The certificate goes out as an object with a single member: a key of "abc" becomes
  // "productCertificate":{"key":"abc"}.
  w.key("productCertificate");
  w.beginObject();
  w.key("key");
  w.value(Certificate.Key);
  w.endObject();
  w.key("prototype");
  w.value(Prototype);
  w.key("deviceTypeId");
  w.value(DeviceTypeID);
  w.key("pac");
  w.value(PAC);
  w.endObject();
  return w.takeText();
}

std::vector<CertificateMapping> readCertificateMapping(const std::string& path) {
  const FileRead file = readWholeFile(path);
  if (!file.content) {
    Log().error("Could not read certificate mapping [{}]. {}", path, file.error);
    return {};
  }
  const JsonParse parsed = parseJson(*file.content);
  if (!parsed.value || !parsed.value->is_array()) return {};
  std::vector<CertificateMapping> mapping;
  for (const Json& element : *parsed.value) {
    // An element that is no object names no type; taking it as type 0 would hand devices of
    // type 0 an empty certificate.
    if (!element.is_object()) continue;
    CertificateMapping entry;
    JsonReader reader(element, "CertificateMapping");
    reader.integer("deviceType", entry.Type);
    reader.text("certificate", entry.Certificate);
    reader.optionalText("device", entry.Device);
    mapping.push_back(std::move(entry));  // a member of the wrong type stays empty
  }
  return mapping;
}

// With entries for types 5 ("A") and 5 ("B"), a device of type 5 gets "A" and one of type 7 gets
// `productCertificate`. A mapping that could not be read has no entries and ends in the same
// fallback.
std::string determineDeviceCertificate(const std::string& path,
                                       const std::string& productCertificate,
                                       const DeviceRecord& device) {
  for (const CertificateMapping& entry : readCertificateMapping(path)) {
    if (entry.Type == device.DeviceType) {
      registerLog.debug("Using certificate [{}] from mapping for registration", entry.Certificate);
      return entry.Certificate;
    }
  }
  return productCertificate;
}

std::string SigfoxDevices::chooseCertificate(const DeviceRecord& device) const {
  // An empty certificate on the device counts as none. The mapping file is read just when the
  // device names no certificate, so a device that brings its own does not depend on that file.
  if (device.Certificate && !device.Certificate->empty()) {
    registerLog.debug("Using device specified certificate for registration [{}]",
                      *device.Certificate);
    return *device.Certificate;
  }
  return determineDeviceCertificate(certificateMappings_, productCertificate_, device);
}

void SigfoxDevices::createDevice(const DeviceRecord& device) {
  metrics::ProvisioningStep step("sigfox", "register");
  // Activatable, AutoRenewal and Prototype keep their defaults of true, true and false; the code
  // below sets the rest.
  SigfoxDeviceCreation body;
  body.Certificate.Key = chooseCertificate(device);
  body.ID = device.Euid;
  // Prefix "Site" and EUID "0A1B" give "Site-0A1B"; the hyphen is written even after an empty
  // prefix.
  body.Name = namePrefix_ + "-" + device.Euid;
  body.DeviceTypeID = deviceTypeId_;
  body.PAC = device.Pac;

  http::Request request = sigfox_.request("POST", "/devices/");
  request.headers = {{"Accept", "application/json"},
                     {"Content-Type", "application/json"},
                     {"Cache-Control", "no-cache"}};
  request.body = body.toJson();

  const http::Result result = sigfox_.sendOnce(request, "device-create");
  if (!result) {
    registerLog.error("Could not register device [{}] with Sigfox [{}]", device.Euid,
                      result.error());
    return;
  }
  const http::Response& response = result.response();
  registerLog.debug("Sigfox device registration status [{}]", response.status);
  // Sigfox may echo what it was sent, the PAC included, as a member or in its messages.
  const SecretMask secrets = sigfox_.secrets().with(device.Pac);
  if (debugEnabled()) {
    registerLog.debug("Response body: |{}|", secrets.apply(withholdSecrets(response.body)));
  }

  // Created means exactly 201; another 2xx status would take the failure path below.
  if (response.code == 201) {
    registerLog.debug("Successful device registration, updating device registration on Orvo.");
    step.done();
    notices_.sendSuccessfulRegistration(device.DeviceID);
    return;
  }
  registerLog.error("Failed to register device [{}] with Sigfox. Status [{}]", device.Euid,
                    response.status);
  SigfoxErrorBody message;
  // A value here means the parse failed. The return comes before the test for a taken identifier,
  // so a 400 with an unreadable body sends no notice.
  if (auto error = parseSigfoxErrorMessage(response.body, message)) {
    registerLog.error("Could not unmarshal error response |{}|. {}",
                      secrets.apply(withholdSecrets(response.body)), secrets.apply(*error));
    return;
  }
  // The status alone is not enough, since 400 also answers other faults in the request. This
  // outcome leaves the error record above as well as the warning.
  if (response.code == 400 && alreadyRegistered(message)) {
    registerLog.warn("Device [{}] already registered. Updating Orvo.", device.Euid);
    step.done();
    notices_.sendSuccessfulRegistration(device.DeviceID);
    return;
  }
  logSigfoxError(registerLog, message, secrets);
}

}  // namespace orvo
