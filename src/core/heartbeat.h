// Signs of life from the service's long-running loops, for the systemd watchdog and /livez: a
// loop that stops beating (stuck in a lock or a system call) lets the watchdog restart the
// service. A loop waiting on a request is not stuck while the request is inside its time
// limits, however slow the peer: only a loop silent outside a request, or a request past its
// limits, counts as stuck.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/clock.h"

namespace orvo {

enum class Loop { Main, CacheMonitor };
inline constexpr std::array<Loop, 2> kLoops{Loop::Main, Loop::CacheMonitor};

// "the main loop", "the cache monitor": for the records and the probes.
std::string_view loopName(Loop loop);

// When each loop last beat, and the deadlines of its requests in flight. Safe to use from any
// thread.
class Heartbeats {
 public:
  // Every loop counts as having beaten at `start`, so that a loop is not taken for stuck before
  // it could beat.
  explicit Heartbeats(Clock::Steady start);
  void record(Loop loop, Clock::Steady at);
  Clock::Steady last(Loop loop) const;

  // A request of the loop goes out and may take until `deadline`.
  void beginWait(Loop loop, Clock::Steady deadline);
  // That request came back at `at`: a beat too, since the loop moves on.
  void endWait(Loop loop, Clock::Steady deadline, Clock::Steady at);
  // The earliest deadline of the loop's requests in flight; nothing while none is.
  std::optional<Clock::Steady> earliestDeadline(Loop loop) const;

 private:
  struct PerLoop {
    std::atomic<Clock::Steady::rep> last{0};
    mutable std::mutex mutex;
    std::multiset<Clock::Steady> deadlines;  // under the mutex
  };
  PerLoop& of(Loop loop) { return loops_[static_cast<std::size_t>(loop)]; }
  const PerLoop& of(Loop loop) const { return loops_[static_cast<std::size_t>(loop)]; }
  std::array<PerLoop, kLoops.size()> loops_;
};

// The beats of the service's loops; the first use counts as a beat of each.
Heartbeats& loopHeartbeats();

// The clock the beats and the waits on requests are timed on: the one the loops run on, which
// the service sets at start-up; nullptr restores the system clock. The clock must outlive its
// use.
void setHeartbeatClock(Clock* clock);

// Called by a loop at least once a minute while it runs, also in the middle of long work. The
// beat is timed on the heartbeats' clock (setHeartbeatClock).
void heartbeat(Loop loop);

// Names the loop the calling thread works for, for the life of this object; the threads a loop
// starts for its work name it too (`currentLoop()` handed to them), so that their requests
// count as the loop's. Nothing for a thread of no loop.
class LoopThread {
 public:
  explicit LoopThread(std::optional<Loop> loop);
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

 private:
  std::optional<Loop> previous_;
};
std::optional<Loop> currentLoop();

// For the life of this object the calling thread's loop waits on a request that may take up to
// `limit` (zero: no limit), timed on the heartbeats' clock; its end is a beat. Nothing on a thread
// of no loop. The peers' transport puts one around every request.
class WaitingOnRequest {
 public:
  explicit WaitingOnRequest(std::chrono::steady_clock::duration limit);
  ~WaitingOnRequest();
  WaitingOnRequest(const WaitingOnRequest&) = delete;
  WaitingOnRequest& operator=(const WaitingOnRequest&) = delete;

 private:
  std::optional<Loop> loop_;
  Clock::Steady deadline_{};
};

// How long a request may overrun its own limit before its loop counts as stuck: libcurl looks
// at its limits about once a second, and a thread may wait a moment for the processor.
inline constexpr std::chrono::seconds kRequestOverrun{30};

// Whether the loops live: each loop that runs either beat within the period, or waits on
// requests that are all still inside their limits (plus kRequestOverrun). A loop that waits on
// a request past that, or that is silent outside a request for the period, is stuck. The
// systemd watchdog and /livez ask it.
class LivenessJudge {
 public:
  LivenessJudge(std::chrono::steady_clock::duration period, bool cacheMonitorRuns,
                std::chrono::steady_clock::duration overrun = kRequestOverrun);
  // What is stuck at `now`, one text per loop; empty while every loop that runs lives.
  std::vector<std::string> stuckLoops(const Heartbeats& beats, Clock::Steady now) const;
  bool shouldNotify(const Heartbeats& beats, Clock::Steady now) const {
    return stuckLoops(beats, now).empty();
  }
  // How often the watchdog asks: twice a period, so that a late look never lets a period pass
  // unheard.
  std::chrono::steady_clock::duration interval() const { return period_ / 2; }

 private:
  std::chrono::steady_clock::duration period_;
  bool cacheMonitorRuns_;
  std::chrono::steady_clock::duration overrun_;
};

}  // namespace orvo
