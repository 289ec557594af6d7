#include "sigfox/replay.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/heartbeat.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "core/stopping.h"
#include "platform/devicePage.h"
#include "platform/orvo.h"
#include "sigfox/callbackCache.h"
#include "sigfox/callbackServer.h"
#include "sigfox/processSigfoxData.h"
#include "support/url.h"

namespace orvo {
namespace {

const Log sigfoxLog("sigfox");
const Log lookupLog("sigfox-orvo");

bool endsWithJson(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, ".json") == 0;
}

// No record the writer makes is larger: anything larger is set aside unread.
constexpr std::size_t kLargestCacheFile = largestCacheFile(kMaxCallbackBody);

// The names in the directory, whatever they are; or the reason it cannot be listed.
std::optional<std::string> listFiles(const std::string& directory, std::vector<std::string>& out) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return fmt::format("open {}: {}", directory, std::strerror(errno));
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(name);
  }
  ::closedir(dir);
  return std::nullopt;
}

struct CachedFile {
  std::string name;
  std::string path;
  SigfoxMessage message;
};

// A device's files by name only: each record is read again at its turn, so that a scan holds
// the files in flight and not the whole backlog.
struct DeviceFiles {
  std::string device;
  std::vector<std::string> files;  // in name order
};

}  // namespace

// The files this process leaves alone while it runs: delivered callbacks that could not be
// removed (not posted again), and entries to set aside that could not be moved.
class UndeletableFiles {
 public:
  bool contains(const std::string& path) {
    std::lock_guard lock(mutex_);
    return paths_.count(path) > 0;
  }
  void add(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.insert(path);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
};

namespace {

class Scan {
 public:
  Scan(std::string directory, OrvoPlatform& platform, const DecodingSettings& decoding,
       UndeletableFiles& undeletable)
      : directory_(std::move(directory)),
        platform_(platform),
        decoding_(decoding),
        undeletable_(undeletable) {}

  ScanOutcome run(std::size_t concurrency) {
    sigfoxLog.debug("Checking for cached messages");
    std::vector<std::string> names;
    if (auto error = listFiles(directory_, names)) {
      sigfoxLog.error("Could not check cached messages. {}", *error);
      return outcome_;
    }
    std::sort(names.begin(), names.end());
    dir_ = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) {
      sigfoxLog.error("Could not check cached messages. open {}: {}", directory_,
                      std::strerror(errno));
      return outcome_;
    }
    const std::vector<DeviceFiles> devices = read(names);
    const std::size_t workers = std::min(concurrency, devices.size());
    if (workers <= 1) {
      work(devices);
    } else {
      std::vector<std::thread> threads;
      for (std::size_t i = 0; i < workers; ++i) threads.emplace_back([&] { work(devices); });
      for (std::thread& t : threads) t.join();
    }
    ::close(dir_);
    return outcome_;
  }

 private:
  // Reads every waiting file and groups the names by device, each device's files in name order
  // and the devices in the order of their first file. Files that cannot be read stay; entries
  // that are no callback file are set aside; records that cannot be parsed are rejected;
  // records without device or data are dropped.
  std::vector<DeviceFiles> read(std::vector<std::string>& names) {
    std::vector<DeviceFiles> devices;
    std::map<std::string, std::size_t> index;
    for (std::string& name : names) {
      if (!endsWithJson(name)) continue;
      std::optional<CachedFile> file = load(std::move(name));
      if (!file) continue;
      const SigfoxMessage& m = file->message;
      if (m.Device.ID.empty() || m.Data.empty()) {
        logProcessing(*file);
        lookupLog.error("Ignoring empty message");
        remove(*file, &ScanOutcome::dropped);
        continue;
      }
      const auto [at, added] = index.try_emplace(m.Device.ID, devices.size());
      if (added) devices.push_back({m.Device.ID, {}});
      devices[at->second].files.push_back(std::move(file->name));
    }
    return devices;
  }

