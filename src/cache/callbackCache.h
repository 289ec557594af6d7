// The callback cache: the codec of its files, reading them safely, the file counter, and moving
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

#include "cache/fileSystem.h"
#include "decoding/sigfoxMessage.h"
#include "support/expected.h"

namespace orvo {

// A data callback's body and a cache file hold the same four keys of a message: "device",
// "data", "time" and "snr". The time is in seconds in a callback body and in milliseconds in a
// cache file.

// A data callback's body as read: the record it holds, or none when it holds no object to read.
struct CallbackBody {
  // Device, data, time and SNR, the fields that read (one of the wrong type is left empty); none
  // when the body is no JSON value, or one that is neither an object nor null. Such a body is
  // stored as it came, byte for byte: it reads as no record at replay, which sets it aside.
  std::optional<SigfoxMessage> message;
  // What did not read (a field of the wrong type, or why there is no record); empty when all did.
  std::string error;
  // Whether the record is a reading that its device, data and time tell apart from any other:
  // everything read cleanly, the device and data not empty and as sent (none mended, see
  // parseFirstJsonLeniently), the time a whole positive number of seconds whose milliseconds do
  // not wrap. Only such a callback may be taken for a retry of another.
  bool exact = false;
};

// Reads the first JSON value of a callback body as the network writes it (see
// parseFirstJsonLeniently: bytes that are no UTF-8, lone surrogates and control characters in
// strings, nesting of any depth in fields not read). A wild number of seconds wraps, never
// overflows.
CallbackBody readCallbackBody(std::string_view text);
// The same for a cache file, whose whole content must be one JSON value.
Expected<void> readCacheFile(std::string_view text, SigfoxMessage& out);
// The cache file's content: compact JSON with the four keys in order.
std::string writeCacheFile(const SigfoxMessage& message);

// The largest request body a callback may carry.
inline constexpr std::size_t kMaxCallbackBody = 64 * 1024;

// The subfolder of the cache directory that holds the files that can never be delivered.
inline constexpr const char* kRejectedFolder = "rejected";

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
Expected<std::string, CacheFileProblem> readCacheFileSafely(FileSystem& fs, int dir,
                                                            const std::string& name,
                                                            std::size_t maxSize);

// Gives a file the service made in the cache directory the mode 0640, whatever the umask, with
// the directory's group: operators of that group may read it. A file that cannot have that
// group gets 0600.
void restrictCacheFile(FileSystem& fs, int fd, gid_t directoryGroup);

// renameat2 without replacing an existing file (errno EEXIST then), also on file systems that
// lack the flag.
bool renameNoReplace(FileSystem& fs, int fromDir, const std::string& from, int toDir,
                     const std::string& to);

// Moves the entry at path (a link as a link) into folder under name, or under
// "<stem>-<k><extension>" when that name is taken: never replacing a file. A folder that is a
// link is not entered. The new path, or nothing with errno set.
std::optional<std::string> moveWithoutReplacing(FileSystem& fs, const std::string& path,
                                                const std::string& folder, const std::string& name);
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

// A callback the writer made durable: its file's name in the cache directory, its device, and
// its record as the file holds it (what reading the file back would give), so that the road need
// not read it; without a record the road reads the file.
struct StoredCallback {
  std::string name;
  std::string device;  // empty when the record holds no device or no data
  std::optional<SigfoxMessage> message;
};

}  // namespace orvo
