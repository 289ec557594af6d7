#include "sigfox/replay.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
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
#include "sigfox/rejectedRecord.h"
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

// The devices whose requests failed, by device: those paused on their own while others' went
// through, and those that failed when the platform failed for every device (so that the probe
// after the pause tries another device first).
struct DevicePauses {
  struct State {
    int failures = 0;              // consecutive failures charged to the device itself
    Clock::Steady resumeAt{};      // it is not tried before
    std::uint64_t lastFailed = 0;  // the scan of its last failure, charged or not
  };
  std::map<std::string, State> devices;
};

namespace {

// How one device's turn in a scan ended.
struct DeviceResult {
  enum class Kind {
    Through,      // its lookup and uploads were answered (taken, refused, or the device unknown)
    Failed,       // a lookup or upload not taken now, or a lookup whose answer could not be read
    Misdirected,  // an answer saying the service is pointed or logged in wrongly
    Interrupted,  // a stop, or the scan stopping for the platform, before its last file
  };
  Kind kind = Kind::Through;
  std::string reason;
  std::string retryAfter;  // as the platform sent it
};

std::chrono::seconds capped(std::optional<std::chrono::seconds> wait) {
  return std::min(wait.value_or(std::chrono::seconds(0)), kLongestBackOff);
}

class Scan {
 public:
  Scan(std::string directory, OrvoPlatform& platform, const DecodingSettings& decoding,
       UndeletableFiles& undeletable, DevicePauses& pauses, Clock& clock, std::uint64_t number,
       bool probe)
      : directory_(std::move(directory)),
        platform_(platform),
        decoding_(decoding),
        undeletable_(undeletable),
        pauses_(pauses),
        clock_(clock),
        number_(number),
        probe_(probe),
        gateOpen_(!probe) {}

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
    devices_ = read(names);
    arrange();
    // A failure or two says nothing of the platform; as many as are in flight at once do.
    inARowLimit_ = std::max<std::size_t>(concurrency, 2);
    const std::size_t workers = std::min(concurrency, order_.size());
    if (workers <= 1) {
      work();
    } else {
      std::vector<std::thread> threads;
      // The workers' requests count as the cache monitor's, for the watchdog.
      for (std::size_t i = 0; i < workers; ++i) {
        threads.emplace_back([&, loop = currentLoop()] {
          const LoopThread inLoop(loop);
          work();
        });
      }
      for (std::thread& t : threads) t.join();
    }
    finish();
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
      // Reading a long backlog is progress too, for the watchdog.
      heartbeat(Loop::CacheMonitor);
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

  // The devices to try, skipping those paused on their own. After a pause of the whole replay
  // the device that failed longest ago (or never) goes first, alone, as the probe: so a device
  // that always fails cannot hold the replay by being the oldest.
  void arrange() {
    const Clock::Steady now = clock_.steady();
    std::set<std::string> present;
    for (const DeviceFiles& device : devices_) present.insert(device.device);
    std::erase_if(pauses_.devices, [&](const auto& entry) { return !present.count(entry.first); });
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      const auto paused = pauses_.devices.find(devices_[i].device);
      if (paused != pauses_.devices.end() && paused->second.resumeAt > now) {
        count(&ScanOutcome::kept, devices_[i].files.size());
      } else {
        order_.push_back(i);
      }
    }
    if (!probe_) return;
    const auto lastFailed = [&](std::size_t i) {
      const auto found = pauses_.devices.find(devices_[i].device);
      return found == pauses_.devices.end() ? 0 : found->second.lastFailed;
    };
    std::stable_sort(order_.begin(), order_.end(),
                     [&](std::size_t a, std::size_t b) { return lastFailed(a) < lastFailed(b); });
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

  // Takes devices one at a time until none is left or the scan stops; after the probe's first
  // request the platform took, the others follow.
  void work() {
    for (;;) {
      const std::size_t n = next_++;
      if (n >= order_.size()) return;
      const DeviceFiles& device = devices_[order_[n]];
      const bool probe = probe_ && n == 0;
      if ((!probe && !waitForGate()) || stopping_ || stopRequested()) {
        count(&ScanOutcome::kept, device.files.size());
        continue;
      }
      settle(device.device, replay(device, probe), probe);
    }
  }

