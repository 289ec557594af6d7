// The cache monitor: replays the callbacks parked in the cache directory through frame
// upload, every 30 seconds and whenever the callback server wakes it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/clock.h"

namespace orvo {

// The monitor task of the service; never returns.
void MonitorCallbackCache();

// The monitor loop with its time and wake-ups injected: waitForWakeUp(deadline) waits until
// a wake-up or the deadline, and says whether a wake-up came.
void runCacheMonitor(Clock& clock, const std::function<bool()>& takeWakeUp,
                     const std::function<bool(Clock::Steady deadline)>& waitForWakeUp,
                     const std::function<bool()>& keepGoing);

// One scan of the cache directory: every ".json" file in byte order of its name.
void checkForCacheMessages();

// Replays one cache file, named within the cache directory.
void handleCachedFile(const std::string& name);

// Looks the device up on the platform and hands the message to frame upload. True when the
// file is finished with; false when it must stay for a later scan (the lookup failed, or some
// frame got no answer from the platform).
bool processCallbackMessage(const std::string& device, const std::string& data, std::int64_t time,
                            const std::string& snr);

inline constexpr std::chrono::seconds kCacheScanPeriod{30};

}  // namespace orvo
