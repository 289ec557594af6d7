#include "provisioning/delete.h"

#include "core/logger.h"
#include "core/metrics.h"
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
      metrics::provisioned("sigfox", "delete", "done");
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
  runWorkList("/orvoservice/iot/device/deletepanding", "deletion", "delete from", deleteLog,
              dispatchDeletion);
}

}  // namespace orvo
