// Fetching a registration or deletion work list from the platform.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/logger.h"
#include "peers/orvoPlatform.h"
#include "platform/deviceRegister.h"

namespace orvo {

// GETs the list at the platform path and reads it. Nothing when no answer came (logged as
// "Could not retrieve pending <kind> requests from Orvo. [error]"), when the body is not a
// WorkListResult whose every value has its type, or when it has no "result". With debug records
// enabled the body is logged pretty-printed, application keys and PACs withheld.
std::optional<std::vector<DeviceRecord>> fetchWorkList(OrvoPlatform& platform,
                                                       std::string_view path, std::string_view kind,
                                                       const Log& log);

// Fetches the list and hands each device, in list order, to dispatch, after the records
// "We have [N] devices(s) to <action> Orvo." and, per device, "Handle device <kind>. EUID:
// [...], device type [...]". kind is "registration" or "deletion", action "register on" or
// "delete from". Before each device it asks `mayGoOn`: a stop, or another instance taking over,
// ends the list there.
void runWorkList(OrvoPlatform& platform, std::string_view path, std::string_view kind,
                 std::string_view action, const Log& log, const std::function<bool()>& mayGoOn,
                 const std::function<void(const DeviceRecord&)>& dispatch);

}  // namespace orvo
