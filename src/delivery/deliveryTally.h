// What the delivery road counts, and how often it reads the whole directory.
#pragma once

#include <chrono>
#include <cstddef>

namespace orvo {

// The safety net: a read of the whole directory this often.
inline constexpr std::chrono::seconds kCacheScanPeriod{30};

// What the road did with files, counted since it started.
struct DeliveryTally {
  std::size_t delivered = 0;
  std::size_t dropped = 0;   // unknown device, or no device or data
  std::size_t rejected = 0;  // moved to rejected/
  std::size_t directoryReads = 0;
  std::size_t pauses = 0;  // of the whole road
};

}  // namespace orvo
