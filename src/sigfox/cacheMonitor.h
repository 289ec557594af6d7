// The cache monitor: replays the callbacks parked in the cache directory every 30 seconds and
// whenever the callback server wakes it, and backs off while the platform cannot take data.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "core/clock.h"
#include "sigfox/replay.h"

namespace orvo {

struct CacheMonitorHooks {
  // Takes a pending wake-up without waiting; true when there was one.
  std::function<bool()> takeWakeUp;
  // Waits until a wake-up or the deadline; true when a wake-up came (and was taken).
  std::function<bool(Clock::Steady deadline)> waitForWakeUp;
  // Asked before every wait; the loop ends when it says no.
  std::function<bool()> keepGoing;
  // One scan; CacheReplay::scan in the service.
  std::function<ScanOutcome()> scan;
};

// The monitor loop with its time, wake-ups and scan injected. A scan that meets a platform
// that cannot take data is followed by a pause that doubles from 1 s up to 5 minutes (or lasts
// as long as the platform asked, up to 5 minutes) and ends at the first scan that does not;
// during the pause neither ticks nor wake-ups start a scan, and the next scan comes when it
// ends. One record per failed scan: a warning, or an error when the platform answered as if
// the service were pointed or logged in wrongly. Outside a pause, a scan also comes when a
// device paused on its own may go again.
void runCacheMonitor(Clock& clock, const CacheMonitorHooks& hooks);

inline constexpr std::chrono::seconds kCacheScanPeriod{30};

}  // namespace orvo
