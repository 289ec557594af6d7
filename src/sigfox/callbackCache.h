// The callback cache: the codec of its files, the file counter, the wake-up signal between
// the callback server and the cache monitor, and moving files without replacing any.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "peers/sigfoxApi.h"
#include "support/expected.h"

namespace orvo {

// A data callback's body and a cache file hold the same four keys of a message: "device",
// "data", "time" and "snr". The time is in seconds in a callback body and in milliseconds in a
// cache file.

// Reads the first JSON value of a callback body leniently into `out` (device, data, time, SNR);
// a wild number of seconds wraps, never overflows. On an error `out` keeps whatever did read.
Expected<void> readCallbackBody(std::string_view text, SigfoxMessage& out);
// The same for a cache file, whose whole content must be one JSON value.
Expected<void> readCacheFile(std::string_view text, SigfoxMessage& out);
// The cache file's content: compact JSON with the four keys in order.
std::string writeCacheFile(const SigfoxMessage& message);

// Removes the ".tmp" files that a process ended in the middle of a write left in the cache
// directory (numbers only, as the data route names them). They were never answered 201, so
// the network sends them again. Returns how many were removed.
std::size_t removeUnfinishedCallbacks(const std::string& directory);

// The callbacks waiting in the cache directory (".json" files) and the age of the oldest, by
// its modification time.
struct CacheBacklog {
  std::size_t files = 0;
  std::chrono::seconds oldest{0};
};
CacheBacklog cacheBacklog(const std::string& directory);

// Why the data route could not store a callback in the directory now (a probe file is made and
// removed), or nothing when it can.
std::optional<std::string> cacheWriteProblem(const std::string& directory);

// renameat2 without replacing an existing file (errno EEXIST then), also on file systems that
// lack the flag.
bool renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to);

// Moves the file at path into folder under name, or under "<stem>-<k><extension>" when that
// name is taken: never replacing a file. The new path, or nothing with errno set.
std::optional<std::string> moveWithoutReplacing(const std::string& path, const std::string& folder,
                                                const std::string& name);
// "{device data time snr}" for log records, the time in milliseconds.
std::string formatCachedMessage(const SigfoxMessage& message);

// Names cache files: every call of next gives a distinct, rising number. Start it at the
// process start time in nanoseconds since 1970, so names rise across restarts.
class CacheFileCounter {
 public:
  explicit CacheFileCounter(std::int64_t start) : count_(start) {}
  std::int64_t next() {
    std::lock_guard lock(mutex_);
    return ++count_;
  }

 private:
  std::mutex mutex_;
  std::int64_t count_;
};

// The current wall-clock time in nanoseconds since 1970, where a counter starts.
std::int64_t counterStart();

// Holds at most one pending wake-up; posting never waits.
class WakeUpSignal {
 public:
  // False when a wake-up is already pending.
  bool post();
  // Waits until a wake-up is pending or `deadline` passes; takes the wake-up and returns true
  // when there was one.
  bool waitUntil(std::chrono::steady_clock::time_point deadline);
  // Takes a pending wake-up without waiting.
  bool take();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace orvo
