#include "provisioning/delete.h"

#include "provisioning/diagnostics.h"
#include "provisioning/fastnet.h"
#include "provisioning/workList.h"
#include "service/logger.h"

namespace orvo {
namespace {

const Log& log() {
  static const Log instance("delete");
  return instance;
}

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
      log().warn("Unknown device communication type: [{}]", device.DeviceCommunication);
      break;
  }
}

}  // namespace

void getDeviceDeleteList() {
  log().debug("Checking for new devices to delete...");
  const auto devices = fetchWorkList("/orvoservice/iot/device/deletepanding", "deletion", log());
  if (!devices) return;
  log().info("We have [{}] devices(s) to delete from Orvo.", devices->size());
  for (const DeviceRegisterStruct& device : *devices) {
    log().info("Handle device deletion. EUID: [{}], device type [{}]", device.Euid,
               device.DeviceType);
    dispatchDeletion(device);
  }
}

void sendSuccessfulDeletion(std::int64_t deviceId) {
  const http::Request request = noticeRequest("/orvoservice/iot/device/deleted", deviceId);
  writeDiagnosticLine("req: " + dumpRequest(request));
  const http::Result result = http::send(http::Client::PerRequest, request);
  if (!result) {
    log().error("Could not send SuccessfulDeletion message to orvo server. [{}]", result.error());
    return;
  }
  const http::Response& response = result.response();
  if (response.status == "200 OK") {
    log().debug("Success sending SuccessfulDeletion message to orvo server...");
  } else {
    log().debug("Error sending SuccessfulDeletion message to orvo server...");
  }
  log().debug("Orvo deletion status: [{}]", response.status);
  if (debugEnabled())
    log().debug("Deletion deletion body: [{}]", withholdSecrets(response.body, {}));
}

}  // namespace orvo