  DeviceResult replay(const DeviceFiles& device, bool probe) {
    using Kind = DeviceResult::Kind;
    // The first file that still reads as this device's.
    std::size_t first = 0;
    std::optional<CachedFile> file;
    while (first < device.files.size() && !(file = loadTurn(device, first))) ++first;
    if (!file) return {};
    logProcessing(*file);
    const http::Result answer = platform_.lookUpDevice(device.device);
    const PlatformVerdict verdict = judgePlatformAnswer(answer);
    switch (verdict.kind) {
      case PlatformVerdict::Kind::Taken:
        break;
      case PlatformVerdict::Kind::NotNow:
        if (!answer) lookupLog.error("Could not request devices from Orvo. [{}]", answer.error());
        count(&ScanOutcome::kept, device.files.size() - first);
        return {Kind::Failed,
                answer ? "lookup answered " + verdict.detail : "no answer to the lookup",
                verdict.retryAfter};
      case PlatformVerdict::Kind::Misdirected:
        count(&ScanOutcome::kept, device.files.size() - first);
        return {Kind::Misdirected, "lookup answered " + verdict.detail, {}};
      case PlatformVerdict::Kind::Refused:
        for (std::size_t i = first; i < device.files.size(); ++i) {
          if (i > first && !(file = loadTurn(device, i))) continue;
          reject(*file, device.device, "the platform refused the lookup: " + verdict.detail);
        }
        return {};
    }
    // A failure to read the list itself leaves the entries that were read; but a list that
    // could not be read at all is no word that the device does not exist, and its files stay.
    const auto page = readDevicePage(answer, lookupLog);
    if (page && page->devices.empty() && !page->ok()) {
      lookupLog.error("Could not parse Orvo body. [{}]", page->error);
    }
    if (!page || (page->devices.empty() && !page->ok())) {
      count(&ScanOutcome::kept, device.files.size() - first);
      return {Kind::Failed, "the answer to the lookup could not be read", {}};
    }
    if (page->devices.empty()) {
      for (std::size_t i = first; i < device.files.size(); ++i) {
        if (i > first && !(file = loadTurn(device, i))) continue;
        if (i > first) logProcessing(*file);
        lookupLog.warn("Data callback received on a device [{}] that does NOT exist on this Orvo.",
                       device.device);
        remove(*file, &ScanOutcome::dropped);
      }
      return {};
    }
    for (std::size_t i = first; i < device.files.size(); ++i) {
      // Later files of this device wait too, so that none overtakes another; at a stop the file
      // in hand is finished and the rest wait for the next run.
      if (stopping_ || stopRequested()) {
        count(&ScanOutcome::kept, device.files.size() - i);
        return {Kind::Interrupted, {}, {}};
      }
      if (i > first && !(file = loadTurn(device, i))) continue;
      if (i > first) logProcessing(*file);
      heartbeat(Loop::CacheMonitor);
      const UploadOutcome outcome =
          processSigfoxData(file->message, platform_, decoding_, UploadMode::Replay);
      switch (outcome.kind) {
        case UploadOutcome::Kind::Delivered:
          remove(*file, &ScanOutcome::delivered);
          if (probe) openGate();
          break;
        case UploadOutcome::Kind::NotTaken:
        case UploadOutcome::Kind::Misdirected:
          sigfoxLog.warn("The platform did not take the frames of [{}] for device [{}]. [{}]",
                         file->path, device.device, outcome.detail);
          count(&ScanOutcome::kept, device.files.size() - i);
          return {outcome.kind == UploadOutcome::Kind::NotTaken ? Kind::Failed : Kind::Misdirected,
                  "upload answered " + outcome.detail, outcome.retryAfter};
        case UploadOutcome::Kind::Refused:
          reject(*file, device.device,
                 "the platform refused it: upload answered " + outcome.detail);
          if (probe) openGate();
          break;
        case UploadOutcome::Kind::Undeliverable:
          reject(*file, device.device, outcome.detail);
          break;
      }
    }
    return {};
  }

  // What a device's turn says of the device and of the platform. A failure of a device paused
  // on its own before says nothing of the platform: the device is paused again at once. Other
  // failures wait for the next device that goes through, which charges them to their devices;
  // when as many fail in a row as are in flight at once, or the probe fails, the platform is
  // failing for every device.
  void settle(const std::string& device, DeviceResult result, bool probe) {
    std::lock_guard lock(mutex_);
    switch (result.kind) {
      case DeviceResult::Kind::Through:
        ++through_;
        inARow_ = 0;
        pauses_.devices.erase(device);
        for (Failure& failure : pending_) charge(failure);
        pending_.clear();
        break;
      case DeviceResult::Kind::Interrupted:
        break;
      case DeviceResult::Kind::Misdirected:
        pauses_.devices[device].lastFailed = number_;
        stopForThePlatform(result, true);
        break;
      case DeviceResult::Kind::Failed: {
        DevicePauses::State& state = pauses_.devices[device];
        if (probe) {
          state.lastFailed = number_;
          stopForThePlatform(result, false);
        } else if (state.failures > 0) {
          charge({device, std::move(result)});
        } else {
          pending_.push_back({device, std::move(result)});
          if (++inARow_ >= inARowLimit_) stopForThePlatform(pending_.front().result, false);
        }
        break;
      }
    }
    gateOpen_ = true;
    gate_.notify_all();
  }

