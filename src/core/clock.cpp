/*
 * Supplies the service's time, sleeps that can be cut short, and the arithmetic of periodic ticks.
 * Sleepers of the single system clock wait on one condition variable, and a wake reaches them
 * through a generation count and a flag kept under its mutex. Readers go through an atomic pointer
 * that falls back to the system clock, while waking and resetting act on the system clock
 * whichever one is set.
 */
#include "core/clock.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace orvo {
namespace {

class SystemClock final : public Clock {
 public:
  Steady steady() override { return std::chrono::steady_clock::now(); }
  Wall wall() override { return std::chrono::system_clock::now(); }
  void sleepUntil(Steady when) override {
    std::unique_lock lock(mutex_);
    // Taken under the lock, so a wake after this point changes the count and ends this sleep,
    // while a wake before it does not cut this one short.
    const std::uint64_t generation = generation_;
    cv_.wait_until(lock, when, [&] { return forever_ || generation_ != generation; });
  }
  void wake(bool forever) {
    {
      std::lock_guard lock(mutex_);
      ++generation_;
      forever_ = forever_ || forever;
    }
    cv_.notify_all();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    forever_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  bool forever_ = false;
};

SystemClock& theSystemClock() {
  static SystemClock* clock = new SystemClock;  // never destroyed: sleepers may outlive main
  return *clock;
}

}  // namespace

Clock& systemClock() { return theSystemClock(); }

void wakeSleepers(bool forever) { theSystemClock().wake(forever); }

void resetSleepers() { theSystemClock().reset(); }

namespace {
std::atomic<Clock*> current{nullptr};
}  // namespace

Clock& serviceClock() {
  Clock* clock = current.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : systemClock();
}

Clock* setServiceClock(Clock* clock) { return current.exchange(clock, std::memory_order_acq_rel); }

std::string formatTickTime(Clock::Wall t) {
  const auto since = t.time_since_epoch();
  // Rounds down, not towards zero: a quarter second before 1970 gives second -1 and 750000000
  // nanoseconds, so the fraction is never negative.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  const std::time_t tt = static_cast<std::time_t>(seconds.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string fraction;
  if (nanos != 0) {
    fraction = fmt::format(".{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
  }
  char zone[32];
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  return fmt::format("{}{} {}", date, fraction, zone);
}

Ticker::Ticker(Clock::Steady start, std::chrono::steady_clock::duration period)
    : period_(period), next_(start + period) {}

void Ticker::advance(Clock::Steady now) {
  if (now < next_) return;
  if (!pending_) {
    pending_ = true;
    pendingDue_ = next_;
  }
  // Ticks missed while one was pending are dropped, and the schedule stays on its grid.
  const auto missed = (now - next_) / period_;
  // With a period of 10, next_ at 100 and now at 125, missed is 2 and next_ becomes 130: the first
  // due time after now.
  next_ += period_ * (missed + 1);
}

Clock::Steady Ticker::take() {
  pending_ = false;
  return pendingDue_;
}

}  // namespace orvo
