#include "provisioning/sigfoxRegistration.h"

#include <algorithm>

#include "core/configuration.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "provisioning/diagnostics.h"
#include "provisioning/notices.h"
#include "sigfox/sigfox.h"
#include "support/file.h"
#include "support/json.h"
#include "support/jsonWriter.h"

namespace orvo {
namespace {

const Log registerLog("register");

std::string chooseCertificate(const DeviceRegisterStruct& device) {
  if (device.Certificate && !device.Certificate->empty()) {
    registerLog.debug("Using device specified certificate for registration [{}]",
                      *device.Certificate);
    return *device.Certificate;
  }
  return determineDeviceCertificate(ConfigFile.CertificateMappings, device);
}

// Sigfox answers 400 with this detail when the identifier is taken: the device is there.
bool alreadyRegistered(const sigfoxErrorMessage& message) {
  return std::any_of(message.Errors.begin(), message.Errors.end(),
                     [](const sigfoxError& e) { return e.Type == "body" && e.Field == "hexId"; });
}

}  // namespace

std::string createSigfoxDevice::Marshal() const {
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

std::string determineDeviceCertificate(const std::string& path,
                                       const DeviceRegisterStruct& device) {
  for (const CertificateMapping& entry : readCertificateMapping(path)) {
    if (entry.Type == device.DeviceType) {
      registerLog.debug("Using certificate [{}] from mapping for registration", entry.Certificate);
      return entry.Certificate;
    }
  }
  return ConfigFile.ProductCertificate;
}

void registerSigfoxV2Device(DeviceRegisterStruct device) {
  metrics::ProvisioningStep step("sigfox", "register");
  createSigfoxDevice body;
  body.Certificate.Key = chooseCertificate(device);
  body.ID = device.Euid;
  body.Name = ConfigFile.SifgoxPrefix + "-" + device.Euid;
  body.DeviceTypeID = ConfigFile.DeviceTypeID;
  body.PAC = device.Pac;

  http::Request request = sigfoxRequest("POST", "/devices/");
  request.headers = {{"Accept", "application/json"},
                     {"Content-Type", "application/json"},
                     {"Cache-Control", "no-cache"}};
  request.body = body.Marshal();

  const http::Result result =
      metrics::sendMeasured("sigfox", "device-create", http::Client::PerRequest, request);
  if (!result) {
    registerLog.error("Could not register device [{}] with Sigfox [{}]", device.Euid,
                      result.error());
    return;
  }
  const http::Response& response = result.response();
  registerLog.debug("Sigfox device registration status [{}]", response.status);
  // Sigfox may echo what it was sent, the PAC included.
  if (debugEnabled()) registerLog.debug("Response body: |{}|", withholdSecrets(response.body));

  if (response.code == 201) {
    registerLog.debug("Successful device registration, updating device registration on Orvo.");
    step.done();
    sendSuccessfulRegistration(device.DeviceID);
    return;
  }
  registerLog.error("Failed to register device [{}] with Sigfox. Status [{}]", device.Euid,
                    response.status);
  sigfoxErrorMessage message;
  if (auto error = parseSigfoxErrorMessage(response.body, message)) {
    registerLog.error("Could not unmarshal error response |{}|. {}", withholdSecrets(response.body),
                      *error);
    return;
  }
  if (response.code == 400 && alreadyRegistered(message)) {
    registerLog.warn("Device [{}] already registered. Updating Orvo.", device.Euid);
    step.done();
    sendSuccessfulRegistration(device.DeviceID);
    return;
  }
  registerLog.error("Error message [{}]", message.Message);
  for (const sigfoxError& e : message.Errors) registerLog.error("Sub-error [{}]", e.String());
}

}  // namespace orvo
