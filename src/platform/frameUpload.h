// Frame upload: one result frame document posted to the platform's update endpoint.
#pragma once

#include <string>

namespace orvo {

// Posts one document; true when the platform answered at all, whatever the status.
bool sendOrvoFrame(const std::string& document);

}  // namespace orvo
