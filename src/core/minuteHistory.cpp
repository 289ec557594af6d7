/*
 * Counts go into a ring of buckets indexed by minute modulo kMinutes, and each bucket remembers
 * the minute it was filled for. add() restarts a bucket that holds another minute and counts()
 * reads such a bucket as zero, so no timer has to clear old entries. One mutex guards the ring.
 */
#include "core/minuteHistory.h"

namespace orvo {
namespace {

std::int64_t minuteOf(Clock::Steady at) {
  return std::chrono::duration_cast<std::chrono::minutes>(at.time_since_epoch()).count();
}

std::size_t slotOf(std::int64_t minute) {
  const std::int64_t n = MinuteHistory::kMinutes;
  // The second fold is for negative minutes, where % keeps the sign: -1 gives -1, then 59.
  return static_cast<std::size_t>(((minute % n) + n) % n);
}

}  // namespace

void MinuteHistory::add(Clock::Steady at, std::uint64_t count) {
  const std::int64_t minute = minuteOf(at);
  std::lock_guard lock(mutex_);
  Bucket& b = buckets_[slotOf(minute)];
  if (b.minute != minute) b = {minute, 0};
  b.count += count;
}

std::vector<std::uint64_t> MinuteHistory::counts(Clock::Steady now) const {
  const std::int64_t last = minuteOf(now);
  std::vector<std::uint64_t> out;
  out.reserve(kMinutes);
  std::lock_guard lock(mutex_);
  for (std::int64_t minute = last - kMinutes + 1; minute <= last; ++minute) {
    const Bucket& b = buckets_[slotOf(minute)];
    out.push_back(b.minute == minute ? b.count : 0);
  }
  return out;
}

}  // namespace orvo
