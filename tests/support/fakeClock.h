// A clock whose time moves only when someone sleeps on it or a test moves it, so hours of
// timers run in microseconds. Safe to use from several threads.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "service/serviceClock.h"
#include "support/clock.h"

namespace orvo {

class FakeClock final : public Clock {
 public:
  // The wall clock starts at 2026-12-15 00:00:00 UTC unless told otherwise.
  explicit FakeClock(Wall wallStart = Wall{std::chrono::sys_days{std::chrono::year{2026} / 12 /
                                                                 15}})
      : wallStart_(wallStart) {}

  Steady steady() override {
    std::lock_guard lock(mutex_);
    return steady_;
  }
  Wall wall() override {
    std::lock_guard lock(mutex_);
    return wallStart_ + std::chrono::duration_cast<Wall::duration>(steady_ - Steady{});
  }
  // Sleeping is time passing: the clock jumps to `when`.
  void sleepUntil(Steady when) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(when > steady_ ? when - steady_ : std::chrono::steady_clock::duration{});
    if (when > steady_) steady_ = when;
  }
  // How long each sleep so far lasted, in order.
  std::vector<std::chrono::steady_clock::duration> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  void clearSleeps() {
    std::lock_guard lock(mutex_);
    sleeps_.clear();
  }

  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mutex_);
    steady_ += d;
  }
  // Time since the clock was made.
  std::chrono::steady_clock::duration elapsed() {
    std::lock_guard lock(mutex_);
    return steady_ - Steady{};
  }

 private:
  std::mutex mutex_;
  Steady steady_{};
  Wall wallStart_;
  std::vector<std::chrono::steady_clock::duration> sleeps_;
};

// Puts the clock in place as the service clock for the life of this object.
class ScopedServiceClock {
 public:
  explicit ScopedServiceClock(Clock& clock) : previous_(setServiceClock(&clock)) {}
  ~ScopedServiceClock() { setServiceClock(previous_); }
  ScopedServiceClock(const ScopedServiceClock&) = delete;
  ScopedServiceClock& operator=(const ScopedServiceClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace orvo
