#include "cache/cacheWriter.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <unordered_map>

#include "cache/callbackCache.h"
#include "cache/retryWindow.h"
#include "cache/storeHealth.h"
#include "core/metrics.h"

namespace orvo {
namespace {

// The process's umask, read once (the service never changes it); all bits set when it cannot be
// read, so that every file is put right after it is made.
mode_t creationMask() {
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("Umask:"))
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    return static_cast<mode_t>(0777);
  }();
  return mask;
}

// A folder with a default ACL gives a new file its entries instead of the umask's bits: such files
// are put right once made, as are any where it cannot be told.
bool hasDefaultAcl(int folder) {
  return !(::fgetxattr(folder, "system.posix_acl_default", nullptr, 0) < 0 &&
           (errno == ENODATA || errno == ENOTSUP));
}

// How long an idle writer waits for a batch whose sync would make the window's last records
// durable anyway, before it syncs them by themselves.
constexpr std::chrono::milliseconds kJournalSyncDelay{50};

int openSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

CallbackStore::CallbackStore(std::string directory, FileSystem& fs, RetryWindow* window,
                             StoreHealth* health)
    : directory_(std::move(directory)), fs_(fs), window_(window), health_(health) {
  for (int& fd : spare_) fd = openSpare();
}

CallbackStore::~CallbackStore() {
  for (const int fd : spare_) {
    if (fd >= 0) ::close(fd);
  }
}

bool CallbackStore::journalSynced() const { return window_ == nullptr || window_->journalSynced(); }

void CallbackStore::syncJournal() {
  if (window_ != nullptr) window_->syncJournal();
}

void CallbackStore::compactJournalIfDue() {
  if (window_ != nullptr) window_->compactIfDue();
}

