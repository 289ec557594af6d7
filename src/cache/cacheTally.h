// The callbacks waiting in a cache directory and the files set aside in its rejected/ folder,
// counted as they come and go, for /metrics and the status page: the kernel tells of each entry
// made, moved or removed (inotify), so that no request lists a directory of 300,000 files. A count
// of the directory on the tally's own thread sets the figures: at start, after the kernel's queue
// of changes overflowed, when the oldest waiting file is gone (to find the next oldest), and
// every minute besides; never sooner than 5 s after the last, nor than ten times as long as the
// last one took, so that counting a long backlog takes a tenth of a core at the most. A change
// made while it counts is judged by the names the count saw, so that none is counted twice.
// Without inotify it counts at that pace alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/clock.h"

namespace orvo {

// How often a tally counts the whole directory: never sooner than `shortestGap` (nor ten times
// the last count's time) after the last count; every `routineGap` without a reason.
struct CacheTallyPace {
  std::chrono::steady_clock::duration shortestGap = std::chrono::seconds(5);
  std::chrono::steady_clock::duration routineGap = std::chrono::minutes(1);
};

class CacheTally {
 public:
  struct Figures {
    std::size_t waiting = 0;   // "*.json" entries of the directory that are no folder
    std::size_t rejected = 0;  // "*.json" entries of rejected/
    // When the oldest waiting file was stored (its modification time), as the last count found
    // it, or when the first file came since the directory was empty; none without a file.
    std::optional<Clock::Wall> oldest;
    bool counted = false;  // the first count is done: until then the figures say nothing
  };

  // Starts counting at once, on a thread of its own; `clock` stamps a first file's arrival.
  CacheTally(std::string directory, Clock& clock, CacheTallyPace pace = {});
  ~CacheTally();  // stops the thread
  CacheTally(const CacheTally&) = delete;
  CacheTally& operator=(const CacheTally&) = delete;

  // Never waits on the directory.
  Figures figures() const;
  // How many counts of the whole directory were made so far.
  std::size_t counts() const;

 private:
  struct Count;
  void run();
  Count countDirectory() const;

  std::string directory_;
  Clock& clock_;
  CacheTallyPace pace_;
  mutable std::mutex mutex_;
  Figures figures_;
  std::string oldestName_;  // the file `oldest` belongs to; empty when unknown
  std::size_t counts_ = 0;
  int wake_ = -1;                      // an eventfd that ends the thread's wait at a stop
  std::atomic<bool> stopping_{false};  // ends a count in progress too
  std::thread thread_;
};

}  // namespace orvo
