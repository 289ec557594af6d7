// Time as the service sees it: "now" for its records and requests, and the schedules of its
// timers. Tests put a fake clock in place to run hours in microseconds.
#pragma once

#include <chrono>
#include <string>

#include "support/clock.h"

namespace orvo {

Clock& systemClock();
// Ends the system clock's sleeps early: a stop, or a change of what this instance runs, must
// not wait for the end of a pause. With `forever` (a stop) every later sleep ends at once too,
// until resetSleepers() (tests only).
void wakeSleepers(bool forever = false);
void resetSleepers();

// The clock every part of the service reads; the system clock until a test sets another.
Clock& serviceClock();
// nullptr restores the system clock. The clock must outlive its use. Returns the clock that
// was set before (nullptr for the system clock).
Clock* setServiceClock(Clock* clock);

// "2006-01-02 15:04:05.123456789 +0000 UTC" in local time, trailing zeros of the fraction cut.
std::string formatTickTime(Clock::Wall t);

// A periodic timer that holds at most one pending tick: ticks that fall due while one is
// pending are dropped, so a slow consumer stretches the period instead of building a backlog.
class Ticker {
 public:
  // The first tick falls due one period after start.
  Ticker(Clock::Steady start, std::chrono::steady_clock::duration period);

  // Takes note of every tick due by now.
  void advance(Clock::Steady now);
  bool pending() const { return pending_; }
  // The due time of the pending tick, which is no longer pending afterwards.
  Clock::Steady take();
  Clock::Steady nextDue() const { return next_; }

 private:
  std::chrono::steady_clock::duration period_;
  Clock::Steady next_;
  Clock::Steady pendingDue_{};
  bool pending_ = false;
};

}  // namespace orvo
