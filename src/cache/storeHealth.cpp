#include "cache/storeHealth.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/logger.h"
#include "core/metrics.h"

namespace orvo {
namespace {

const Log sigfoxLog("sigfox");

// The errors that say no callback can be stored until something changes on the disk.
bool meansCannotStore(int error) {
  return error == ENOSPC || error == EDQUOT || error == EROFS || error == EIO;
}

// A page, as a callback's file takes at least one on most file systems.
constexpr std::size_t kProbeBytes = 4096;

}  // namespace

StoreHealth::StoreHealth(std::string directory, FileSystem& fs, Clock& clock)
    : directory_(std::move(directory)), fs_(fs), clock_(clock) {
  metrics::cacheStoreFailing(false);
}

void StoreHealth::stored() { set(0); }

void StoreHealth::failed(int error) {
  if (meansCannotStore(error)) set(error);
}

void StoreHealth::set(int error) {
  int before = 0;
  {
    std::lock_guard lock(mutex_);
    before = failing_;
    failing_ = error;
    ++changes_;
    if (error != 0) lastLook_ = clock_.steady();
  }
  if (before == error) return;
  metrics::cacheStoreFailing(error != 0);
  if (error != 0) {
    sigfoxLog.error(
        "The cache directory [{}] cannot store callbacks: {}; /readyz answers 503 until a store "
        "succeeds",
        directory_, std::strerror(error));
  } else {
    sigfoxLog.info("The cache directory [{}] stores callbacks again", directory_);
  }
}

std::optional<std::string> StoreHealth::problem() {
  bool probe = false;
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mutex_);
    if (failing_ == 0) return std::nullopt;
    const Clock::Steady now = clock_.steady();
    if (now - lastLook_ >= kProbeInterval) {
      lastLook_ = now;
      probe = true;
      seen = changes_;
    }
  }
  // Off the lock, so that the writer is never held up by it; what a store reported meanwhile
  // is newer than what the probe found.
  if (probe) {
    const int error = probeWrite();
    bool unchanged = false;
    {
      std::lock_guard lock(mutex_);
      unchanged = changes_ == seen;
    }
    if (unchanged && (error == 0 || meansCannotStore(error))) set(error);
  }
  std::lock_guard lock(mutex_);
  if (failing_ == 0) return std::nullopt;
  return fmt::format("the cache directory [{}] cannot store callbacks: {}", directory_,
                     std::strerror(failing_));
}

int StoreHealth::probeWrite() {
  // A file without a name leaves nothing behind; where the file system has none, a new name of
  // the service's, removed at once.
  static std::atomic<unsigned> probes{0};
  std::string named;
  int fd = fs_.openAt(AT_FDCWD, directory_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    named = fmt::format("{}/.store-probe-{}-{}", directory_, ::getpid(), probes.fetch_add(1));
    fd = fs_.openAt(AT_FDCWD, named.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
  }
  if (fd < 0) return errno;
  const std::string page(kProbeBytes, '\0');
  int error = 0;
  if (!writeWhole(fs_, fd, page) || fs_.fdatasync(fd) != 0) error = errno;
  fs_.close(fd);
  if (!named.empty()) fs_.unlinkAt(AT_FDCWD, named.c_str(), 0);
  return error;
}

}  // namespace orvo
