/*
 * One process-wide clock whose sleeps wait on a condition variable, so that another thread can end
 * them. A wake raises a generation number, which sleepers compare with the one they saw on entry;
 * a lasting wake also sets a flag that ends later sleeps at once until reset().
 */
#include "core/systemClock.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvo {
namespace {

class SystemClock final : public Clock {
 public:
  Steady steady() override { return std::chrono::steady_clock::now(); }
  Wall wall() override { return std::chrono::system_clock::now(); }
  void sleepUntil(Steady when) override {
    std::unique_lock lock(mutex_);
    // Read under the lock that the wait releases, so no wake can slip in between the two and be
    // missed.
    const std::uint64_t generation = generation_;
    cv_.wait_until(lock, when, [&] { return forever_ || generation_ != generation; });
  }
  void wake(bool forever) {
    {
      std::lock_guard lock(mutex_);
      ++generation_;
      // A later plain wake must not undo a lasting one.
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

}  // namespace orvo
