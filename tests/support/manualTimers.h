// Timers that run only when a test says so: after it moved the fake clock, runDue() runs every
// timer whose time has come, in the order of their times, on the test's own thread. That thread,
// the one that made them, is their loop's: every other use is a breach (ORVO_CHECK).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "support/check.h"
#include "support/fakeClock.h"
#include "support/timers.h"

namespace orvo::test {

class ManualTimers final : public Timers {
 public:
  explicit ManualTimers(FakeClock& clock) : clock_(clock) {}

  Clock& clock() override { return clock_; }
  TimerId createTimer(Task fire) override {
    checkThread();
    timers_.emplace(++next_, Timer{std::move(fire), std::nullopt});
    return next_;
  }
  void enableTimerAt(TimerId id, Clock::Steady when) override {
    checkThread();
    cancelTimer(id);
    const auto found = timers_.find(id);
    if (found == timers_.end()) return;
    found->second.due = when;
    due_.emplace(when, id);
  }
  void cancelTimer(TimerId id) override {
    checkThread();
    const auto found = timers_.find(id);
    if (found == timers_.end() || !found->second.due) return;
    due_.erase({*found->second.due, id});
    found->second.due.reset();
  }
  void destroyTimer(TimerId id) override {
    checkThread();
    cancelTimer(id);
    timers_.erase(id);
  }

  // Moves the clock on and runs what fell due.
  void advance(Clock::Steady::duration d) {
    clock_.advance(d);
    runDue();
  }
  void runDue() {
    checkThread();
    while (!due_.empty() && due_.begin()->first <= clock_.steady()) {
      const TimerId id = due_.begin()->second;
      due_.erase(due_.begin());
      auto& timer = timers_.at(id);
      timer.due.reset();
      const Task fire = timer.fire;
      fire();
    }
  }
  std::optional<Clock::Steady> nextDue() const {
    if (due_.empty()) return std::nullopt;
    return due_.begin()->first;
  }

 private:
  void checkThread() const {
    ORVO_CHECK(std::this_thread::get_id() == owner_, "manual timers used off their test's thread");
  }

  struct Timer {
    Task fire;
    std::optional<Clock::Steady> due;
  };
  FakeClock& clock_;
  std::map<TimerId, Timer> timers_;
  std::set<std::pair<Clock::Steady, TimerId>> due_;
  TimerId next_ = 0;
  std::thread::id owner_ = std::this_thread::get_id();
};

}  // namespace orvo::test
