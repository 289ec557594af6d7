// One device as the Orvo platform lists it, in work lists, device pages and lookups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"

namespace orvo {

// The network a device is on, as the platform codes it in DeviceCommunication.
enum class DeviceNetwork : std::int64_t {
  Lumek = 1,    // needs no network
  LoRaWan = 2,  // Fastnet or Comsol
  Sigfox = 3,
  Other = 4,  // on no network this service provisions
};

struct DeviceRecord {
  std::int64_t DeviceID = 0;               // "DeviceId"
  std::string DeviceDescription;           // "DeviceDescription"
  std::int64_t DeviceCommunication = 0;    // "DeviceCommunication", a DeviceNetwork or another
                                           // number, logged as it came
  std::string DeviceName;                  // "DeviceName"
  std::int64_t DeviceType = 0;             // "DeviceType"
  std::string Euid;                        // "euid"
  std::string Appid;                       // "appid"
  std::string Appkey;                      // "appkey", a secret
  std::string Netid;                       // "netid"
  std::int64_t DeviceLastUpdated = 0;      // "DeviceLastUpdated", ms since 1970; 0 = never
  std::int64_t DeviceCreatedOn = 0;        // "DeviceCreatedOn"
  bool DeviceRegistered = false;           // "DeviceRegistered"
  std::vector<Json> DeviceNodes;           // "DeviceNodes"
  std::string Pac;                         // "pac", a secret
  std::optional<std::string> Certificate;  // "certificate"; absent or null = none
};

void bindDeviceRegister(JsonReader& reader, DeviceRecord& device);

struct DeviceListRead {
  std::vector<DeviceRecord> devices;  // what could be read, also after a failure
  std::string error;                  // empty when every value had its type
  bool ok() const { return error.empty(); }
};

// A JSON array of device records.
DeviceListRead readDeviceList(const Json& list);

// The record's field values in declaration order, blank-separated in braces, with the
// application key and the PAC withheld.
std::string formatDevice(const DeviceRecord& device);

}  // namespace orvo
