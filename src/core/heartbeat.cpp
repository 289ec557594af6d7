#include "core/heartbeat.h"

namespace orvo {
namespace {

std::size_t indexOf(Loop loop) { return loop == Loop::Main ? 0 : 1; }

}  // namespace

Heartbeats::Heartbeats(Clock::Steady start) {
  for (auto& last : last_) last.store(start.time_since_epoch().count(), std::memory_order_relaxed);
}

void Heartbeats::record(Loop loop, Clock::Steady at) {
  last_[indexOf(loop)].store(at.time_since_epoch().count(), std::memory_order_relaxed);
}

Clock::Steady Heartbeats::last(Loop loop) const {
  return Clock::Steady(
      Clock::Steady::duration(last_[indexOf(loop)].load(std::memory_order_relaxed)));
}

Heartbeats& loopHeartbeats() {
  static Heartbeats* beats = new Heartbeats(serviceClock().steady());  // loops beat until exit
  return *beats;
}

void heartbeat(Loop loop) { loopHeartbeats().record(loop, serviceClock().steady()); }

WatchdogJudge::WatchdogJudge(std::chrono::steady_clock::duration period, bool cacheMonitorRuns)
    : period_(period), cacheMonitorRuns_(cacheMonitorRuns) {}

bool WatchdogJudge::shouldNotify(const Heartbeats& beats, Clock::Steady now) const {
  if (now - beats.last(Loop::Main) >= period_) return false;
  return !cacheMonitorRuns_ || now - beats.last(Loop::CacheMonitor) < period_;
}

}  // namespace orvo
