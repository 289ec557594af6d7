// Timers on one thread's loop, timed by a clock: the delivery engine's (httpEngine.h), or a
// test's that runs them by hand. A timer, once made, runs its task each time it is enabled and
// its time comes; enabling it again moves its time; cancelling it keeps it for a later enable.
// The loop's thread only: a timer is created, enabled, cancelled and destroyed there (so an
// OwnedTimer is made and dropped there too), which the developer build checks (ORVO_CHECK).
#pragma once

#include <cstdint>
#include <functional>

#include "support/clock.h"

namespace orvo {

class Timers {
 public:
  using TimerId = std::uint64_t;
  using Task = std::function<void()>;
  virtual ~Timers() = default;

  virtual Clock& clock() = 0;
  virtual TimerId createTimer(Task fire) = 0;
  virtual void enableTimerAt(TimerId id, Clock::Steady when) = 0;
  virtual void cancelTimer(TimerId id) = 0;
  virtual void destroyTimer(TimerId id) = 0;
  void enableTimer(TimerId id, Clock::Steady::duration after) {
    enableTimerAt(id, clock().steady() + after);
  }
};

// A timer that is destroyed with its owner.
class OwnedTimer {
 public:
  OwnedTimer(Timers& timers, Timers::Task fire)
      : timers_(timers), id_(timers.createTimer(std::move(fire))) {}
  ~OwnedTimer() { timers_.destroyTimer(id_); }
  OwnedTimer(const OwnedTimer&) = delete;
  OwnedTimer& operator=(const OwnedTimer&) = delete;

  void enableAt(Clock::Steady when) { timers_.enableTimerAt(id_, when); }
  void enableIn(Clock::Steady::duration after) { timers_.enableTimer(id_, after); }
  void cancel() { timers_.cancelTimer(id_); }

 private:
  Timers& timers_;
  Timers::TimerId id_;
};

}  // namespace orvo
