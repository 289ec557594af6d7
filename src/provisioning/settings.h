// The part of the configuration that provisioning reads: how devices are named and created on
// their networks, and which LoRaWAN network new devices go to.
#pragma once

#include <string>

#include "core/configuration.h"

namespace orvo {

struct ProvisioningSettings {
  std::string DeviceName;           // the front of LoRaWAN device names on Fastnet and Comsol
  std::string DeviceTypeID;         // Sigfox device type of created devices
  std::string ProductCertificate;   // Sigfox certificate when neither device nor mapping names one
  std::string CertificateMappings;  // path of the certificate mapping file
  std::string SifgoxPrefix;         // front of Sigfox device names
  std::string LoraWanNetwork;       // "Fastnet" or "Comsol", compared exactly
  std::string FastNetClass;         // LoRaWAN class of created motes
  std::string BillingPackage;       // Fastnet billing package of created motes
};

ProvisioningSettings selectProvisioningSettings(const Configuration& configuration);

}  // namespace orvo
