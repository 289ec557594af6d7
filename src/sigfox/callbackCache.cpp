/*
 * Converts messages to cache files and back, and does the file-system work of the directory that
 * holds them. Both readers go through bindCachedMessage and differ in the parser and the time
 * unit, so what writeCacheFile wrote comes back through readCacheFile. CacheWriter uses
 * restrictCacheFile and renameNoReplace for its own files, and moveWithoutReplacing builds on the
 * latter, telling a taken name from other failures by errno. The functions keep no record of the
 * directory between calls: the files and the flock are the state.
 */
#include "sigfox/callbackCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "support/file.h"
#include "support/json.h"
#include "support/jsonWriter.h"

namespace orvo {
namespace {

std::int64_t nowNanoseconds() {
  // The cast fixes the unit whatever the clock's own tick is; a signed 64-bit count of nanoseconds
  // since 1970 lasts into the year 2262.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             systemClock().wall().time_since_epoch())
      .count();
}

// What an entry that is not a regular file is, for the records.
const char* entryKind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a folder";
  return "no regular file";
}

std::string errorText(const char* what, int error) {
  return fmt::format("{}: {}", what, std::strerror(error));
}

}  // namespace

// Looks at the entry twice: by name before the open, and by descriptor after it, since only the
// second look surely describes the file that is read.
Expected<std::string, CacheFileProblem> readCacheFileSafely(int dir, const std::string& name,
                                                            std::size_t maxSize) {
  using Kind = CacheFileProblem::Kind;
  auto problem = [](Kind kind, std::string text) {
    return Unexpected(CacheFileProblem{kind, std::move(text)});
  };
  auto tooLarge = [&](off_t size) {
    return problem(Kind::TooLarge, fmt::format("{} bytes", size));
  };
  // Opening a FIFO or a device can wait or act; a look first opens nothing.
  struct stat info {};
  // Without following, a link shows as a link and is refused below; otherwise its target's type
  // and size would be checked instead.
  if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return problem(Kind::Gone, "");
    return problem(Kind::Unreadable, errorText("stat", errno));
  }
  if (!S_ISREG(info.st_mode)) return problem(Kind::NotAFile, entryKind(info.st_mode));
  // A file of exactly maxSize bytes passes: with a limit of 1000, 1000 is read and 1001 is not.
  if (static_cast<std::uintmax_t>(info.st_size) > maxSize) return tooLarge(info.st_size);
  const int fd =
      ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return problem(Kind::Gone, "");
    // ELOOP comes from O_NOFOLLOW meeting a link, and ENXIO from opening a socket. An entry
    // swapped since the first look is thus still reported by its kind.
    if (errno == ELOOP) return problem(Kind::NotAFile, entryKind(S_IFLNK));
    if (errno == ENXIO) return problem(Kind::NotAFile, entryKind(S_IFSOCK));
    return problem(Kind::Unreadable, errorText("open", errno));
  }
  // The entry may have been swapped between the look and the open.
  std::string content;
  if (::fstat(fd, &info) != 0) {
    // Saved first, because close may change errno.
    const int error = errno;
    ::close(fd);
    return problem(Kind::Unreadable, errorText("stat", error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return problem(Kind::NotAFile, entryKind(info.st_mode));
  }
  // At most one byte past the limit is read, to see a file that grew since.
  content.resize(std::min(static_cast<std::size_t>(info.st_size), maxSize) + 1);
  // For a file of 100 bytes the buffer has 101: the first read can fill 100 and the next, with one
  // byte free, returns 0 and ends the loop. A file that grew fills the spare byte instead and the
  // loop goes on.
  std::size_t filled = 0;
  for (;;) {
    const ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return problem(Kind::Unreadable, errorText("read", error));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled > maxSize) {
      ::close(fd);
      // The size reported is what was read so far, maxSize + 1, not the file's whole length.
      return tooLarge(static_cast<off_t>(filled));
    }
    // Here filled is at most maxSize, so the buffer does grow, 101 to 202 for example, up to
    // maxSize + 1. A full buffer would make the next read ask for 0 bytes, and its result of 0
    // would pass for the end of the file.
    if (filled == content.size()) content.resize(std::min(content.size() * 2, maxSize + 1));
  }
  ::close(fd);
  content.resize(filled);
  return content;
}

