// What every provisioning handler shares: the registered and deleted notices that tell the
// platform a device is done, and the name LoRaWAN devices get on their network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "peers/orvoPlatform.h"
#include "platform/deviceRegister.h"

namespace orvo {

// The body of the registered and deleted notices.
struct DeviceNotice {
  std::int64_t DeviceID = 0;  // "DeviceId"
  std::string toJson() const;
};

class Notices {
 public:
  explicit Notices(OrvoPlatform& platform) : platform_(platform) {}

  // Posts the registered notice; its outcome is only logged (module "register").
  void sendSuccessfulRegistration(std::int64_t deviceId);

  // Writes the "req:" line and posts the deleted notice; its outcome is only logged (module
  // "delete").
  void sendSuccessfulDeletion(std::int64_t deviceId);

 private:
  OrvoPlatform& platform_;
};

// The name a LoRaWAN device gets on Fastnet and Comsol: the configured DeviceName, "_" and the
// last two bytes of its EUI. Nothing for an EUI shorter than that; the operation then writes
// "<operation> - skipped: EUID [<euid>] has fewer than two characters" and gives the device up.
std::optional<std::string> loraDeviceName(std::string_view deviceName, const DeviceRecord& device,
                                          std::string_view operation);

}  // namespace orvo
