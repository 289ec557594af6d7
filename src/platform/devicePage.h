// One page of devices from the platform: the two envelopes and the device list, with the
// records every reader of such a page writes.
#pragma once

#include <optional>
#include <string_view>

#include "core/logger.h"
#include "platform/deviceRegister.h"
#include "support/http.h"

namespace orvo {

// Reads the page's device list from the answer. Returns nothing, after an error record on
// `log`, when no answer came ("Could not request devices from Orvo. [...]"), the body broke
// off ("Could not read response from Orvo. [...]"), is not a generic result, has no result,
// the result is not a pagination frame or that frame has no list. The HTTP status, "rc" and
// "rm" are not looked at. A list with values of the wrong type comes back with its error set,
// and the caller decides.
std::optional<DeviceListRead> readDevicePage(const http::Result& answer, const Log& log);

}  // namespace orvo
