// Creation of Sigfox devices on the network, under the product certificate that the device,
// the certificate mapping file or the configuration gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "peers/sigfoxApi.h"
#include "platform/deviceRegister.h"
#include "provisioning/notices.h"
#include "provisioning/settings.h"

namespace orvo {

struct SigfoxProductCertificate {
  std::string Key;  // "key"
};

// The body of the creation request; every member is always written.
struct SigfoxDeviceCreation {
  std::string ID;                        // "id"
  std::string Name;                      // "name"
  bool Activatable = true;               // "activable"
  bool AutoRenewal = true;               // "automaticRenewal"
  SigfoxProductCertificate Certificate;  // "productCertificate"
  bool Prototype = false;                // "prototype"
  std::string DeviceTypeID;              // "deviceTypeId"
  std::string PAC;                       // "pac"
  std::string toJson() const;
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

// The certificate of the first entry of the mapping file at `path` for the device's type, even
// an empty one, else `productCertificate`.
std::string determineDeviceCertificate(const std::string& path,
                                       const std::string& productCertificate,
                                       const DeviceRecord& device);

class SigfoxDevices {
 public:
  // Devices are named after SifgoxPrefix and created as DeviceTypeID, under the certificate
  // that the device, CertificateMappings or ProductCertificate gives.
  SigfoxDevices(SigfoxApi& sigfox, Notices& notices, const ProvisioningSettings& settings)
      : sigfox_(sigfox),
        notices_(notices),
        namePrefix_(settings.SifgoxPrefix),
        deviceTypeId_(settings.DeviceTypeID),
        certificateMappings_(settings.CertificateMappings),
        productCertificate_(settings.ProductCertificate) {}

  // Creates the device on Sigfox; on success, or when Sigfox knows it already, the platform
  // gets the registered notice.
  void createDevice(const DeviceRecord& device);

 private:
  std::string chooseCertificate(const DeviceRecord& device) const;

  SigfoxApi& sigfox_;
  Notices& notices_;
  std::string namePrefix_;
  std::string deviceTypeId_;
  std::string certificateMappings_;
  std::string productCertificate_;
};

}  // namespace orvo
