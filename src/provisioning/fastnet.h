// LoRaWAN devices as motes of one application on the Fastnet LoRa network. Progress shows as
// plain lines on standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/deviceRegister.h"

namespace orvo {

// The Fastnet LoRa REST API: scheme and host, no closing slash.
inline constexpr std::string_view kFastnetApiBase = "https://api.fastnet-lora.net";

// Tests point the Fastnet requests at a stand-in; nothing else sets it. nullopt restores the
// built-in address.
void overrideFastnetBaseForTests(std::optional<std::string> base);

// The creation body, laid out line for line as Fastnet is sent it; values are escaped as
// JSON string contents, only where JSON requires it.
std::string fastnetMoteBody(const DeviceRegisterStruct& device, std::string_view moteName);

// Creates the mote; 201 sends the registered notice.
void registerLoRaDevice(DeviceRegisterStruct device);

// Deletes the mote named by the device's EUI; 200 sends the deleted notice.
void deleteLoRaDevice(DeviceRegisterStruct device);

}  // namespace orvo
