#include "provisioning/register.h"

#include <fmt/format.h>

#include "provisioning/comsol.h"
#include "provisioning/diagnostics.h"
#include "provisioning/fastnet.h"
#include "provisioning/sigfoxRegistration.h"
#include "provisioning/workList.h"
#include "service/configuration.h"
#include "service/logger.h"

namespace orvo {
namespace {

const Log& log() {
  static const Log instance("register");
  return instance;
}

void dispatchRegistration(const DeviceRegisterStruct& device) {
  switch (device.DeviceCommunication) {
    case 1:
      registerLumekDevice(device);
      break;
    case 2:
      // Compared exactly: any other spelling provisions nowhere, by design without a warning.
      if (ConfigFile.LoraWanNetwork == "Comsol") {
        registerComsolDevice(device);
      } else if (ConfigFile.LoraWanNetwork == "Fastnet") {
        registerLoRaDevice(device);
      }
      break;
    case 3:
      registerSigfoxV2Device(device);
      break;
    default:
      log().warn("Unknown device type: [{}] for EUID: [{}]", device.DeviceType, device.Euid);
      break;
  }
}

}  // namespace

std::string ResponseStruct::Marshal() const { return fmt::format("{{\"DeviceId\":{}}}", DeviceID); }

void getDeviceRegisterList() {
  log().debug("Checking for new deivces to register...");
  const auto devices = fetchWorkList("/orvoservice/iot/register", "registration", log());
  if (!devices) return;
  log().info("We have [{}] devices(s) to register on Orvo.", devices->size());
  for (const DeviceRegisterStruct& device : *devices) {
    log().info("Handle device registration. EUID: [{}], device type [{}]", device.Euid,
               device.DeviceType);
    dispatchRegistration(device);
  }
}

void registerLumekDevice(DeviceRegisterStruct device) {
  if (debugEnabled()) log().debug("Register new Lumek device. [{}]", formatDevice(device));
  sendSuccessfulRegistration(device.DeviceID);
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

void sendSuccessfulRegistration(std::int64_t deviceId) {
  const http::Result result =
      http::send(http::Client::PerRequest, noticeRequest("/orvoservice/iot/registered", deviceId));
  if (!result) {
    log().error("Could not send SuccessfulRegistration message to orvo server. [{}]",
                result.error());
    return;
  }
  const http::Response& response = result.response();
  if (response.status == "200 OK") {
    log().debug("Success sending SuccessfulRegistration message to orvo server...");
  } else {
    log().debug("Error sending SuccessfulRegistration message to orvo server...");
  }
  if (debugEnabled()) {
    log().debug("Response status [{}]", response.status);
    log().debug("Response body [{}]", withholdSecrets(response.body, {}));
  }
}

}  // namespace orvo
