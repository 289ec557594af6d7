// Counts per minute over the last hour, for the status page's charts where no Prometheus keeps
// the history: sixty buckets reused in turn, so it never grows.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "support/clock.h"

namespace orvo {

// Safe to use from any thread.
class MinuteHistory {
 public:
  static constexpr int kMinutes = 60;
  void add(Clock::Steady at, std::uint64_t count = 1);
  // The counts of the last kMinutes minutes up to `now`, oldest first; the last is the minute
  // in progress.
  std::vector<std::uint64_t> counts(Clock::Steady now) const;

 private:
  struct Bucket {
    std::int64_t minute = -1;
    std::uint64_t count = 0;
  };
  mutable std::mutex mutex_;
  std::array<Bucket, kMinutes> buckets_{};
};

}  // namespace orvo
