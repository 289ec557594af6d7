// Frame upload: one result frame document posted to the platform's update endpoint.
#pragma once

#include <string>

#include "support/http.h"

namespace orvo {

// Posts one document and returns the platform's answer, which tests true when the platform
// answered at all, whatever the status. A body that breaks off after the status line is
// still an answer; a warning "Could not read response from Orvo. [...]" says so.
http::Result sendOrvoFrame(const std::string& document);

}  // namespace orvo
