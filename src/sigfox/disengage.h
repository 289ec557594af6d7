#pragma once

#include <string>

namespace orvo {

// Asks the Sigfox API to disengage the device's sequence number; the outcome is only logged.
void disengageV2SeqNumber(const std::string& deviceId);

}  // namespace orvo
