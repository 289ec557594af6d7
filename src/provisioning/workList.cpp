/*
 * Fetches a list of devices from the platform and walks it, calling the given function for each
 * device in turn. A fetch that fails yields no list, which is kept apart from a list without
 * devices.
 */
#include "provisioning/workList.h"

#include "core/heartbeat.h"
#include "platform/orvo.h"
#include "support/http.h"
#include "support/json.h"
#include "support/withhold.h"

namespace orvo {

std::optional<std::vector<DeviceRecord>> fetchWorkList(OrvoPlatform& platform,
                                                       std::string_view path, std::string_view kind,
                                                       const Log& log) {
  const http::Result result = platform.read(path, std::string(kind) + "-list");
  if (!result) {
    log.error("Could not retrieve pending {} requests from Orvo. [{}]", kind, result.error());
    return std::nullopt;
  }
  // A body that broke off is dropped like one that does not parse, without a dump.
  if (!result.response().bodyError.empty()) return std::nullopt;
  const std::string& body = result.response().body;
  // The guard spares the masking and pretty-printing of the body when debug records are off.
  if (debugEnabled())
    log.debug("{}", platform.secrets().apply(
                        jsonPrettyPrint(withholdJsonMembers(body, {"appkey", "pac"}))));
  WorkListResult list;
  // The parser returns a value on failure. An empty "result" array still counts as a list and
  // leads to the record of [0] devices.
  if (parseWorkListResult(body, list) || !list.Result) return std::nullopt;
  return std::move(*list.Result);
}

void runWorkList(OrvoPlatform& platform, std::string_view path, std::string_view kind,
                 std::string_view action, const Log& log, const std::function<bool()>& mayGoOn,
                 const std::function<void(const DeviceRecord&)>& dispatch) {
  const auto devices = fetchWorkList(platform, path, kind, log);
  if (!devices) return;
  log.info("We have [{}] devices(s) to {} Orvo.", devices->size(), action);
  for (const DeviceRecord& device : *devices) {
    // A stop, or another instance taking over, ends the list before its next device.
    if (!mayGoOn()) return;
    // One beat per device, so a long list does not look like a stalled main loop.
    heartbeat(Loop::Main);
    log.info("Handle device {}. EUID: [{}], device type [{}]", kind, device.Euid,
             device.DeviceType);
    dispatch(device);
  }
}

}  // namespace orvo
