// Creation of Sigfox devices on the network, under the product certificate that the device,
// the certificate mapping file or the configuration gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/deviceRegister.h"

namespace orvo {

struct sigfoxProductCertificate {
  std::string Key;  // "key"
};

// The body of the creation request; every member is always written.
struct createSigfoxDevice {
  std::string ID;                        // "id"
  std::string Name;                      // "name"
  bool Activatable = true;               // "activable"
  bool AutoRenewal = true;               // "automaticRenewal"
  sigfoxProductCertificate Certificate;  // "productCertificate"
  bool Prototype = false;                // "prototype"
  std::string DeviceTypeID;              // "deviceTypeId"
  std::string PAC;                       // "pac"
  std::string Marshal() const;
};

// One entry of the certificate mapping file.
struct CertificateMapping {
  std::int64_t Type = 0;              // "deviceType"
  std::string Certificate;            // "certificate"
  std::optional<std::string> Device;  // "device", never consulted
};

// The entries of the mapping file, read afresh at every call so that an edited file applies
// from the next registration on; empty when the file cannot be read (logged) or is not a
// JSON array (silently).
std::vector<CertificateMapping> readCertificateMapping(const std::string& path);

// The certificate of the first mapping entry for the device's type, even an empty one, else
// the configured ProductCertificate.
std::string determineDeviceCertificate(const std::string& path, const DeviceRegisterStruct& device);

// Creates the device on Sigfox; on success, or when Sigfox knows it already, the platform
// gets the registered notice.
void registerSigfoxV2Device(DeviceRegisterStruct device);

}  // namespace orvo
