/*
 * Turns the platform's registration list into calls to one handler per network. The list runner is
 * given a dispatcher, which picks the handler by the device's communication number and, for number
 * 2, by the configured LoRaWAN network as well. Lumek registration is completed here with a metric
 * and a success notice.
 */
#include "provisioning/register.h"

#include "core/configuration.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "provisioning/comsol.h"
#include "provisioning/fastnet.h"
#include "provisioning/notices.h"
#include "provisioning/sigfoxRegistration.h"
#include "provisioning/workList.h"

namespace orvo {
namespace {

const Log registerLog("register");

// The choice rests on DeviceCommunication, not on DeviceType: a device with communication 3 goes
// to Sigfox whatever its type.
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
      registerLog.warn("Unknown device type: [{}] for EUID: [{}]", device.DeviceType, device.Euid);
      break;
  }
}

}  // namespace

void getDeviceRegisterList() {
  registerLog.debug("Checking for new deivces to register...");
  runWorkList("/orvoservice/iot/register", "registration", "register on", registerLog,
              dispatchRegistration);
}

void registerLumekDevice(DeviceRegisterStruct device) {
  if (debugEnabled()) registerLog.debug("Register new Lumek device. [{}]", formatDevice(device));
  // Counted before the notice goes out, so the metric does not depend on what becomes of the
  // notice.
  metrics::provisioned("lumek", "register", "done");
  sendSuccessfulRegistration(device.DeviceID);
}

}  // namespace orvo
