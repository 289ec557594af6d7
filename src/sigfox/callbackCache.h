// The callback cache: the codec of its files, reading them safely, the directory's lock, the file
// counter, the wake-up signal between the callback server and the cache monitor, and moving
// files without replacing any.
#pragma once

#include <sys/types.h>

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

// The largest cache file the writer makes from a callback body of at most maxBody bytes: a byte
// of the body's text becomes at most six of the file ("<" is written "\u003c"), and the keys and
// the time take far less than the KiB added. A larger file is none of the writer's.
constexpr std::size_t largestCacheFile(std::size_t maxBody) { return 6 * maxBody + 1024; }

// Why an entry of the cache directory gave no content to read.
struct CacheFileProblem {
  enum class Kind {
    Gone,        // no entry of that name any more
    NotAFile,    // a link, FIFO, socket, device or folder: never opened for reading
    TooLarge,    // more bytes than the writer ever makes: not read
    Unreadable,  // the system's error; it may pass
  };
  Kind kind;
  std::string text;  // what the entry is ("a FIFO", "1048600 bytes"), or the error
};

// The content of the regular file `name` in the directory open as `dir`. The entry is looked at
// before it is opened, so that a FIFO or device is never opened, and opened without following a
// link and without waiting (the file may have been swapped meanwhile); a file of more than
// maxSize bytes is not read.
Expected<std::string, CacheFileProblem> readCacheFileSafely(int dir, const std::string& name,
                                                            std::size_t maxSize);

// Gives a file the service made in the cache directory the mode 0640, whatever the umask, with
// the directory's group: operators of that group may read it. A file that cannot have that
// group gets 0600.
void restrictCacheFile(int fd, gid_t directoryGroup);

// Holds a cache directory for this process alone: an exclusive flock of "<directory>/.lock",
// whose text names the holder's process id for operators. The lock goes with the process however
// it ends; the file stays, and is no callback (not "*.json").
class CacheLock {
 public:
  // The lock, or why it cannot be had; when another process holds it, the text ends with its
  // process id in brackets.
  static Expected<CacheLock> take(const std::string& directory);
  CacheLock(CacheLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  CacheLock& operator=(CacheLock&& other) noexcept;
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;
  ~CacheLock();

 private:
  explicit CacheLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

inline constexpr const char* kCacheLockFile = ".lock";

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

// Why the data route could not store a callback in the directory now, or nothing when it can. The
// probe is a file without a name (O_TMPFILE), or where the file system has none, a new file of
// a name not taken before (O_EXCL), removed at once: no entry there is ever followed or emptied.
std::optional<std::string> cacheWriteProblem(const std::string& directory);

// renameat2 without replacing an existing file (errno EEXIST then), also on file systems that
// lack the flag.
bool renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to);

// Moves the entry at path (a link as a link) into folder under name, or under
// "<stem>-<k><extension>" when that name is taken: never replacing a file. A folder that is a
// link is not entered. The new path, or nothing with errno set.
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

// The name of the cache file of a callback numbered so by the counter.
inline std::string cacheFileName(std::int64_t number) { return std::to_string(number) + ".json"; }

// A callback the writer made durable: its file's name in the cache directory and its device.
struct StoredCallback {
  std::string name;
  std::string device;  // empty when the record holds no device or no data
};

}  // namespace orvo
