/*
 * Runs the platform's two work lists and routes each device by its DeviceCommunication. Both runs
 * go through runWorkList and differ in path, log wording and the member function that takes each
 * device. The network handlers are members built once, sharing one Notices object through which
 * they report a finished device; Lumek registrations and Sigfox deletions are reported from here,
 * as they need no network call.
 */
#include "provisioning/provisioner.h"

#include "core/logger.h"
#include "core/metrics.h"
#include "provisioning/workList.h"

namespace orvo {
namespace {

const Log registerLog("register");
const Log deleteLog("delete");

}  // namespace

// Members are initialized in the order the class declares them, so notices_ must stay declared
// before the three handlers that are given a reference to it.
Provisioner::Provisioner(const ProvisioningSettings& settings, OrvoPlatform& platform,
                         SigfoxApi& sigfox, FastnetApi& fastnet, ComsolApi& comsol,
                         std::function<bool()> mayGoOn)
    : platform_(platform),
      mayGoOn_(std::move(mayGoOn)),
      loraWanNetwork_(settings.LoraWanNetwork),
      notices_(platform),
      fastnet_(fastnet, notices_, settings),
      comsol_(comsol, notices_, settings),
      sigfox_(sigfox, notices_, settings) {}

// The lambda brings the device back to registerDevice, while mayGoOn_ lets the run end between
// devices.
void Provisioner::runRegistrationWorkList() {
  registerLog.debug("Checking for new deivces to register...");
  runWorkList(platform_, "/orvoservice/iot/register", "registration", "register on", registerLog,
              mayGoOn_, [this](const DeviceRecord& device) { registerDevice(device); });
}

void Provisioner::runDeletionWorkList() {
  deleteLog.debug("Checking for new devices to delete...");
  runWorkList(platform_, "/orvoservice/iot/device/deletepanding", "deletion", "delete from",
              deleteLog, mayGoOn_, [this](const DeviceRecord& device) { deleteDevice(device); });
}

// The network is chosen by DeviceCommunication, but the warning for an unknown one prints
// DeviceType, a different field.
void Provisioner::registerDevice(const DeviceRecord& device) {
  switch (static_cast<DeviceNetwork>(device.DeviceCommunication)) {
    case DeviceNetwork::Lumek:
      registerLumekDevice(device);
      break;
    // With "Comsol" the device goes to comsol_, with "Fastnet" to fastnet_; "comsol" in lower case
    // matches neither, and no notice is sent.
    case DeviceNetwork::LoRaWan:
      // Compared exactly: any other spelling provisions nowhere, by design without a warning.
      if (loraWanNetwork_ == "Comsol") {
        comsol_.createDevice(device);
      } else if (loraWanNetwork_ == "Fastnet") {
        fastnet_.createMote(device);
      }
      break;
    case DeviceNetwork::Sigfox:
      sigfox_.createDevice(device);
      break;
    case DeviceNetwork::Other:
    default:
      registerLog.warn("Unknown device type: [{}] for EUID: [{}]", device.DeviceType, device.Euid);
      break;
  }
}

// Lumek and Other end here with no notice and no metric. Other is accepted silently, whereas
// registerDevice warns about it.
void Provisioner::deleteDevice(const DeviceRecord& device) {
  switch (static_cast<DeviceNetwork>(device.DeviceCommunication)) {
    case DeviceNetwork::Lumek:
    case DeviceNetwork::Other:
      break;  // nothing to remove anywhere
    case DeviceNetwork::LoRaWan:
      fastnet_.deleteMote(device);  // whatever LoraWanNetwork names
      break;
    case DeviceNetwork::Sigfox:
      // Sigfox devices stay on the network; the platform only needs to hear it is done.
      metrics::provisioned("sigfox", "delete", "done");
      notices_.sendSuccessfulDeletion(device.DeviceID);
      break;
    default:
      deleteLog.warn("Unknown device communication type: [{}]", device.DeviceCommunication);
      break;
  }
}

// The metric counts the device as done before the notice is posted, so a notice that fails does
// not change the count. The debugEnabled test saves formatting the device for a record nobody
// would see.
void Provisioner::registerLumekDevice(const DeviceRecord& device) {
  if (debugEnabled()) registerLog.debug("Register new Lumek device. [{}]", formatDevice(device));
  metrics::provisioned("lumek", "register", "done");
  notices_.sendSuccessfulRegistration(device.DeviceID);
}

}  // namespace orvo
