#include "sigfox/callbackCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// A clock set back since an earlier run could hand out a number whose file still waits for
// its replay; that file must not be overwritten. The failed store is answered 500 and sent
// again by the network under a new number.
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

}  // namespace

SafeCallbackCache safeCounter(nowNanoseconds());
WakeUpSignal channelSigfoxCallback;

namespace {

std::optional<std::string> bindSigfoxDataMessage(const JsonParse& parsed, SigfoxDataMessage& out) {
  return bindJson(parsed, "SigfoxDataMessage", out, [](JsonReader& r, SigfoxDataMessage& m) {
    r.text("device", m.Device);
    r.text("data", m.Data);
    r.integer("time", m.Time);
    r.text("snr", m.SNR);
  });
}

}  // namespace

std::optional<std::string> readSigfoxDataMessage(std::string_view text, SigfoxDataMessage& out) {
  return bindSigfoxDataMessage(parseFirstJson(text), out);
}

std::optional<std::string> readSigfoxDataMessageFile(std::string_view text,
                                                     SigfoxDataMessage& out) {
  return bindSigfoxDataMessage(parseJson(text), out);
}

std::string serializeSigfoxDataMessage(const SigfoxDataMessage& m) {
  JsonWriter w(64 + m.Device.size() + m.Data.size() + m.SNR.size());
  w.beginObject();
  w.key("device");
  w.value(m.Device);
  w.key("data");
  w.value(m.Data);
  w.key("time");
  w.value(m.Time);
  w.key("snr");
  w.value(m.SNR);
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

std::string formatSigfoxDataMessage(const SigfoxDataMessage& m) {
  return fmt::format("{{{} {} {} {}}}", m.Device, m.Data, m.Time, m.SNR);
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

CacheWriter::CacheWriter(std::string directory)
    : directory_(std::move(directory)), thread_([this] { run(); }) {}

CacheWriter::~CacheWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void CacheWriter::submit(std::int64_t number, std::string content, Done done) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({number, std::move(content), std::move(done)});
  }
  cv_.notify_one();
}

void CacheWriter::run() {
  for (;;) {
    std::deque<Item> batch;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      batch.swap(queue_);
    }
    storeBatch(batch);
  }
}

void CacheWriter::storeBatch(std::deque<Item>& batch) {
  std::vector<bool> stored(batch.size(), false);
  const int dir = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // A lone file is flushed by itself, which costs less than syncing the file system; a
    // batch is made durable by one sync before any of its files becomes visible.
    const bool flushEach = batch.size() == 1;
    bool anyWritten = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::string tmp = std::to_string(batch[i].number) + ".tmp";
      const int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      bool written = writeAll(fd, batch[i].content);
      if (written && flushEach) written = ::fdatasync(fd) == 0;
      stored[i] = ::close(fd) == 0 && written;
      anyWritten = anyWritten || stored[i];
    }
    if (anyWritten && !flushEach && ::syncfs(dir) != 0) stored.assign(batch.size(), false);
    bool anyRenamed = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!stored[i]) continue;
      const std::string number = std::to_string(batch[i].number);
      stored[i] = renameNoReplace(dir, number + ".tmp", dir, number + ".json");
      anyRenamed = anyRenamed || stored[i];
    }
    // The new names are durable only once the directory itself is.
    if (anyRenamed && ::fsync(dir) != 0) stored.assign(batch.size(), false);
    ::close(dir);
  }
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done(stored[i]);
}

}  // namespace orvo