  // The file's record; nothing when there is none to replay now, the file then dealt with.
  std::optional<CachedFile> load(std::string name) {
    CachedFile file{std::move(name), "", {}};
    file.path = directory_ + "/" + file.name;
    if (undeletable_.contains(file.path)) return std::nullopt;
    using Kind = CacheFileProblem::Kind;
    const auto content = readCacheFileSafely(dir_, file.name, kLargestCacheFile);
    if (!content) {
      const CacheFileProblem& problem = content.error();
      switch (problem.kind) {
        case Kind::Gone:
          break;
        case Kind::Unreadable:
          sigfoxLog.error("Could not open cached Sigfox file [{}]\n. {}", file.path, problem.text);
          count(&ScanOutcome::kept);
          break;
        case Kind::NotAFile:
          setAside(file, problem.text + ", no callback file");
          break;
        case Kind::TooLarge:
          setAside(file, fmt::format("{}, more than a callback's record can hold ({} bytes)",
                                     problem.text, kLargestCacheFile));
          break;
      }
      return std::nullopt;
    }
    if (const auto read = readCacheFile(*content, file.message); !read) {
      reject(file, "", read.error());
      return std::nullopt;
    }
    return file;
  }

  // The file at its turn, read again; nothing when it is no longer this device's.
  std::optional<CachedFile> loadTurn(const DeviceFiles& device, std::size_t i) {
    std::optional<CachedFile> file = load(device.files[i]);
    if (file && (file->message.Device.ID != device.device || file->message.Data.empty())) {
      // Rewritten since the listing: the next scan takes it as it is then.
      count(&ScanOutcome::kept);
      return std::nullopt;
    }
    return file;
  }

  // Takes devices one at a time until none is left or the platform cannot take data.
  void work(const std::vector<DeviceFiles>& devices) {
    for (;;) {
      const std::size_t i = next_++;
      if (i >= devices.size() || stopping_ || stopRequested()) return;
      replay(devices[i]);
    }
  }

  void replay(const DeviceFiles& device) {
    // The first file that still reads as this device's.
    std::size_t first = 0;
    std::optional<CachedFile> file;
    while (first < device.files.size() && !(file = loadTurn(device, first))) ++first;
    if (!file) return;
    logProcessing(*file);
    const http::Result answer =
        platform_.read(fmt::format("/orvoservice/iot/device?euid={}&offset={}&limit={}",
                                   escapeQueryValue(device.device), 0, 1),
                       "device-lookup");
    if (platformUnavailable(answer)) {
      if (!answer) lookupLog.error("Could not request devices from Orvo. [{}]", answer.error());
      unavailable(answer ? "lookup answered " + answer.response().status
                         : "no answer to the lookup");
      count(&ScanOutcome::kept, device.files.size() - first);
      return;
    }
    // A failure to read the list itself leaves the entries that were read; but a list that
    // could not be read at all is no word that the device does not exist, and its files stay.
    const auto page = readDevicePage(answer, lookupLog);
    if (page && page->devices.empty() && !page->ok()) {
      lookupLog.error("Could not parse Orvo body. [{}]", page->error);
    }
    if (!page || (page->devices.empty() && !page->ok())) {
      count(&ScanOutcome::kept, device.files.size() - first);
      return;
    }
    if (page->devices.empty()) {
      for (std::size_t i = first; i < device.files.size(); ++i) {
        if (i > first && !(file = loadTurn(device, i))) continue;
        if (i > first) logProcessing(*file);
        lookupLog.warn("Data callback received on a device [{}] that does NOT exist on this Orvo.",
                       device.device);
        remove(*file, &ScanOutcome::dropped);
      }
      return;
    }
    for (std::size_t i = first; i < device.files.size(); ++i) {
      // Later files of this device wait too, so that none overtakes another; at a stop the file
      // in hand is finished and the rest wait for the next run.
      if (stopping_ || stopRequested()) {
        count(&ScanOutcome::kept, device.files.size() - i);
        return;
      }
      if (i > first && !(file = loadTurn(device, i))) continue;
      if (i > first) logProcessing(*file);
      heartbeat(Loop::CacheMonitor);
      const UploadOutcome outcome =
          processSigfoxData(file->message, platform_, decoding_, UploadMode::Replay);
      switch (outcome.kind) {
        case UploadOutcome::Kind::Delivered:
          remove(*file, &ScanOutcome::delivered);
          break;
        case UploadOutcome::Kind::NotTaken:
          sigfoxLog.warn("The platform did not take the frames of [{}] for device [{}]. [{}]",
                         file->path, device.device, outcome.detail);
          unavailable("upload answered " + outcome.detail);
          count(&ScanOutcome::kept, device.files.size() - i);
          return;
        case UploadOutcome::Kind::Undeliverable:
          reject(*file, device.device, outcome.detail);
          break;
      }
    }
  }

