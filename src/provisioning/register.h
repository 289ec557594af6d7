// The registration work list: which devices wait to be provisioned, the dispatch by network,
// Lumek registration and the registered notice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/deviceRegister.h"

namespace orvo {

// The body of the registered and deleted notices.
struct ResponseStruct {
  std::int64_t DeviceID = 0;  // "DeviceId"
  std::string Marshal() const;
};

// Fetches the registration list from the platform and hands each device to its network's
// handler, one after the other. Called once a minute by the main loop, before
// getDeviceDeleteList.
void getDeviceRegisterList();

// Lumek devices need no network: the platform is told at once.
void registerLumekDevice(DeviceRegisterStruct device);

// Posts the registered notice; its outcome is only logged.
void sendSuccessfulRegistration(std::int64_t deviceId);

// The name a LoRaWAN device gets on Fastnet and Comsol: the configured DeviceName, "_" and the
// last two bytes of its EUI. Nothing for an EUI shorter than that; the operation then writes
// "<operation> - skipped: EUID [<euid>] has fewer than two characters" and gives the device up.
std::optional<std::string> loraDeviceName(const DeviceRegisterStruct& device,
                                          std::string_view operation);

}  // namespace orvo
