#include "cache/cacheDirectory.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "cache/callbackCache.h"
#include "cache/rejectedRecord.h"
#include "core/logger.h"

namespace orvo {
namespace {

const Log sigfoxLog("sigfox");

// A file that does not parse and is younger than this may still be being written by hand.
constexpr std::chrono::seconds kYoungestJudged{2};

// No record the writer makes is larger: anything larger is set aside unread.
constexpr std::size_t kLargestCacheFile = largestCacheFile(kMaxCallbackBody);

bool endsWithJson(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, ".json") == 0;
}

}  // namespace

CacheDirectory::CacheDirectory(std::string directory, FileSystem& fs, Clock& clock)
    : directory_(std::move(directory)),
      rejectedFolder_(directory_ + "/" + kRejectedFolder),
      fs_(fs),
      clock_(clock) {}

CacheDirectory::~CacheDirectory() {
  if (dir_ >= 0) fs_.close(dir_);
}

int CacheDirectory::folder() {
  if (dir_ < 0) {
    dir_ = fs_.openAt(AT_FDCWD, directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  return dir_;
}

std::optional<std::vector<std::string>> CacheDirectory::readNames() {
  if (dir_ >= 0) fs_.close(dir_);
  dir_ = -1;
  if (folder() < 0) {
    sigfoxLog.error("Could not check cached messages. open {}: {}", directory_,
                    std::strerror(errno));
    return std::nullopt;
  }
  auto names = fs_.listFolder(dir_);
  if (!names) {
    sigfoxLog.error("Could not check cached messages. {} {}", names.error(), directory_);
    return std::nullopt;
  }
  std::erase_if(*names, [](const std::string& name) { return !endsWithJson(name); });
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

void CacheDirectory::reopen() {
  if (dir_ >= 0) fs_.close(dir_);
  dir_ = -1;
}

bool CacheDirectory::has(const std::string& name) {
  struct stat info {};
  return folder() >= 0 && fs_.fstatAt(dir_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

Expected<CachedFile, LoadProblem> CacheDirectory::load(const std::string& name) {
  CachedFile file{name, directory_ + "/" + name, {}};
  if (folder() < 0) {
    sigfoxLog.error("Could not open cached Sigfox file [{}]\n. {}", file.path,
                    std::strerror(errno));
    return Unexpected(LoadProblem::Unreadable);
  }
  using Kind = CacheFileProblem::Kind;
  const auto content = readCacheFileSafely(fs_, dir_, file.name, kLargestCacheFile);
  if (!content) {
    const CacheFileProblem& problem = content.error();
    switch (problem.kind) {
      case Kind::Gone:
        return Unexpected(LoadProblem::Gone);
      case Kind::Unreadable:
        sigfoxLog.error("Could not open cached Sigfox file [{}]\n. {}", file.path, problem.text);
        return Unexpected(LoadProblem::Unreadable);
      case Kind::NotAFile:
        return Unexpected(setAside(file, problem.text + ", no callback file") ? LoadProblem::Moved
                                                                              : LoadProblem::Stuck);
      case Kind::TooLarge:
        return Unexpected(
            setAside(file, fmt::format("{}, more than a callback's record can hold ({} bytes)",
                                       problem.text, kLargestCacheFile))
                ? LoadProblem::Moved
                : LoadProblem::Stuck);
    }
  }
  if (const auto read = readCacheFile(*content, file.message); !read) {
    // A file copied in by hand may still be on its way: a young one is judged at a later read.
    struct stat info {};
    const auto age =
        fs_.fstatAt(dir_, file.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0
            ? clock_.wall() - (std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec) +
                               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                   std::chrono::nanoseconds(info.st_mtim.tv_nsec)))
            : std::chrono::system_clock::duration::max();
    if (age >= std::chrono::system_clock::duration::zero() && age < kYoungestJudged) {
      sigfoxLog.warn(
          "Cached Sigfox file [{}] does not read as a callback yet; it is looked at "
          "again at the next read of the directory. {}",
          file.path, read.error());
      return Unexpected(LoadProblem::Unreadable);
    }
    return Unexpected(reject(file, "", {read.error(), std::nullopt, {}}) ? LoadProblem::Moved
                                                                         : LoadProblem::Stuck);
  }
  return file;
}

bool CacheDirectory::remove(const CachedFile& file) {
  // By its name in the directory read, not its whole path looked up again.
  const int dir = folder();
  if (dir >= 0 && fs_.unlinkAt(dir, file.name.c_str(), 0) == 0) return true;
  // Taken out by hand meanwhile: gone is what was wanted, and a file put back later is new.
  if (dir >= 0 && errno == ENOENT) return true;
  sigfoxLog.error("Could not delete cached Sigfox file [{}]\n. {}", file.path,
                  std::strerror(errno));
  return false;
}

bool CacheDirectory::reject(const CachedFile& file, const std::string& device,
                            const RejectionReason& reason) {
  std::optional<std::string> moved;
  if (fs_.mkdirAt(AT_FDCWD, rejectedFolder_.c_str(), 0750) != 0 && errno != EEXIST) {
    sigfoxLog.error("Could not create [{}] for cached Sigfox file [{}]. {}", rejectedFolder_,
                    file.path, std::strerror(errno));
  } else if (!(moved = moveWithoutReplacing(fs_, file.path, rejectedFolder_, file.name))) {
    sigfoxLog.error("Could not move cached Sigfox file [{}] to [{}]. {}", file.path,
                    rejectedFolder_, std::strerror(errno));
  }
  if (!moved) return false;
  if (device.empty()) {
    sigfoxLog.error("Could not parse JSON data out of [{}]. Moved it to [{}]. {}", file.path,
                    *moved, reason.text);
  } else {
    sigfoxLog.error(
        "Cached Sigfox file [{}] of device [{}] can never be delivered; moved it to "
        "[{}]. [{}]",
        file.path, device, *moved, reason.text);
  }
  noteRejection(*moved, reason);
  return true;
}

// An entry that is no file of the writer's is never read: it is moved to rejected/ as it is (a
// link stays a link), or, when it cannot be moved, left alone while the service runs. One record
// either way.
bool CacheDirectory::setAside(const CachedFile& file, const std::string& what) {
  std::optional<std::string> moved;
  if (fs_.mkdirAt(AT_FDCWD, rejectedFolder_.c_str(), 0750) == 0 || errno == EEXIST) {
    moved = moveWithoutReplacing(fs_, file.path, rejectedFolder_, file.name);
  }
  if (!moved) {
    sigfoxLog.error(
        "Cached Sigfox file [{}] is {}; it could not be moved to [{}] and is left alone while "
        "the service runs. {}",
        file.path, what, rejectedFolder_, std::strerror(errno));
    return false;
  }
  sigfoxLog.error("Cached Sigfox file [{}] is {}; moved it unread to [{}].", file.path, what,
                  *moved);
  noteRejection(*moved, {what, std::nullopt, {}});
  return true;
}

// The reason travels with the file, for operators (orvo-zade-cache list and show).
void CacheDirectory::noteRejection(const std::string& moved, const RejectionReason& reason) {
  const RejectionRecord record{clock_.wall(), reason.text, reason.status, reason.answerStart};
  if (auto noted = recordRejection(fs_, moved, record); !noted) {
    sigfoxLog.warn("Could not record why [{}] was rejected. {}", moved, noted.error());
  }
}

}  // namespace orvo