  // After every device's turn: the failures not yet charged are the platform's when nothing
  // went through, else their devices'.
  void finish() {
    if (!pending_.empty()) {
      if (outcome_.platformUnavailable || through_ == 0) {
        if (!outcome_.platformUnavailable) stopForThePlatform(pending_.front().result, false);
        for (const Failure& failure : pending_)
          pauses_.devices[failure.device].lastFailed = number_;
      } else {
        for (Failure& failure : pending_) charge(failure);
      }
      pending_.clear();
    }
    const Clock::Steady now = clock_.steady();
    for (const auto& [device, state] : pauses_.devices) {
      if (state.resumeAt > now &&
          (!outcome_.nextDeviceDue || state.resumeAt < *outcome_.nextDeviceDue)) {
        outcome_.nextDeviceDue = state.resumeAt;
      }
    }
  }

  struct Failure {
    std::string device;
    DeviceResult result;
  };

  // The device paused on its own: 1 s, doubling with each failure in a row up to 5 minutes, or
  // longer when the platform asked for it.
  void charge(const Failure& failure) {
    DevicePauses::State& state = pauses_.devices[failure.device];
    ++state.failures;
    state.lastFailed = number_;
    const int doublings = std::min(state.failures - 1, 16);
    std::chrono::seconds pause = std::min(kFirstBackOff * (1 << doublings), kLongestBackOff);
    pause =
        std::max(pause, capped(http::parseRetryAfter(failure.result.retryAfter, clock_.wall())));
    state.resumeAt = clock_.steady() + pause;
    sigfoxLog.warn(
        "Replay of device [{}] paused for [{}s]: the platform could not take its data. [{}]",
        failure.device, pause.count(), failure.result.reason);
  }

  // Under mutex_. An answer that says the service is pointed or logged in wrongly outweighs one
  // that is only not now.
  void stopForThePlatform(const DeviceResult& result, bool misdirected) {
    if (!outcome_.platformUnavailable || (misdirected && !outcome_.misdirected)) {
      outcome_.reason = result.reason;
      outcome_.misdirected = misdirected;
      const auto wait = http::parseRetryAfter(result.retryAfter, clock_.wall());
      outcome_.retryAfter = wait ? std::optional(capped(wait)) : std::nullopt;
    }
    outcome_.platformUnavailable = true;
    stopping_ = true;
  }

  bool waitForGate() {
    std::unique_lock lock(mutex_);
    gate_.wait(lock, [&] { return gateOpen_ || stopping_ || stopRequested(); });
    return !stopping_;
  }

  void openGate() {
    std::lock_guard lock(mutex_);
    gateOpen_ = true;
    gate_.notify_all();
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
    noteRejection(*moved, reason);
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
    noteRejection(*moved, what);
    count(&ScanOutcome::rejected);
  }

  // The reason travels with the file, for operators (orvo-zade-cache list and show).
  void noteRejection(const std::string& moved, const std::string& reason) {
    if (auto noted = recordRejection(moved, describeRejection(clock_.wall(), reason)); !noted) {
      sigfoxLog.warn("Could not record why [{}] was rejected. {}", moved, noted.error());
    }
  }

  void count(std::size_t ScanOutcome::*counter, std::size_t n = 1) {
    std::lock_guard lock(mutex_);
    outcome_.*counter += n;
  }

  std::string directory_;
  OrvoPlatform& platform_;
  const DecodingSettings& decoding_;
  UndeletableFiles& undeletable_;
  DevicePauses& pauses_;
  Clock& clock_;
  const std::uint64_t number_;  // of this scan, from 1
  const bool probe_;
  std::vector<DeviceFiles> devices_;
  std::vector<std::size_t> order_;  // of devices_ to try
  int dir_ = -1;                    // the directory during the scan
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable gate_;
  bool gateOpen_;  // the others may follow the probe
  std::size_t inARowLimit_ = 2;
  std::size_t inARow_ = 0;        // devices failed since the last one went through
  std::size_t through_ = 0;       // devices that went through
  std::vector<Failure> pending_;  // failures not yet charged
  ScanOutcome outcome_;
};

}  // namespace

CacheReplay::CacheReplay(ReplaySettings settings, OrvoPlatform& platform,
                         const DecodingSettings& decoding, Clock& clock)
    : settings_(std::move(settings)),
      platform_(platform),
      decoding_(decoding),
      clock_(clock),
      undeletable_(std::make_unique<UndeletableFiles>()),
      pauses_(std::make_unique<DevicePauses>()) {}

CacheReplay::~CacheReplay() = default;

ScanOutcome CacheReplay::scan() {
  const ScanOutcome outcome = Scan(settings_.directory, platform_, decoding_, *undeletable_,
                                   *pauses_, clock_, ++scans_, probe_)
                                  .run(settings_.concurrency);
  probe_ = outcome.platformUnavailable;
  metrics::replayed("delivered", outcome.delivered);
  metrics::replayed("dropped", outcome.dropped);
  metrics::replayed("rejected", outcome.rejected);
  metrics::replayed("kept", outcome.kept);
  return outcome;
}

}  // namespace orvo
