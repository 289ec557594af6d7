// Sigfox message polling: the platform's registered Sigfox devices, page by page, and for
// each the messages sent since the platform last heard from it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "decoding/decodingSettings.h"
#include "peers/orvoPlatform.h"
#include "peers/sigfoxApi.h"
#include "platform/deviceRegister.h"
#include "support/clock.h"

namespace orvo {

// One complete poll; the main loop calls it on every polling tick. The platform's pages are
// read one after another; the devices of a page are polled `concurrency` at a time
// (PollConcurrency), each device's requests in their order; 1 polls one device after another
// on the calling thread. Returns when every device's work is done, or once `mayGoOn` says no
// (a stop, a lost election) before a device's next step; the workers' requests in flight are
// given up then too. Its "now" and its pauses are `clock`'s.
void runSigfoxPoll(OrvoPlatform& platform, SigfoxApi& sigfox, const DecodingSettings& decoding,
                   Clock& clock, const std::function<bool()>& mayGoOn, std::size_t concurrency = 1);

// Fetches one page of one device's messages and uploads them in time order. Returns the
// error that ended the fetch, if any.
std::optional<std::string> retrieveAndProcessSigfoxDeviceMessages(
    OrvoPlatform& platform, SigfoxApi& sigfox, const DecodingSettings& decoding, Clock& clock,
    const DeviceRecord& device, std::int64_t offset, std::int64_t limit);

inline constexpr std::int64_t kPlatformPageSize = 1000;
inline constexpr std::int64_t kMessagePageSize = 100;

}  // namespace orvo
