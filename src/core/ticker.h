// The main loop's two timers as a value (a tick due, taken, or dropped while one is pending),
// and the form in which its records show a tick's time.
#pragma once

#include <chrono>
#include <string>

#include "support/clock.h"

namespace orvo {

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
