/*
 * Turns the platform's JSON device records into DeviceRecord values and a record back into one
 * line of text. Reading is tolerant: a bad value is reported beside the devices instead of ending
 * the list.
 */
#include "platform/deviceRegister.h"
#include "support/withhold.h"

#include <fmt/format.h>

namespace orvo {
namespace {

// An unset secret stays empty, so the text still shows whether the device has one.
std::string withheld(const std::string& secret) { return secret.empty() ? "" : kWithheld; }

}  // namespace

void bindDeviceRegister(JsonReader& r, DeviceRecord& d) {
  r.integer("DeviceId", d.DeviceID);
  r.text("DeviceDescription", d.DeviceDescription);
  r.integer("DeviceCommunication", d.DeviceCommunication);
  r.text("DeviceName", d.DeviceName);
  r.integer("DeviceType", d.DeviceType);
  r.text("euid", d.Euid);
  r.text("appid", d.Appid);
  r.text("appkey", d.Appkey);
  r.text("netid", d.Netid);
  r.integer("DeviceLastUpdated", d.DeviceLastUpdated);
  r.integer("DeviceCreatedOn", d.DeviceCreatedOn);
  r.boolean("DeviceRegistered", d.DeviceRegistered);
  r.rawList("DeviceNodes", d.DeviceNodes);
  r.text("pac", d.Pac);
  r.optionalText("certificate", d.Certificate);
}

DeviceListRead readDeviceList(const Json& list) {
  DeviceListRead read;
  // A null list counts as empty, without an error; any other value that is not an array sets one.
  if (list.is_null()) return read;
  if (!list.is_array()) {
    read.error =
        fmt::format("json: cannot unmarshal {} into []DeviceRegisterStruct", jsonKindName(list));
    return read;
  }
  for (const Json& element : list) {
    DeviceRecord device;
    JsonReader reader(element, "DeviceRegisterStruct");
    bindDeviceRegister(reader, device);
    // Only the first error is kept: if the second and fifth elements are faulty, the second's is
    // reported, yet both are still added below.
    if (!reader.ok() && read.error.empty()) read.error = reader.error();
    read.devices.push_back(std::move(device));
  }
  return read;
}

std::string formatDevice(const DeviceRecord& d) {
  // Strings go in without quotes and other values as JSON, so the nodes "a" and 7 give [a 7].
  std::string nodes = "[";
  for (std::size_t i = 0; i < d.DeviceNodes.size(); ++i) {
    if (i) nodes += ' ';
    nodes += d.DeviceNodes[i].is_string() ? d.DeviceNodes[i].get<std::string>()
                                          : d.DeviceNodes[i].dump();
  }
  nodes += ']';
  // The doubled braces print as literal ones. Placeholders match arguments by position, so a new
  // field needs both in the same place.
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {} {} {} {} {} {}}}", d.DeviceID,
                     d.DeviceDescription, d.DeviceCommunication, d.DeviceName, d.DeviceType, d.Euid,
                     d.Appid, withheld(d.Appkey), d.Netid, d.DeviceLastUpdated, d.DeviceCreatedOn,
                     d.DeviceRegistered, nodes, withheld(d.Pac),
                     d.Certificate ? *d.Certificate : "<nil>");
}

}  // namespace orvo
