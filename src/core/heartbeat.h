// Signs of life from the service's long-running loops, for the systemd watchdog: a loop that
// stops beating (stuck in a lock or a system call) lets the watchdog restart the service.
#pragma once

#include <array>
#include <atomic>
#include <chrono>

#include "core/clock.h"

namespace orvo {

enum class Loop { Main, CacheMonitor };

// When each loop last beat. Safe to use from any thread.
class Heartbeats {
 public:
  // Every loop counts as having beaten at `start`, so that a loop is not taken for stuck before
  // it could beat.
  explicit Heartbeats(Clock::Steady start);
  void record(Loop loop, Clock::Steady at);
  Clock::Steady last(Loop loop) const;

 private:
  std::array<std::atomic<Clock::Steady::rep>, 2> last_;
};

// The beats of the service's loops; the first use counts as a beat of each.
Heartbeats& loopHeartbeats();

// Called by a loop at least once a minute while it runs, also in the middle of long work. The
// beat is timed on serviceClock(), the clock the loops run on.
void heartbeat(Loop loop);

// Whether the service manager hears WATCHDOG=1 now: only while the main loop and, when it runs,
// the cache monitor beat within the watchdog period, so that a stuck loop gets the service
// restarted.
class WatchdogJudge {
 public:
  WatchdogJudge(std::chrono::steady_clock::duration period, bool cacheMonitorRuns);
  bool shouldNotify(const Heartbeats& beats, Clock::Steady now) const;
  // How often to ask: twice a period, so that a late look never lets a period pass unheard.
  std::chrono::steady_clock::duration interval() const { return period_ / 2; }

 private:
  std::chrono::steady_clock::duration period_;
  bool cacheMonitorRuns_;
};

}  // namespace orvo
