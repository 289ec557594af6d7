/*
 * Copies the provisioning keys out of the whole configuration as they stand, without checks or
 * defaults.
 */
#include "provisioning/settings.h"

namespace orvo {

ProvisioningSettings selectProvisioningSettings(const Configuration& c) {
  // Designated initializers must keep the order in which the struct declares its members.
  return {.DeviceName = c.DeviceName,
          .DeviceTypeID = c.DeviceTypeID,
          .ProductCertificate = c.ProductCertificate,
          .CertificateMappings = c.CertificateMappings,
          .SifgoxPrefix = c.SifgoxPrefix,
          .LoraWanNetwork = c.LoraWanNetwork,
          .FastNetClass = c.FastNetClass,
          .BillingPackage = c.BillingPackage};
}

}  // namespace orvo
