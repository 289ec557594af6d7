// The provisioning road: the registration and deletion work lists of the platform, each device
// handed to its network's handler, which the provisioner builds from the peers and the
// settings it is given.
#pragma once

#include <functional>
#include <string>

#include "peers/comsolApi.h"
#include "peers/fastnetApi.h"
#include "peers/orvoPlatform.h"
#include "peers/sigfoxApi.h"
#include "platform/deviceRegister.h"
#include "provisioning/comsol.h"
#include "provisioning/fastnet.h"
#include "provisioning/notices.h"
#include "provisioning/settings.h"
#include "provisioning/sigfoxRegistration.h"

namespace orvo {

class Provisioner {
 public:
  // `mayGoOn` is asked before each device of a list: a stop, or another instance taking over,
  // ends the list there.
  Provisioner(
      const ProvisioningSettings& settings, OrvoPlatform& platform, SigfoxApi& sigfox,
      FastnetApi& fastnet, ComsolApi& comsol, std::function<bool()> mayGoOn = [] { return true; });
  // The handlers hold references to the notices.
  Provisioner(const Provisioner&) = delete;
  Provisioner& operator=(const Provisioner&) = delete;

  // Fetches the registration list from the platform and hands each device to its network's
  // handler, one after the other. The main loop runs it once a minute, before the deletion
  // list.
  void runRegistrationWorkList();

  // The same for the deletion list.
  void runDeletionWorkList();

  // Each network's handler, for one device at a time.
  Notices& notices() { return notices_; }
  FastnetMotes& fastnet() { return fastnet_; }
  ComsolDevices& comsol() { return comsol_; }
  SigfoxDevices& sigfox() { return sigfox_; }

 private:
  void registerDevice(const DeviceRecord& device);
  void deleteDevice(const DeviceRecord& device);
  // Lumek devices need no network: the platform is told at once.
  void registerLumekDevice(const DeviceRecord& device);

  OrvoPlatform& platform_;
  std::function<bool()> mayGoOn_;
  std::string loraWanNetwork_;
  Notices notices_;
  FastnetMotes fastnet_;
  ComsolDevices comsol_;
  SigfoxDevices sigfox_;
};

}  // namespace orvo
