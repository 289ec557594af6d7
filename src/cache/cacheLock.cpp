/*
 * Claims a cache directory for one process with a lock that never waits, deletes leftover
 * number-named ".tmp" files, and tests whether a new file can be created there. The lock lasts
 * while the descriptor owned by the returned CacheLock stays open. The sweep takes no lock itself,
 * so it belongs after a successful take(): earlier, it could delete files another instance is
 * still writing.
 */
#include "cache/cacheLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "cache/callbackCache.h"

namespace orvo {

Expected<CacheLock> CacheLock::take(FileSystem& fs, const std::string& directory) {
  const std::string path = directory + "/" + kCacheLockFile;
  // Not through a link, and without waiting on a FIFO planted there.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // No O_TRUNC: the holder's process id must survive an attempt that turns out to be refused.
  int fd = fs.openAt(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | kFlags, 0600);
  // A lock file left by another user (a run as root, say) still locks when it can be read.
  if (fd < 0 && errno == EACCES) fd = fs.openAt(AT_FDCWD, path.c_str(), O_RDONLY | kFlags);
  if (fd < 0) return Unexpected(fmt::format("open {}: {}", path, std::strerror(errno)));
  CacheLock lock{FileHandle(fs, fd)};
  struct stat info {};
  if (fs.fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return Unexpected(fmt::format("{} is no regular file", path));
  }
  // An flock belongs to the open file, not the process, so a second take() in the same process is
  // refused too.
  if (fs.flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      return Unexpected(fmt::format("lock {}: {}", path, std::strerror(errno)));
    }
    char text[32] = {};
    const ssize_t n = fs.pread(fd, text, sizeof text - 1, 0);
    std::string holder(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    // "4711\n" is reported as 4711; empty or non-digit text becomes "unknown", so arbitrary file
    // content never reaches the message.
    const bool number = !holder.empty() && std::all_of(holder.begin(), holder.end(),
                                                       [](char c) { return c >= '0' && c <= '9'; });
    return Unexpected(fmt::format("the cache directory [{}] is in use by another instance [{}]",
                                  directory, number ? holder : "unknown"));
  }
  // The text is for operators only: a full disk keeps it out of the file, not the lock.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, since "98\n" written over "12345\n" would leave "98\n45\n". A descriptor opened
  // read-only fails here and skips the write, with the lock kept.
  if (fs.ftruncate(fd, 0) == 0) (void)writeWholeAt(fs, fd, pid, 0);
  struct stat folder {};
  if (fs.fstatAt(AT_FDCWD, directory.c_str(), &folder, 0) == 0) {
    restrictCacheFile(fs, fd, folder.st_gid);
  }
  return lock;
}

std::size_t removeUnfinishedCallbacks(FileSystem& fs, const std::string& directory) {
  const FileHandle dir(fs,
                       fs.openAt(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;
  const auto names = fs.listFolder(dir.fd());
  if (!names) return 0;
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    // The length check matters because all_of accepts an empty range: without it a bare ".tmp"
    // would be removed. "12.tmp" goes, "a1.tmp" stays.
    if (name.size() <= 4 || !name.ends_with(".tmp")) continue;
    const std::string_view number(name.data(), name.size() - 4);
    if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    removed += fs.unlinkAt(dir.fd(), name.c_str(), 0) == 0;
  }
  return removed;
}

std::optional<std::string> cacheWriteProblem(FileSystem& fs, const std::string& directory) {
  auto problem = [&directory](int error) {
    return fmt::format("the cache directory [{}] is not writable: {}", directory,
                       std::strerror(error));
  };
  int fd = fs.openAt(AT_FDCWD, directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    fs.close(fd);
    return std::nullopt;
  }
  // These errors can mean O_TMPFILE is not supported, so a named file is tried; others, such as
  // ENOSPC, are the answer.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return problem(errno);
  // Probes at once (several /health requests) take numbers of their own.
  static std::atomic<unsigned> probes{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string probe =
        fmt::format("{}/.write-probe-{}-{}", directory, ::getpid(), probes.fetch_add(1));
    fd = fs.openAt(AT_FDCWD, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600);
    if (fd >= 0) {
      fs.close(fd);
      fs.unlinkAt(AT_FDCWD, probe.c_str(), 0);
      return std::nullopt;
    }
    // A name already taken, perhaps left by an earlier process with the same id, moves on to the
    // next number, 16 tries at most.
    if (errno != EEXIST) return problem(errno);
  }
  return problem(EEXIST);
}

}  // namespace orvo