// Out of descriptors, the spares make room for this open and are taken back afterwards.
int CallbackStore::openWithSpare(const std::function<int()>& open) {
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

std::vector<StoreResult> CallbackStore::store(std::span<const CallbackToStore> batch) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<bool> stored(batch.size(), false);
  // Per callback: kStore, kInWindow, or the index of the batch's first copy of it.
  constexpr std::ptrdiff_t kStore = -1;
  constexpr std::ptrdiff_t kInWindow = -2;
  std::vector<std::ptrdiff_t> copyOf(batch.size(), kStore);
  const std::int64_t now = window_ != nullptr ? window_->now() : 0;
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
        continue;
      }
      --toStore;
    }
  }
  auto name = [&](std::size_t i, const char* extension) {
    return std::to_string(batch[i].number) + extension;
  };
  // The first error of the batch, taken before anything else can change errno: what a failed
  // batch tells the health.
  int firstError = 0;
  auto note = [&firstError] {
    if (firstError == 0) firstError = errno;
  };
  const int dir = openWithSpare(
      [&] { return fs_.openAt(AT_FDCWD, directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (dir < 0) note();
  if (dir >= 0) {
    struct stat folder {};
    const bool folderKnown = fs_.fstat(dir, &folder) == 0;
    const gid_t group = folderKnown ? folder.st_gid : ::getegid();
    // A file made here gets the folder's group by itself (a set-group-ID folder, or the folder's
    // group is the service's) and, where the umask leaves group reading alone, its final mode at
    // creation: two calls a file fewer. Otherwise it is put right once made.
    const bool madeRight = folderKnown &&
                           ((folder.st_mode & S_ISGID) != 0 || folder.st_gid == ::getegid()) &&
                           (creationMask() & 0640) == 0 && !hasDefaultAcl(dir);
    // A lone file is flushed by itself, which costs less than syncing the file system; a batch,
    // or a lone file while the window's last records wait for their sync, is made durable by one
    // sync of the file system before any of its files becomes visible, which covers the journal
    // too.
    const bool flushEach = toStore == 1 && journalSynced();
    bool anyWritten = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (copyOf[i] != kStore) continue;
      const std::string tmp = name(i, ".tmp");
      // Only a new file: a name taken by anything, a link above all, fails the store.
      const int fd = openWithSpare([&] {
        return fs_.openAt(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          madeRight ? 0640 : 0600);
      });
      if (fd < 0) {
        note();
        continue;
      }
      if (!madeRight) restrictCacheFile(fs_, fd, group);
      bool written = writeWhole(fs_, fd, batch[i].content);
      if (written && flushEach) written = fs_.fdatasync(fd) == 0;
      if (!written) note();
      stored[i] = fs_.close(fd) == 0 && written;
      if (written && !stored[i]) note();
      if (!stored[i]) fs_.unlinkAt(dir, tmp.c_str(), 0);
      anyWritten = anyWritten || stored[i];
    }
    if (anyWritten && !flushEach) {
      if (fs_.syncfs(dir) != 0) {
        note();
        for (std::size_t i = 0; i < batch.size(); ++i) {
          if (stored[i]) fs_.unlinkAt(dir, name(i, ".tmp").c_str(), 0);
        }
        stored.assign(batch.size(), false);
      } else if (window_ != nullptr) {
        window_->journalCovered();
      }
    }
    bool anyRenamed = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!stored[i]) continue;
      // A clock set back since an earlier run could hand out a number whose file still waits
      // for its replay; that file must not be overwritten. The failed store is answered 500
      // and sent again by the network under a new number.
      stored[i] = renameNoReplace(fs_, dir, name(i, ".tmp"), dir, name(i, ".json"));
      if (!stored[i]) {
        note();
        fs_.unlinkAt(dir, name(i, ".tmp").c_str(), 0);
      }
      anyRenamed = anyRenamed || stored[i];
    }
    // The new names are durable only once the directory itself is; callbacks answered 500
    // must leave no file that the replay would deliver besides the network's new attempt.
    if (anyRenamed && fs_.fsync(dir) != 0) {
      note();
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (stored[i]) fs_.unlinkAt(dir, name(i, ".json").c_str(), 0);
      }
      stored.assign(batch.size(), false);
    }
    fs_.close(dir);
  }
  // Spares given up for this batch come back now that its descriptors are closed.
  for (int& spare : spare_) {
    if (spare < 0) spare = openSpare();
  }
  if (window_ != nullptr) {
    // Only callbacks whose names are durable enter the window: the retry of one that failed,
    // or that a crash took before its name was durable, must be stored.
    std::vector<std::uint64_t> kept;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (stored[i] && batch[i].fingerprint) kept.push_back(*batch[i].fingerprint);
    }
    window_->appendToJournal(kept, now);
    window_->remember(kept, now);
  }
  if (health_ != nullptr && toStore > 0) {
    if (std::find(stored.begin(), stored.end(), true) != stored.end()) {
      health_->stored();
    } else {
      health_->failed(firstError);
    }
  }
  metrics::cacheBatchStored(batch.size(), std::chrono::steady_clock::now() - started);
  std::vector<StoreResult> results(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    results[i] = stored[i] ? StoreResult::Stored : StoreResult::Failed;
    if (copyOf[i] == kInWindow) {
      results[i] = StoreResult::AlreadyStored;
    } else if (copyOf[i] >= 0) {
      results[i] = stored[static_cast<std::size_t>(copyOf[i])] ? StoreResult::AlreadyStored
                                                               : StoreResult::Failed;
    }
  }
  return results;
}

CacheWriter::CacheWriter(std::string directory, FileSystem& fs, RetryWindow* window,
                         StoreHealth* health)
    : store_(std::move(directory), fs, window, health), thread_([this] { run(); }) {}

CacheWriter::~CacheWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void CacheWriter::submit(CallbackToStore callback, Done done) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(callback), std::move(done));
  }
  cv_.notify_one();
}

void CacheWriter::run() {
  (void)::pthread_setname_np(::pthread_self(), "orvo-writer");
  for (;;) {
    std::deque<std::pair<CallbackToStore, Done>> taken;
    {
      std::unique_lock lock(mutex_);
      auto ready = [this] { return stopping_ || !queue_.empty(); };
      if (!store_.journalSynced()) {
        if (!cv_.wait_for(lock, kJournalSyncDelay, ready)) {
          lock.unlock();
          store_.syncJournal();
          continue;
        }
      } else {
        cv_.wait(lock, ready);
      }
      if (queue_.empty()) break;
      taken.swap(queue_);
    }
    std::vector<CallbackToStore> batch;
    batch.reserve(taken.size());
    for (auto& [callback, done] : taken) batch.push_back(std::move(callback));
    const std::vector<StoreResult> results = store_.store(batch);
    for (std::size_t i = 0; i < taken.size(); ++i) taken[i].second(results[i]);
    store_.compactJournalIfDue();
  }
  store_.syncJournal();
}

}  // namespace orvo
