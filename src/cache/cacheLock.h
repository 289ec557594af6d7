// Taking the cache directory at start-up: its lock, then the sweep of what a process ended in the
// middle of a write left behind; and the probe of whether the directory takes a file now.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "cache/fileSystem.h"
#include "support/expected.h"

namespace orvo {

// Holds a cache directory for this process alone: an exclusive flock of "<directory>/.lock",
// whose text names the holder's process id for operators. The lock goes with the process however
// it ends; the file stays, and is no callback (not "*.json").
class CacheLock {
 public:
  // The lock, or why it cannot be had; when another process holds it, the text ends with its
  // process id in brackets.
  static Expected<CacheLock> take(FileSystem& fs, const std::string& directory);
  CacheLock(CacheLock&& other) noexcept = default;
  CacheLock& operator=(CacheLock&& other) noexcept = default;

 private:
  explicit CacheLock(FileHandle file) : file_(std::move(file)) {}
  FileHandle file_;
};

inline constexpr const char* kCacheLockFile = ".lock";

// Removes the ".tmp" files that a process ended in the middle of a write left in the cache
// directory (numbers only, as the data route names them). They were never answered 201, so
// the network sends them again. Returns how many were removed.
std::size_t removeUnfinishedCallbacks(FileSystem& fs, const std::string& directory);

// Why the data route could not store a callback in the directory now, or nothing when it can. The
// probe is a file without a name (O_TMPFILE), or where the file system has none, a new file of
// a name not taken before (O_EXCL), removed at once: no entry there is ever followed or emptied.
std::optional<std::string> cacheWriteProblem(FileSystem& fs, const std::string& directory);

}  // namespace orvo
