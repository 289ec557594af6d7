// What the registration and deletion work lists share: fetching a list from the platform and
// building a notice.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/deviceRegister.h"
#include "service/logger.h"
#include "support/http.h"

namespace orvo {

// GETs the list at the platform path and reads it. Nothing when no answer came (logged as
// "Could not retrieve pending <kind> requests from Orvo. [error]"), when the body is not a
// ResultStruct whose every value has its type, or when it has no "result". With debug records
// enabled the body is logged pretty-printed, application keys and PACs withheld.
std::optional<std::vector<DeviceRegisterStruct>> fetchWorkList(std::string_view path,
                                                               std::string_view kind,
                                                               const Log& log);

// The POST of a notice to the platform path, its body {"DeviceId":N}.
http::Request noticeRequest(std::string_view path, std::int64_t deviceId);

}  // namespace orvo
