#include "sigfox/cacheWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>
#include <vector>

#include "core/metrics.h"
#include "sigfox/callbackCache.h"
#include "sigfox/retryWindow.h"

namespace orvo {
namespace {

bool writeWhole(const CacheFileOps& ops, int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ops.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int openSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

CacheWriter::CacheWriter(std::string directory, CacheFileOps ops, RetryWindow* window)
    : directory_(std::move(directory)), ops_(std::move(ops)), window_(window) {
  if (!ops_.rename) {
    ops_.rename = [](int dir, const std::string& from, const std::string& to) {
      return renameNoReplace(dir, from, dir, to) ? 0 : -1;
    };
  }
  for (int& fd : spare_) fd = openSpare();
  thread_ = std::thread([this] { run(); });
}

CacheWriter::~CacheWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
  for (const int fd : spare_) {
    if (fd >= 0) ::close(fd);
  }
}

void CacheWriter::submit(std::int64_t number, std::string content, Done done,
                         std::optional<std::uint64_t> fingerprint) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({number, std::move(content), std::move(done), fingerprint});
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

// Out of descriptors, the spares make room for this open and are taken back afterwards.
int CacheWriter::openWithSpare(const std::function<int()>& open) {
  const int fd = open();
  if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
  for (int& spare : spare_) {
    if (spare >= 0) ::close(spare);
    spare = -1;
  }
  const int retried = open();
  const int saved = errno;
  for (int& spare : spare_) {
    if (spare < 0) spare = openSpare();
  }
  errno = saved;
  return retried;
}

void CacheWriter::storeBatch(std::deque<Item>& batch) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<bool> stored(batch.size(), false);
  // Per callback: kStore, kInWindow, or the index of the batch's first copy of it.
  constexpr std::ptrdiff_t kStore = -1;
  constexpr std::ptrdiff_t kInWindow = -2;
  std::vector<std::ptrdiff_t> copyOf(batch.size(), kStore);
  const std::int64_t now = window_ != nullptr ? window_->now() : 0;
  bool journaling = false;
  std::size_t toStore = batch.size();
  if (window_ != nullptr) {
    std::unordered_map<std::uint64_t, std::size_t> first;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!batch[i].fingerprint) continue;
      const std::uint64_t fingerprint = *batch[i].fingerprint;
      if (window_->contains(fingerprint, now)) {
        copyOf[i] = kInWindow;
      } else if (const auto [at, added] = first.try_emplace(fingerprint, i); !added) {
        copyOf[i] = static_cast<std::ptrdiff_t>(at->second);
      } else {
        journaling = true;
        continue;
      }
      --toStore;
    }
  }
  // The fingerprints of the callbacks in `stored`, for the window's journal.
  auto storedFingerprints = [&] {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (stored[i] && copyOf[i] == kStore && batch[i].fingerprint) {
        out.push_back(*batch[i].fingerprint);
      }
    }
    return out;
  };
  std::vector<std::uint64_t> journaled;
  RetryWindow::JournalMark mark = 0;
  auto name = [&](std::size_t i, const char* extension) {
    return std::to_string(batch[i].number) + extension;
  };
  const int dir =
      openWithSpare([&] { return ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (dir >= 0) {
    struct stat folder {};
    const gid_t group = ::fstat(dir, &folder) == 0 ? folder.st_gid : ::getegid();
    // A lone file is flushed by itself, which costs less than syncing the file system; a
    // batch, or a file with its journal record, is made durable by one sync before any of its
    // files becomes visible.
    const bool flushEach = toStore == 1 && !journaling;
    bool anyWritten = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (copyOf[i] != kStore) continue;
      const std::string tmp = name(i, ".tmp");
      // Only a new file: a name taken by anything, a link above all, fails the store.
      const int fd = openWithSpare([&] {
        return ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
      });
      if (fd < 0) continue;
      restrictCacheFile(fd, group);
      bool written = writeWhole(ops_, fd, batch[i].content);
      if (written && flushEach) written = ops_.fdatasync(fd) == 0;
      stored[i] = ::close(fd) == 0 && written;
      if (!stored[i]) ::unlinkat(dir, tmp.c_str(), 0);
      anyWritten = anyWritten || stored[i];
    }
    if (journaling && anyWritten) {
      journaled = storedFingerprints();
      mark = window_->appendToJournal(journaled, now);
    }
    if (anyWritten && !flushEach && ops_.syncfs(dir) != 0) {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (stored[i]) ::unlinkat(dir, name(i, ".tmp").c_str(), 0);
      }
      stored.assign(batch.size(), false);
    }
    bool anyRenamed = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!stored[i]) continue;
      // A clock set back since an earlier run could hand out a number whose file still waits
      // for its replay; that file must not be overwritten. The failed store is answered 500
      // and sent again by the network under a new number.
      stored[i] = ops_.rename(dir, name(i, ".tmp"), name(i, ".json")) == 0;
      if (!stored[i]) ::unlinkat(dir, name(i, ".tmp").c_str(), 0);
      anyRenamed = anyRenamed || stored[i];
    }
    // The new names are durable only once the directory itself is; callbacks answered 500
    // must leave no file that the replay would deliver besides the network's new attempt.
    if (anyRenamed && ops_.fsync(dir) != 0) {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (stored[i]) ::unlinkat(dir, name(i, ".json").c_str(), 0);
      }
      stored.assign(batch.size(), false);
    }
    ::close(dir);
  }
  // Spares given up for this batch come back now that its descriptors are closed.
  for (int& spare : spare_) {
    if (spare < 0) spare = openSpare();
  }
  if (window_ != nullptr) {
    // Only a stored callback enters the window: the retry of one that failed must be stored.
    const std::vector<std::uint64_t> kept = storedFingerprints();
    if (kept.size() != journaled.size()) window_->rollBackJournal(mark, kept, now);
    window_->remember(kept, now);
  }
  metrics::cacheBatchStored(batch.size(), std::chrono::steady_clock::now() - started);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    StoreResult result = stored[i] ? StoreResult::Stored : StoreResult::Failed;
    if (copyOf[i] == kInWindow) {
      result = StoreResult::AlreadyStored;
    } else if (copyOf[i] >= 0) {
      result = stored[static_cast<std::size_t>(copyOf[i])] ? StoreResult::AlreadyStored
                                                           : StoreResult::Failed;
    }
    batch[i].done(result);
  }
  if (window_ != nullptr) window_->compactIfDue();
}

}  // namespace orvo
