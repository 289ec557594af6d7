// What "now" is, as an interface: the steady clock that schedules follow and the wall clock of
// records and dates, and a sleep. The service's clock is the system's (core/systemClock.h); tests
// put a fake one in its place to run hours in microseconds.
#pragma once

#include <chrono>

namespace orvo {

class Clock {
 public:
  using Steady = std::chrono::steady_clock::time_point;
  using Wall = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  // Schedules follow the steady clock so that a change of the wall clock neither stalls
  // nor bunches the timers.
  virtual Steady steady() = 0;
  virtual Wall wall() = 0;
  virtual void sleepUntil(Steady when) = 0;
  void sleepFor(std::chrono::steady_clock::duration d) { sleepUntil(steady() + d); }
};

}  // namespace orvo
