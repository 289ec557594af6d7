#include "sigfox/callbackCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             systemClock().wall().time_since_epoch())
      .count();
}

}  // namespace

bool renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: check first, then rename.
  struct stat existing {};
  if (::fstatat(toDir, to.c_str(), &existing, 0) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0;
}

std::size_t removeUnfinishedCallbacks(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return 0;
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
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
    if (::fstatat(::dirfd(dir), entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode)) continue;
    ++backlog.files;
    if (!oldest || info.st_mtime < *oldest) oldest = info.st_mtime;
  }
  ::closedir(dir);
  if (oldest) {
    const auto age = systemClock().wall() - std::chrono::system_clock::from_time_t(*oldest);
    backlog.oldest =
        std::max(std::chrono::seconds(0), std::chrono::duration_cast<std::chrono::seconds>(age));
  }
  return backlog;
}

std::optional<std::string> cacheWriteProblem(const std::string& directory) {
  const std::string probe = directory + "/.write-probe-" + std::to_string(::getpid());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fmt::format("the cache directory [{}] is not writable: {}", directory,
                       std::strerror(errno));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

std::int64_t counterStart() { return nowNanoseconds(); }

namespace {

enum class TimeUnit { Seconds, Milliseconds };

// The record's name in error texts is the one these documents have always had.
Expected<void> bindCachedMessage(const JsonParse& parsed, TimeUnit unit, SigfoxMessage& out) {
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
  const auto dot = name.rfind('.');
  const std::string stem = name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  for (int k = 0; k < 1000; ++k) {
    const std::string to =
        folder + "/" + (k == 0 ? name : fmt::format("{}-{}{}", stem, k, extension));
    if (renameNoReplace(AT_FDCWD, path, AT_FDCWD, to)) return to;
    if (errno != EEXIST) return std::nullopt;
  }
  errno = EEXIST;
  return std::nullopt;
}

std::string formatCachedMessage(const SigfoxMessage& m) {
  return fmt::format("{{{} {} {} {}}}", m.Device.ID, m.Data, epochMilliseconds(m.Time), m.Snr);
}

bool WakeUpSignal::post() {
  {
    std::lock_guard lock(mutex_);
    if (pending_) return false;
    pending_ = true;
  }
  cv_.notify_one();
  return true;
}

bool WakeUpSignal::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, deadline, [this] { return pending_; });
  const bool woken = pending_;
  pending_ = false;
  return woken;
}

bool WakeUpSignal::take() {
  std::lock_guard lock(mutex_);
  const bool woken = pending_;
  pending_ = false;
  return woken;
}

}  // namespace orvo