  void logProcessing(const CachedFile& file) const {
    sigfoxLog.info("Process Sigfox callback data for [{}] received on [{}] value: [{}].",
                   file.message.Device.ID, epochMilliseconds(file.message.Time), file.message.Data);
  }

  void remove(const CachedFile& file, std::size_t ScanOutcome::*counter) {
    if (::unlink(file.path.c_str()) != 0) {
      sigfoxLog.error("Could not delete cached Sigfox file [{}]\n. {}", file.path,
                      std::strerror(errno));
      undeletable_.add(file.path);
    }
    count(counter);
  }

  // Moves a file that can never be delivered to rejected/, where an operator can look at it
  // and move it back once the reason is gone. A device of "" means the record did not parse.
  void reject(const CachedFile& file, const std::string& device, const std::string& reason) {
    const std::string folder = directory_ + "/" + kRejectedFolder;
    if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) {
      sigfoxLog.error("Could not create [{}] for cached Sigfox file [{}]. {}", folder, file.path,
                      std::strerror(errno));
      undeletable_.add(file.path);
      count(&ScanOutcome::kept);
      return;
    }
    const auto moved = moveWithoutReplacing(file.path, folder, file.name);
    if (!moved) {
      sigfoxLog.error("Could not move cached Sigfox file [{}] to [{}]. {}", file.path, folder,
                      std::strerror(errno));
      undeletable_.add(file.path);
      count(&ScanOutcome::kept);
      return;
    }
    if (device.empty()) {
      sigfoxLog.error("Could not parse JSON data out of [{}]. Moved it to [{}]. {}", file.path,
                      *moved, reason);
    } else {
      sigfoxLog.error(
          "Cached Sigfox file [{}] of device [{}] can never be delivered; moved it to "
          "[{}]. [{}]",
          file.path, device, *moved, reason);
    }
    count(&ScanOutcome::rejected);
  }

  // An entry that is no file of the writer's is never read: it is moved to rejected/ as it is
  // (a link stays a link), or, when it cannot be moved, left alone while the service runs. One
  // record either way.
  void setAside(const CachedFile& file, const std::string& what) {
    const std::string folder = directory_ + "/" + kRejectedFolder;
    std::optional<std::string> moved;
    if (::mkdir(folder.c_str(), 0750) == 0 || errno == EEXIST) {
      moved = moveWithoutReplacing(file.path, folder, file.name);
    }
    if (!moved) {
      sigfoxLog.error(
          "Cached Sigfox file [{}] is {}; it could not be moved to [{}] and is left alone while "
          "the service runs. {}",
          file.path, what, folder, std::strerror(errno));
      undeletable_.add(file.path);
      count(&ScanOutcome::kept);
      return;
    }
    sigfoxLog.error("Cached Sigfox file [{}] is {}; moved it unread to [{}].", file.path, what,
                    *moved);
    count(&ScanOutcome::rejected);
  }

  void unavailable(std::string reason) {
    std::lock_guard lock(mutex_);
    if (!outcome_.platformUnavailable) outcome_.reason = std::move(reason);
    outcome_.platformUnavailable = true;
    stopping_ = true;
  }

  void count(std::size_t ScanOutcome::*counter, std::size_t n = 1) {
    std::lock_guard lock(mutex_);
    outcome_.*counter += n;
  }

  std::string directory_;
  OrvoPlatform& platform_;
  const DecodingSettings& decoding_;
  UndeletableFiles& undeletable_;
  int dir_ = -1;  // the directory during the scan
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  ScanOutcome outcome_;
};

}  // namespace

CacheReplay::CacheReplay(ReplaySettings settings, OrvoPlatform& platform,
                         const DecodingSettings& decoding)
    : settings_(std::move(settings)),
      platform_(platform),
      decoding_(decoding),
      undeletable_(std::make_unique<UndeletableFiles>()) {}

CacheReplay::~CacheReplay() = default;

ScanOutcome CacheReplay::scan() {
  const ScanOutcome outcome =
      Scan(settings_.directory, platform_, decoding_, *undeletable_).run(settings_.concurrency);
  metrics::replayed("delivered", outcome.delivered);
  metrics::replayed("dropped", outcome.dropped);
  metrics::replayed("rejected", outcome.rejected);
  metrics::replayed("kept", outcome.kept);
  return outcome;
}

}  // namespace orvo