void restrictCacheFile(int fd, gid_t directoryGroup) {
  struct stat info {};
  bool groupOk = ::fstat(fd, &info) == 0 && info.st_gid == directoryGroup;
  // An owner of -1 leaves the owner as it is. The group is settled before the mode, so that the
  // read bit for the group is not given to some other group.
  if (!groupOk) groupOk = ::fchown(fd, static_cast<uid_t>(-1), directoryGroup) == 0;
  // Created no wider than this, so a failure leaves the file as private or more.
  (void)::fchmod(fd, groupOk ? 0640 : 0600);
}

Expected<CacheLock> CacheLock::take(const std::string& directory) {
  const std::string path = directory + "/" + kCacheLockFile;
  // Not through a link, and without waiting on a FIFO planted there.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0600);
  // A lock file left by another user (a run as root, say) still locks when it can be read.
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | kFlags);
  if (fd < 0) return Unexpected(fmt::format("open {}: {}", path, std::strerror(errno)));
  // From here on the descriptor belongs to lock, so the early returns below close it.
  CacheLock lock(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return Unexpected(fmt::format("{} is no regular file", path));
  }
  // An flock belongs to this one open of the file, so a second take within the same process is
  // refused too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      return Unexpected(fmt::format("lock {}: {}", path, std::strerror(errno)));
    }
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    std::string holder(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    // Only a text made of digits is quoted: "4711\n" gives 4711, while an empty, unreadable or
    // other text gives "unknown".
    const bool number = !holder.empty() && std::all_of(holder.begin(), holder.end(),
                                                       [](char c) { return c >= '0' && c <= '9'; });
    return Unexpected(fmt::format("the cache directory [{}] is in use by another instance [{}]",
                                  directory, number ? holder : "unknown"));
  }
  // The text is for operators only: a full disk keeps it out of the file, not the lock.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, as a shorter id would leave the end of a longer one: "99\n" written over
  // "123456\n" would read "99\n456\n".
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  struct stat folder {};
  if (::stat(directory.c_str(), &folder) == 0) restrictCacheFile(fd, folder.st_gid);
  return lock;
}

// Gives up the lock held so far before taking over the other. The source is left at -1, which its
// destructor does not close, and a move onto itself must do nothing, or it would close the
// descriptor it keeps.
CacheLock& CacheLock::operator=(CacheLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

CacheLock::~CacheLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // These two say that the file system or the kernel lacks the flag or the call. Other errors,
  // EEXIST among them, are the answer and go to the caller in errno.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: check first, then rename.
  struct stat existing {};
  if (::fstatat(toDir, to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    // The look succeeded and set no error, yet callers need EEXIST to know that the name is taken.
    // A link counts as taken even when its target is missing.
    errno = EEXIST;
    return false;
  }
  return ::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0;
}

// A file that a running writer has not yet renamed looks just like a leftover, so this must run
// before a writer works in the directory.
std::size_t removeUnfinishedCallbacks(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return 0;
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The length test keeps a file named just ".tmp": its empty number would pass the digit test
    // below. "1700.tmp" is removed, "a1.tmp" stays.
    if (name.size() <= 4 || !name.ends_with(".tmp")) continue;
    const std::string_view number = name.substr(0, name.size() - 4);
    if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    removed += ::unlinkat(::dirfd(dir), entry->d_name, 0) == 0;
  }
  ::closedir(dir);
  return removed;
}

CacheBacklog cacheBacklog(const std::string& directory) {
  CacheBacklog backlog;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return backlog;
  std::optional<std::time_t> oldest;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.ends_with(".json")) continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
      continue;
    }
    ++backlog.files;
    if (!oldest || info.st_mtime < *oldest) oldest = info.st_mtime;
  }
  ::closedir(dir);
  if (oldest) {
    const auto age = systemClock().wall() - std::chrono::system_clock::from_time_t(*oldest);
    // A modification time ahead of the clock would give a negative age; it counts as 0.
    backlog.oldest =
        std::max(std::chrono::seconds(0), std::chrono::duration_cast<std::chrono::seconds>(age));
  }
  return backlog;
}

