/*
 * Keeps the last beat and the pending request deadlines of each loop, and tells from them which
 * loops are stuck. LoopThread ties a thread to its loop; WaitingOnRequest looks that up, files its
 * deadline under the loop and removes it when the request ends. The judge looks at deadlines first
 * and at the last beat only when no request is pending. The clock should be set before the first
 * use of loopHeartbeats(), which stamps the starting beats with it.
 */
#include "core/heartbeat.h"

#include <fmt/format.h>

#include "core/systemClock.h"

namespace orvo {
namespace {

// Empty on a new thread: it isn't inherited, so a helper thread needs a LoopThread of its own.
thread_local std::optional<Loop> threadLoop;

std::atomic<Clock*> beatClock{nullptr};

Clock& clock() {
  Clock* clock = beatClock.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : systemClock();
}

long long wholeSeconds(std::chrono::steady_clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

std::string_view loopName(Loop loop) {
  return loop == Loop::Main ? "the main loop" : "the cache monitor";
}

Heartbeats::Heartbeats(Clock::Steady start) {
  for (const Loop loop : kLoops) record(loop, start);
}

void Heartbeats::record(Loop loop, Clock::Steady at) {
  // Relaxed order is enough because the time stands alone: no other data is published through it.
  of(loop).last.store(at.time_since_epoch().count(), std::memory_order_relaxed);
}

Clock::Steady Heartbeats::last(Loop loop) const {
  return Clock::Steady(Clock::Steady::duration(of(loop).last.load(std::memory_order_relaxed)));
}

void Heartbeats::beginWait(Loop loop, Clock::Steady deadline) {
  // Reads the entry for this loop only, so loops don't contend for one mutex. The multiset keeps
  // equal deadlines apart, one entry per request.
  PerLoop& l = of(loop);
  std::lock_guard lock(l.mutex);
  l.deadlines.insert(deadline);
}

void Heartbeats::endWait(Loop loop, Clock::Steady deadline, Clock::Steady at) {
  PerLoop& l = of(loop);
  {
    std::lock_guard lock(l.mutex);
    // Requests with the same deadline are alike: any one of them stands for this one.
    if (const auto it = l.deadlines.find(deadline); it != l.deadlines.end()) l.deadlines.erase(it);
  }
  record(loop, at);
}

std::optional<Clock::Steady> Heartbeats::earliestDeadline(Loop loop) const {
  const PerLoop& l = of(loop);
  std::lock_guard lock(l.mutex);
  if (l.deadlines.empty()) return std::nullopt;
  return *l.deadlines.begin();
}

Heartbeats& loopHeartbeats() {
  static Heartbeats* beats = new Heartbeats(clock().steady());  // loops beat until exit
  return *beats;
}

void setHeartbeatClock(Clock* clock) { beatClock.store(clock, std::memory_order_release); }

void heartbeat(Loop loop) { loopHeartbeats().record(loop, clock().steady()); }

// Remembers the name it replaces, so nested objects work if they end in reverse order on the same
// thread.
LoopThread::LoopThread(std::optional<Loop> loop) : previous_(threadLoop) { threadLoop = loop; }

LoopThread::~LoopThread() { threadLoop = previous_; }

std::optional<Loop> currentLoop() { return threadLoop; }

// Keeps its own copy of the loop, so the destructor ends the wait under the loop that began it.
WaitingOnRequest::WaitingOnRequest(std::chrono::steady_clock::duration limit) : loop_(threadLoop) {
  if (!loop_) return;
  // Comparing the limit with what is left up to the largest time point avoids overflow in now +
  // limit; a longer limit counts as none.
  const Clock::Steady now = clock().steady();
  // No overall limit: the request counts as inside its limits for as long as it runs.
  deadline_ =
      limit > std::chrono::steady_clock::duration::zero() && limit < Clock::Steady::max() - now
          ? now + limit
          : Clock::Steady::max();
  loopHeartbeats().beginWait(*loop_, deadline_);
}

WaitingOnRequest::~WaitingOnRequest() {
  if (loop_) loopHeartbeats().endWait(*loop_, deadline_, clock().steady());
}

LivenessJudge::LivenessJudge(std::chrono::steady_clock::duration period, bool cacheMonitorRuns,
                             std::chrono::steady_clock::duration overrun)
    : period_(period), cacheMonitorRuns_(cacheMonitorRuns), overrun_(overrun) {}

std::vector<std::string> LivenessJudge::stuckLoops(const Heartbeats& beats,
                                                   Clock::Steady now) const {
  std::vector<std::string> stuck;
  for (const Loop loop : kLoops) {
    if (loop == Loop::CacheMonitor && !cacheMonitorRuns_) continue;
    // The earliest deadline is enough, as the others are later. With an overrun of 30 s, a
    // deadline at 100 s counts as stuck from 130 s.
    if (const auto deadline = beats.earliestDeadline(loop)) {
      // Waiting on a slow peer is no sign of trouble; a request that outlived its own limit is.
      if (now - *deadline >= overrun_) {
        stuck.push_back(fmt::format("{} has waited on a request for {} s past its time limit",
                                    loopName(loop), wholeSeconds(now - *deadline)));
      }
      // A loop with a pending request isn't measured by its beat, which may rightly be older than
      // the period.
      continue;
    }
    if (now - beats.last(loop) >= period_) {
      stuck.push_back(fmt::format("{} has not beaten for {} s", loopName(loop),
                                  wholeSeconds(now - beats.last(loop))));
    }
  }
  return stuck;
}

}  // namespace orvo
