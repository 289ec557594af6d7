// Whether the cache can store callbacks, as the stores find it, for readiness: a balancer must
// stop sending callbacks to an instance that answers each of them 500. The writer reports what
// became of each store; a store that failed for want of space, on a read-only file system or with
// an I/O error makes the cache unable until a store succeeds again. While it is unable, from a
// probe interval after the failure on, a probe write (a page written and flushed in a file
// without a name) looks for the room again at most every probe interval: an instance that is not
// ready gets no callbacks, so no store of theirs would ever find it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "cache/fileSystem.h"
#include "support/clock.h"

namespace orvo {

class StoreHealth {
 public:
  StoreHealth(std::string directory, FileSystem& fs, Clock& clock);

  // A store made at least one callback durable.
  void stored();
  // Every callback of a store failed, the first with `error` (errno). Only ENOSPC, EDQUOT,
  // EROFS and EIO say the cache cannot store; another error (a name taken) changes nothing.
  void failed(int error);

  // Nothing while the cache can store; otherwise why not, once a probe write (made now if the
  // failure and the last probe are older than the probe interval) found it still cannot.
  std::optional<std::string> problem();

  static constexpr std::chrono::milliseconds kProbeInterval{250};

 private:
  void set(int error);
  // 0 when a page could be written and flushed in the directory, else the error.
  int probeWrite();

  std::string directory_;
  FileSystem& fs_;
  Clock& clock_;
  std::mutex mutex_;
  int failing_ = 0;  // the error of the last failed store, while nothing stored since
  std::uint64_t changes_ = 1;
  Clock::Steady lastLook_{};  // the last failure reported, or the last probe
};

}  // namespace orvo