std::optional<std::string> cacheWriteProblem(const std::string& directory) {
  auto problem = [&directory](int error) {
    return fmt::format("the cache directory [{}] is not writable: {}", directory,
                       std::strerror(error));
  };
  int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  // These errors mean that unnamed files are not supported here, so a named probe is tried. Any
  // other, such as EACCES or ENOSPC, is already the reason a store would fail.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return problem(errno);
  // Probes at once (several /health requests) take numbers of their own.
  static std::atomic<unsigned> probes{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    // The name ends in neither ".json" nor ".tmp", so a probe is neither counted as backlog nor
    // taken for an unfinished callback. A name already taken costs one of the 16 attempts, and the
    // next has a new number.
    const std::string probe =
        fmt::format("{}/.write-probe-{}-{}", directory, ::getpid(), probes.fetch_add(1));
    fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
      return std::nullopt;
    }
    if (errno != EEXIST) return problem(errno);
  }
  return problem(EEXIST);
}

std::int64_t counterStart() { return nowNanoseconds(); }

namespace {

// The unit of "time" in the text: 1700000000 seconds become 1700000000000 milliseconds, while
// milliseconds are taken as they stand.
enum class TimeUnit { Seconds, Milliseconds };

// The record's name in error texts is the one these documents have always had.
Expected<void> bindCachedMessage(const JsonParse& parsed, TimeUnit unit, SigfoxMessage& out) {
  // Stays 0 unless the reader sets it. The message's time is set from it before the error is
  // returned, so it is replaced on a failure too.
  std::int64_t time = 0;
  const auto error =
      bindJson(parsed, "SigfoxDataMessage", out, [&time](JsonReader& r, SigfoxMessage& m) {
        r.text("device", m.Device.ID);
        r.text("data", m.Data);
        r.integer("time", time);
        r.text("snr", m.Snr);
      });
  // Seconds on the wire; a wild value wraps, never overflows.
  out.Time = messageTimeFromMilliseconds(
      unit == TimeUnit::Milliseconds
          ? time
          : static_cast<std::int64_t>(static_cast<std::uint64_t>(time) * 1000u));
  if (error) return Unexpected(*error);
  return {};
}

}  // namespace

Expected<void> readCallbackBody(std::string_view text, SigfoxMessage& out) {
  return bindCachedMessage(parseFirstJson(text), TimeUnit::Seconds, out);
}

Expected<void> readCacheFile(std::string_view text, SigfoxMessage& out) {
  return bindCachedMessage(parseJson(text), TimeUnit::Milliseconds, out);
}

std::string writeCacheFile(const SigfoxMessage& m) {
  // The braces, keys, quotes and commas take 40 bytes and a 64-bit time at most 20, so 64 plus the
  // three lengths covers a message that needs no escapes.
  JsonWriter w(64 + m.Device.ID.size() + m.Data.size() + m.Snr.size());
  w.beginObject();
  w.key("device");
  w.value(m.Device.ID);
  w.key("data");
  w.value(m.Data);
  w.key("time");
  w.value(epochMilliseconds(m.Time));
  w.key("snr");
  w.value(m.Snr);
  w.endObject();
  return w.takeText();
}

std::optional<std::string> moveWithoutReplacing(const std::string& path, const std::string& folder,
                                                const std::string& name) {
  // The folder stays open for all attempts, so they reach the same folder even if its path is
  // renamed meanwhile.
  const int to = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (to < 0) return std::nullopt;
  // "17.json" splits into "17" and ".json", so the second attempt is "17-1.json". A name without a
  // dot is all stem, and the suffix goes at its end.
  const auto dot = name.rfind('.');
  const std::string stem = name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  for (int k = 0; k < 1000; ++k) {
    const std::string moved = k == 0 ? name : fmt::format("{}-{}{}", stem, k, extension);
    if (renameNoReplace(AT_FDCWD, path, to, moved)) {
      ::close(to);
      return folder + "/" + moved;
    }
    // Another name helps only against a taken one; other errors end the search.
    if (errno != EEXIST) break;
  }
  // After 1000 taken names this is EEXIST.
  const int error = errno;
  ::close(to);
  errno = error;
  return std::nullopt;
}

std::string formatCachedMessage(const SigfoxMessage& m) {
  // Doubled braces print as single ones, giving for example {1A2B 00ff 1700000000000 12.5}.
  return fmt::format("{{{} {} {} {}}}", m.Device.ID, m.Data, epochMilliseconds(m.Time), m.Snr);
}

}  // namespace orvo
