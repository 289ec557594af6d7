#include "sigfox/cacheMonitor.h"

#include <fmt/format.h>

#include "core/heartbeat.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "core/stopping.h"

namespace orvo {
namespace {

const Log sigfoxLog("sigfox");

}  // namespace

void runCacheMonitor(Clock& clock, const CacheMonitorHooks& hooks) {
  sigfoxLog.debug("Starting callback cache monitor routine");
  Ticker ticker(clock.steady(), kCacheScanPeriod);
  std::chrono::seconds backOff{0};
  Clock::Steady resumeAt{};
  std::optional<Clock::Steady> deviceDue;  // a device paused on its own may go again
  while (hooks.keepGoing()) {
    heartbeat(Loop::CacheMonitor);
    if (backOff.count() > 0) {
      // Wake-ups during the pause start no scan; the scan comes when the pause ends. The wait
      // is cut into pieces of at most a tick, so that the loop keeps beating.
      if (clock.steady() < resumeAt) {
        hooks.waitForWakeUp(std::min(resumeAt, clock.steady() + kCacheScanPeriod));
        continue;
      }
      hooks.takeWakeUp();
      ticker.advance(clock.steady());
      if (ticker.pending()) ticker.take();
    } else {
      ticker.advance(clock.steady());
      // One scan per tick, wake-up or device due; when two are there the other one causes the
      // next scan.
      if (ticker.pending()) {
        ticker.take();
      } else if (deviceDue && clock.steady() >= *deviceDue) {
        deviceDue.reset();
      } else if (!hooks.takeWakeUp() &&
                 !hooks.waitForWakeUp(deviceDue ? std::min(ticker.nextDue(), *deviceDue)
                                                : ticker.nextDue())) {
        continue;
      }
    }
    // A stop wakes the monitor too: no scan then.
    if (!hooks.keepGoing()) break;
    const ScanOutcome outcome = hooks.scan();
    deviceDue = outcome.nextDeviceDue;
    if (!outcome.platformUnavailable) {
      backOff = std::chrono::seconds(0);
      metrics::replayPause(backOff);
      continue;
    }
    backOff = backOff.count() == 0 ? kFirstBackOff : std::min(backOff * 2, kLongestBackOff);
    // The platform may ask for longer, up to the longest pause.
    const std::chrono::seconds pause =
        std::max(backOff, std::min(outcome.retryAfter.value_or(backOff), kLongestBackOff));
    metrics::replayPause(pause);
    resumeAt = clock.steady() + pause;
    if (outcome.misdirected) {
      sigfoxLog.error(
          "Replay paused for [{}s]: the platform answered as if the service were pointed or "
          "logged in wrongly; check OrvoURL, OrvoUsername and OrvoPassword. [{}]",
          pause.count(), outcome.reason);
    } else {
      sigfoxLog.warn("Replay paused for [{}s]: the platform could not take data. [{}]",
                     pause.count(), outcome.reason);
    }
  }
}

}  // namespace orvo
