#include "cache/cacheContents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "cache/cacheLock.h"
#include "cache/callbackCache.h"

namespace orvo {
namespace {

// No record the writer makes is larger; the replay sets a larger entry aside unread.
constexpr std::size_t kLargestCacheFile = largestCacheFile(kMaxCallbackBody);

bool isJsonName(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, ".json") == 0;
}

bool isUnfinishedName(std::string_view name) {
  if (name.size() <= 4 || !name.ends_with(".tmp")) return false;
  const std::string_view number = name.substr(0, name.size() - 4);
  return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string errorText(const std::string& what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

FileHandle openDirectory(FileSystem& fs, const std::string& directory) {
  return FileHandle(fs, fs.openAt(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The rejected folder is never entered through a link, as the replay never moves into one.
FileHandle openRejected(FileSystem& fs, int directory) {
  return FileHandle(
      fs, fs.openAt(directory, kRejectedFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in the folder open as `fd`, sorted.
std::optional<std::vector<std::string>> namesIn(FileSystem& fs, int fd) {
  auto names = fs.listFolder(fd);
  if (!names) return std::nullopt;
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

// The entry as the replay would see it; nothing when it is gone.
std::optional<CacheEntry> readEntry(FileSystem& fs, int folder, const std::string& name,
                                    bool rejected) {
  struct stat info {};
  if (fs.fstatAt(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  CacheEntry entry;
  entry.name = name;
  entry.rejected = rejected;
  entry.size = static_cast<std::uintmax_t>(info.st_size);
  entry.stored = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  using Kind = CacheFileProblem::Kind;
  const auto content = readCacheFileSafely(fs, folder, name, kLargestCacheFile);
  if (!content) {
    const CacheFileProblem& problem = content.error();
    if (problem.kind == Kind::Gone) return std::nullopt;
    entry.problem = problem.kind == Kind::NotAFile ? problem.text + ", no callback file"
                    : problem.kind == Kind::TooLarge
                        ? problem.text + ", more than a callback's record can hold"
                        : problem.text;
  } else {
    SigfoxMessage message;
    if (const auto read = readCacheFile(*content, message); read) {
      entry.message = std::move(message);
    } else {
      entry.problem = "not a callback record: " + read.error();
    }
  }
  if (rejected) entry.rejection = readRejection(fs, folder, name);
  return entry;
}

bool visitEntriesIn(FileSystem& fs, int folder, bool rejected, const CacheEntryVisitor& visit) {
  const auto names = namesIn(fs, folder);
  if (!names) return false;
  for (const std::string& name : *names) {
    if (!isJsonName(name)) continue;
    auto entry = readEntry(fs, folder, name, rejected);
    if (entry && !visit(std::move(*entry))) break;
  }
  return true;
}

bool isRegular(FileSystem& fs, int folder, const std::string& name, struct stat& info) {
  return fs.fstatAt(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

bool isPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

Expected<void> visitCacheEntries(FileSystem& fs, const std::string& directory, bool rejected,
                                 const CacheEntryVisitor& visit) {
  const FileHandle cache = openDirectory(fs, directory);
  if (!cache) return Unexpected(errorText("open", directory));
  if (!rejected) {
    if (!visitEntriesIn(fs, cache.fd(), false, visit)) {
      return Unexpected(errorText("read", directory));
    }
    return {};
  }
  const FileHandle folder = openRejected(fs, cache.fd());
  const std::string path = directory + "/" + kRejectedFolder;
  if (!folder) {
    if (errno == ENOENT) return {};
    return Unexpected(errorText("open", path));
  }
  if (!visitEntriesIn(fs, folder.fd(), true, visit)) return Unexpected(errorText("read", path));
  return {};
}

Expected<std::optional<CacheEntry>> findCacheEntry(FileSystem& fs, const std::string& directory,
                                                   const std::string& name) {
  if (!isPlainFileName(name)) return Unexpected(fmt::format("[{}] is no file name", name));
  const FileHandle cache = openDirectory(fs, directory);
  if (!cache) return Unexpected(errorText("open", directory));
  if (auto entry = readEntry(fs, cache.fd(), name, false)) return entry;
  if (const FileHandle rejected = openRejected(fs, cache.fd())) {
    return readEntry(fs, rejected.fd(), name, true);
  }
  return std::optional<CacheEntry>();
}

Expected<CacheStatus> readCacheStatus(FileSystem& fs, const std::string& directory) {
  const FileHandle cache = openDirectory(fs, directory);
  if (!cache) return Unexpected(errorText("open", directory));
  const auto names = namesIn(fs, cache.fd());
  if (!names) return Unexpected(errorText("read", directory));
  CacheStatus status;
  std::set<std::string> devices;
  for (const std::string& name : *names) {
    status.unfinishedFiles += isUnfinishedName(name);
    if (!isJsonName(name)) continue;
    const auto entry = readEntry(fs, cache.fd(), name, false);
    if (!entry) continue;
    struct stat info {};
    if (!isRegular(fs, cache.fd(), name, info)) {
      ++status.otherEntries;
      continue;
    }
    ++status.waitingFiles;
    status.waitingBytes += entry->size;
    if (entry->message && !entry->message->Device.ID.empty()) {
      devices.insert(entry->message->Device.ID);
    }
    if (!status.oldest || entry->stored < *status.oldest) status.oldest = entry->stored;
    if (!status.newest || entry->stored > *status.newest) status.newest = entry->stored;
  }
  status.devices = devices.size();
  if (const FileHandle rejected = openRejected(fs, cache.fd())) {
    for (const std::string& name :
         namesIn(fs, rejected.fd()).value_or(std::vector<std::string>{})) {
      struct stat info {};
      if (!isJsonName(name) ||
          fs.fstatAt(rejected.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      ++status.rejectedFiles;
      status.rejectedBytes += static_cast<std::uintmax_t>(info.st_size);
    }
  }
  status.holder = findCacheHolder(directory);
  return status;
}

CacheHolder findCacheHolder(const std::string& directory) {
  CacheHolder holder;
  struct stat lock {};
  const std::string path = directory + "/" + kCacheLockFile;
  if (::lstat(path.c_str(), &lock) != 0 || !S_ISREG(lock.st_mode)) return holder;
  // The pid the holder wrote, to tell its lock where the kernel names the device differently.
  std::optional<pid_t> written;
  {
    std::ifstream in(path);
    long pid = 0;
    if (in >> pid && pid > 0) written = static_cast<pid_t>(pid);
  }
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10953192 0 EOF"; waiters ("1: -> FLOCK ...") hold
    // nothing.
    std::istringstream fields(line);
    std::string number, type, mode, access, file;
    long pid = 0;
    if (!(fields >> number >> type >> mode >> access >> pid >> file) || type != "FLOCK") continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (inode != static_cast<unsigned long long>(lock.st_ino)) continue;
    const bool sameDevice = major == ::major(lock.st_dev) && minor == ::minor(lock.st_dev);
    if (!sameDevice && (!written || *written != pid)) continue;
    holder.held = true;
    if (pid > 0) holder.pid = static_cast<pid_t>(pid);
    return holder;
  }
  return holder;
}

Expected<void> requeueRejected(FileSystem& fs, const std::string& directory,
                               const std::string& name) {
  if (!isPlainFileName(name)) return Unexpected(fmt::format("[{}] is no file name", name));
  if (!isJsonName(name)) {
    return Unexpected(fmt::format("[{}] is no callback file name (*.json)", name));
  }
  const FileHandle cache = openDirectory(fs, directory);
  if (!cache) return Unexpected(errorText("open", directory));
  const FileHandle rejected = openRejected(fs, cache.fd());
  const std::string folder = directory + "/" + kRejectedFolder;
  if (!rejected) return Unexpected(errorText("open", folder));
  struct stat info {};
  if (fs.fstatAt(rejected.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return Unexpected(errno == ENOENT ? fmt::format("no file [{}] in {}", name, folder)
                                      : errorText("stat", folder + "/" + name));
  }
  // The replay would only set it aside again.
  if (!S_ISREG(info.st_mode)) {
    return Unexpected(fmt::format("[{}] is no regular file: it stays in {}", name, folder));
  }
  if (static_cast<std::uintmax_t>(info.st_size) > kLargestCacheFile) {
    return Unexpected(
        fmt::format("[{}] is {} bytes, more than a callback's record can hold: it "
                    "stays in {}",
                    name, info.st_size, folder));
  }
  const std::string record = rejectionRecordName(name);
  struct stat recordBefore {};
  const bool hadRecord = isRegular(fs, rejected.fd(), record, recordBefore);
  if (!renameNoReplace(fs, rejected.fd(), name, cache.fd(), name)) {
    if (errno == EEXIST) {
      return Unexpected(fmt::format(
          "a file named [{}] already waits in the cache; this one stays in {} (requeue it once "
          "that one is delivered)",
          name, folder));
    }
    return Unexpected(errorText("move", folder + "/" + name));
  }
  // The move is the operator's word: it should survive a power loss as a stored callback does.
  (void)fs.fsync(cache.fd());
  (void)fs.fsync(rejected.fd());
  // Only the record that was there: a new one belongs to a file rejected again since.
  struct stat recordAfter {};
  if (hadRecord && isRegular(fs, rejected.fd(), record, recordAfter) &&
      recordAfter.st_ino == recordBefore.st_ino) {
    fs.unlinkAt(rejected.fd(), record.c_str(), 0);
  }
  return {};
}

Expected<void> removeRejected(FileSystem& fs, const std::string& directory,
                              const std::string& name) {
  if (!isPlainFileName(name)) return Unexpected(fmt::format("[{}] is no file name", name));
  const FileHandle cache = openDirectory(fs, directory);
  if (!cache) return Unexpected(errorText("open", directory));
  const FileHandle rejected = openRejected(fs, cache.fd());
  const std::string folder = directory + "/" + kRejectedFolder;
  if (!rejected) return Unexpected(errorText("open", folder));
  if (fs.unlinkAt(rejected.fd(), name.c_str(), 0) != 0) {
    return Unexpected(errorText("remove", folder + "/" + name));
  }
  fs.unlinkAt(rejected.fd(), rejectionRecordName(name).c_str(), 0);
  return {};
}

}  // namespace orvo
