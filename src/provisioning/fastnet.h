// LoRaWAN devices as motes of one application on the Fastnet LoRa network. Progress shows as
// plain lines on standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "peers/fastnetApi.h"
#include "platform/deviceRegister.h"
#include "provisioning/notices.h"
#include "provisioning/settings.h"

namespace orvo {

class FastnetMotes {
 public:
  // Motes are named after DeviceName and created with FastNetClass and BillingPackage.
  FastnetMotes(FastnetApi& fastnet, Notices& notices, const ProvisioningSettings& settings)
      : fastnet_(fastnet),
        notices_(notices),
        deviceName_(settings.DeviceName),
        moteClass_(settings.FastNetClass),
        billingPackage_(settings.BillingPackage) {}

  // The creation body, laid out line for line as Fastnet is sent it; values are escaped as
  // JSON string contents, only where JSON requires it.
  std::string moteBody(const DeviceRecord& device, std::string_view moteName) const;

  // Creates the mote; 201 sends the registered notice.
  void createMote(const DeviceRecord& device);

  // Deletes the mote named by the device's EUI; 200 sends the deleted notice.
  void deleteMote(const DeviceRecord& device);

 private:
  // Sends and writes the answer lines; the answer, or nothing when none came.
  // `secrets` are withheld from the answer's body (the configuration's and the device's own).
  std::optional<http::Response> exchange(std::string_view operation, const http::Request& request,
                                         const SecretMask& secrets);

  FastnetApi& fastnet_;
  Notices& notices_;
  std::string deviceName_;
  std::string moteClass_;
  std::string billingPackage_;
};

}  // namespace orvo
