#include "provisioning/delete.h"

#include "core/logger.h"
#include "provisioning/fastnet.h"
#include "provisioning/notices.h"
#include "provisioning/workList.h"

namespace orvo {
namespace {

const Log deleteLog("delete");

void dispatchDeletion(const DeviceRegisterStruct& device) {
  switch (device.DeviceCommunication) {
    case 1:
    case 4:
      break;  // nothing to remove anywhere
    case 2:
      deleteLoRaDevice(device);  // whatever LoraWanNetwork names
      break;
    case 3:
      // Sigfox devices stay on the network; the platform only needs to hear it is done.
      sendSuccessfulDeletion(device.DeviceID);
      break;
    default:
      deleteLog.warn("Unknown device communication type: [{}]", device.DeviceCommunication);
      break;
  }
}

}  // namespace

void getDeviceDeleteList() {
  deleteLog.debug("Checking for new devices to delete...");
  const auto devices =
      fetchWorkList("/orvoservice/iot/device/deletepanding", "deletion", deleteLog);
  if (!devices) return;
  deleteLog.info("We have [{}] devices(s) to delete from Orvo.", devices->size());
  for (const DeviceRegisterStruct& device : *devices) {
    deleteLog.info("Handle device deletion. EUID: [{}], device type [{}]", device.Euid,
                   device.DeviceType);
    dispatchDeletion(device);
  }
}

}  // namespace orvo
