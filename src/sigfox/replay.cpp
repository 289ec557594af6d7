#include "sigfox/replay.h"

#include <dirent.h>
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
#include "sigfox/processSigfoxData.h"
#include "support/file.h"
#include "support/url.h"

namespace orvo {
namespace {

const Log sigfoxLog("sigfox");
const Log lookupLog("sigfox-orvo");

bool endsWithJson(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, ".json") == 0;
}

// The regular files of the directory, or the reason it cannot be listed.
std::optional<std::string> listFiles(const std::string& directory, std::vector<std::string>& out) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return fmt::format("open {}: {}", directory, std::strerror(errno));
  const int fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(fd, entry->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode)) continue;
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

struct DeviceFiles {
  std::string device;
  std::vector<CachedFile> files;  // in name order
};

}  // namespace

// The files of this process's delivered callbacks that could not be removed: not posted again
// while it runs.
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
    const std::vector<DeviceFiles> devices = read(names);
    const std::size_t workers = std::min(concurrency, devices.size());
    if (workers <= 1) {
      work(devices);
    } else {
      std::vector<std::thread> threads;
      for (std::size_t i = 0; i < workers; ++i) threads.emplace_back([&] { work(devices); });
      for (std::thread& t : threads) t.join();
    }
    return outcome_;
  }

 private:
  // Reads every waiting file and groups the records by device, each device's files in name
  // order and the devices in the order of their first file. Files that cannot be read stay;
  // records that cannot be parsed are rejected; records without device or data are dropped.
  std::vector<DeviceFiles> read(const std::vector<std::string>& names) {
    std::vector<DeviceFiles> devices;
    std::map<std::string, std::size_t> index;
    for (const std::string& name : names) {
      if (!endsWithJson(name)) continue;
      CachedFile file{name, directory_ + "/" + name, {}};
      if (undeletable_.contains(file.path)) continue;
      const FileRead content = readWholeFile(file.path);
      if (!content.content) {
        sigfoxLog.error("Could not open cached Sigfox file [{}]\n. {}", file.path, content.error);
        count(&ScanOutcome::kept);
        continue;
      }
      if (const auto read = readCacheFile(*content.content, file.message); !read) {
        reject(file, "", read.error());
        continue;
      }
      const SigfoxMessage& m = file.message;
      if (m.Device.ID.empty() || m.Data.empty()) {
        logProcessing(file);
        lookupLog.error("Ignoring empty message");
        remove(file, &ScanOutcome::dropped);
        continue;
      }
      const auto [at, added] = index.try_emplace(m.Device.ID, devices.size());
      if (added) devices.push_back({m.Device.ID, {}});
      devices[at->second].files.push_back(std::move(file));
    }
    return devices;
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
    logProcessing(device.files.front());
    const http::Result answer =
        platform_.read(fmt::format("/orvoservice/iot/device?euid={}&offset={}&limit={}",
                                   escapeQueryValue(device.device), 0, 1),
                       "device-lookup");
    if (platformUnavailable(answer)) {
      if (!answer) lookupLog.error("Could not request devices from Orvo. [{}]", answer.error());
      unavailable(answer ? "lookup answered " + answer.response().status
                         : "no answer to the lookup");
      count(&ScanOutcome::kept, device.files.size());
      return;
    }
    // A failure to read the list itself leaves the entries that were read; but a list that
    // could not be read at all is no word that the device does not exist, and its files stay.
    const auto page = readDevicePage(answer, lookupLog);
    if (page && page->devices.empty() && !page->ok()) {
      lookupLog.error("Could not parse Orvo body. [{}]", page->error);
    }
    if (!page || (page->devices.empty() && !page->ok())) {
      count(&ScanOutcome::kept, device.files.size());
      return;
    }
    if (page->devices.empty()) {
      for (std::size_t i = 0; i < device.files.size(); ++i) {
        if (i > 0) logProcessing(device.files[i]);
        lookupLog.warn("Data callback received on a device [{}] that does NOT exist on this Orvo.",
                       device.device);
        remove(device.files[i], &ScanOutcome::dropped);
      }
      return;
    }
    for (std::size_t i = 0; i < device.files.size(); ++i) {
      const CachedFile& file = device.files[i];
      // Later files of this device wait too, so that none overtakes another; at a stop the file
      // in hand is finished and the rest wait for the next run.
      if (stopping_ || stopRequested()) {
        count(&ScanOutcome::kept, device.files.size() - i);
        return;
      }
      if (i > 0) logProcessing(file);
      heartbeat(Loop::CacheMonitor);
      const UploadOutcome outcome =
          processSigfoxData(file.message, platform_, decoding_, UploadMode::Replay);
      switch (outcome.kind) {
        case UploadOutcome::Kind::Delivered:
          remove(file, &ScanOutcome::delivered);
          break;
        case UploadOutcome::Kind::NotTaken:
          sigfoxLog.warn("The platform did not take the frames of [{}] for device [{}]. [{}]",
                         file.path, device.device, outcome.detail);
          unavailable("upload answered " + outcome.detail);
          count(&ScanOutcome::kept, device.files.size() - i);
          return;
        case UploadOutcome::Kind::Undeliverable:
          reject(file, device.device, outcome.detail);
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
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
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
