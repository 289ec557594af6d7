#include "sigfox/deliveryRoad.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <coroutine>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "cache/cacheDirectory.h"
#include "cache/callbackCache.h"
#include "core/heartbeat.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "core/stopping.h"
#include "platform/devicePage.h"
#include "platform/orvo.h"
#include "sigfox/callbackServer.h"
#include "sigfox/processSigfoxData.h"

namespace orvo {
namespace {

const Log sigfoxLog("sigfox");
const Log lookupLog("sigfox-orvo");

// A turn of a device runs as a coroutine on the engine's thread: it suspends at each request and
// the request's answer resumes it. Nothing awaits the turn itself.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

// The answer to a request that `send(done)` starts.
template <class Send>
struct Answer {
  Send send;
  http::Result result = http::Result::failure("");
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> turn) {
    send([this, turn](http::Result r) {
      result = std::move(r);
      turn.resume();
    });
  }
  http::Result await_resume() { return std::move(result); }
};
template <class Send>
Answer(Send) -> Answer<Send>;

// How one device's turn ended.
struct TurnResult {
  enum class Kind {
    Through,      // its lookup and uploads were answered (taken, refused, or the device unknown)
    Failed,       // a lookup or upload not taken now, or a lookup whose answer could not be read
    Overloaded,   // the platform said it has too many requests (429): no fault of the device
    Misdirected,  // an answer saying the service is pointed or logged in wrongly
    Interrupted,  // a stop, or a pause of the road, before its last file
  };
  Kind kind = Kind::Through;
  std::string reason;
  std::string retryAfter;  // as the platform sent it
};

// A 429 says the platform takes fewer requests at once than were in flight: the limit shrinks and
// the device goes again, uncharged. Any other answer not taken now (a 503 included, as an outage
// behind a proxy looks) counts against the device or the platform as before.
bool overloaded(const http::Result& answer) { return answer && answer.response().code == 429; }

std::chrono::seconds capped(std::optional<std::chrono::seconds> wait) {
  return std::min(wait.value_or(std::chrono::seconds(0)), kLongestBackOff);
}

}  // namespace

class DeliveryRoad::Impl {
 public:
  Impl(std::string directory, FileSystem& fs, OrvoPlatform& platform, http::Engine& engine,
       ConcurrencyLimit& limit, const DecodingSettings& decoding, Clock& clock)
      : directory_(std::move(directory), fs, clock),
        platform_(platform),
        engine_(engine),
        limit_(limit),
        decoding_(decoding),
        clock_(clock),
        ticker_(clock.steady(), kCacheScanPeriod) {}

  ~Impl() { stop(); }

  void start(bool ticking) {
    engine_.post([this] {
      readDirectory();
      schedule();
    });
    if (ticking) engine_.post([this] { tickId_ = engine_.addTick([this] { tick(); }); });
  }

  bool offer(StoredCallback callback) {
    std::lock_guard lock(inboxMutex_);
    if (stopped_) return true;
    inbox_.push_back(std::move(callback));
    if (inboxPosted_) return false;
    inboxPosted_ = true;
    engine_.post([this] { takeInbox(); });
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(inboxMutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    engine_.post([this] {
      stopping_ = true;
      if (tickId_) engine_.removeTick(*tickId_);
      tickId_.reset();
      notifyIdle();
    });
    std::unique_lock lock(idleMutex_);
    idle_.wait(lock, [&] { return stoppedTurns_; });
  }

  // Idle counts only once seen after this call's marker ran on the engine's thread, after
  // whatever was posted before it: a notice from an earlier state must not end the wait.
  DeliveryTally waitUntilIdle() {
    std::unique_lock lock(idleMutex_);
    const std::uint64_t asked = ++idleAsked_;
    engine_.post([this, asked] {
      {
        std::lock_guard marked(idleMutex_);
        idleMarker_ = asked;
      }
      notifyIdle();
    });
    idle_.wait(lock, [&] { return idleSeenFor_ >= asked; });
    return tallyCopy_;
  }

  bool paused() {
    std::lock_guard lock(idleMutex_);
    return pausedCopy_;
  }

  void rescan() {
    engine_.post([this] {
      if (!roadPaused_) readDirectory();
      tick();
    });
  }

 private:
  struct Device {
    std::set<std::string> files;  // queued, in name order
    bool inTurn = false;
    bool ready = false;            // in ready_
    bool pending = false;          // failed; not tried again until charged or the road pauses
    int failures = 0;              // consecutive failures charged to the device itself
    Clock::Steady resumeAt{};      // not tried before, when paused on its own
    std::uint64_t lastFailed = 0;  // the failure count of the road at its last failure
  };

  struct Failure {
    std::string device;
    TurnResult result;
  };

  // --- the queue ---

  void takeInbox() {
    std::vector<StoredCallback> taken;
    {
      std::lock_guard lock(inboxMutex_);
      taken.swap(inbox_);
      inboxPosted_ = false;
    }
    for (StoredCallback& callback : taken) {
      if (callback.device.empty()) {
        admit(std::move(callback.name));
      } else {
        queue(std::move(callback.name), callback.device);
      }
    }
    schedule();
  }

  void queue(std::string name, const std::string& device) {
    if (known_.count(name) > 0 || undeletable_.count(name) > 0) return;
    arrivals_.emplace_back(clock_.steady(), name);
    Device& d = devices_[device];
    d.files.insert(name);
    known_.emplace(std::move(name), device);
    makeReady(device, d);
  }

  void makeReady(const std::string& device, Device& d) {
    if (d.ready || d.inTurn || d.pending || d.files.empty() || d.resumeAt > clock_.steady()) return;
    d.ready = true;
    ready_.push_back(device);
  }

  // The file is no longer the road's: delivered, dropped, rejected, or gone.
  void forget(const std::string& name) { known_.erase(name); }

  // Every ".json" entry of the directory the road does not know yet, each read to learn its
  // device: entries that are no callback file are set aside, records that cannot be parsed are
  // rejected, records without device or data are dropped, files that cannot be read stay.
  void readDirectory() {
    sigfoxLog.debug("Checking for cached messages");
    ++tally_.directoryReads;
    metrics::cacheDirectoryRead();
    auto names = directory_.readNames();
    if (!names) return;
    for (std::string& name : *names) {
      if (known_.count(name) > 0 || undeletable_.count(name) > 0) continue;
      // Reading a long backlog is progress too, for the watchdog.
      heartbeat(Loop::CacheMonitor);
      admit(std::move(name));
    }
  }

  // A file the road learns of by its name alone: read to learn its device.
  void admit(std::string name) {
    if (known_.count(name) > 0 || undeletable_.count(name) > 0) return;
    std::optional<CachedFile> file = load(std::move(name));
    if (!file) return;
    const SigfoxMessage& m = file->message;
    if (m.Device.ID.empty() || m.Data.empty()) {
      logProcessing(*file);
      lookupLog.error("Ignoring empty message");
      remove(*file, &DeliveryTally::dropped, "dropped");
      return;
    }
    queue(std::move(file->name), m.Device.ID);
  }

  // --- turns ---

  // Starts turns while the limit has room: after a pause of the road, one device alone first.
  void schedule() {
    // A turn begun now would end at once, and its device be ready again: none while stopping.
    if (interrupted()) return;
    if (probing_) {
      if (probeStarted_) return;
      // The device that failed longest ago (or never) probes: one that always fails cannot hold
      // the road by being the oldest.
      auto best = ready_.end();
      for (auto it = ready_.begin(); it != ready_.end(); ++it) {
        if (best == ready_.end() || devices_[*it].lastFailed < devices_[*best].lastFailed)
          best = it;
      }
      if (best == ready_.end()) return;
      std::string device = *best;
      ready_.erase(best);
      probeStarted_ = true;
      beginTurn(std::move(device), true);
      return;
    }
    while (!ready_.empty() && turns_ < limit_.limit() && limit_.hasRoom()) {
      std::string device = std::move(ready_.front());
      ready_.pop_front();
      beginTurn(std::move(device), false);
    }
  }

  void beginTurn(std::string device, bool probe) {
    Device& d = devices_[device];
    d.ready = false;
    d.inTurn = true;
    ++turns_;
    std::vector<std::string> files(d.files.begin(), d.files.end());
    d.files.clear();
    runTurn(std::move(device), std::move(files), probe);
  }

  // One device's turn over the files queued for it when it began: a coroutine that suspends
  // at each request; the turn ends (endTurn) on every way out.
  Detached runTurn(std::string device, std::vector<std::string> files, bool probe);

  // The files not yet dealt with stay queued for the device's next turn.
  void keep(const std::string& device, const std::vector<std::string>& files, std::size_t from) {
    Device& d = devices_[device];
    std::size_t kept = 0;
    for (std::size_t i = from; i < files.size(); ++i) {
      if (known_.count(files[i]) > 0 && d.files.insert(files[i]).second) ++kept;
    }
    metrics::replayed("kept", kept);
  }

  // The others may follow the probe: the platform took its data.
  void openProbeGate() {
    if (!probing_) return;
    probing_ = false;
    probeStarted_ = false;
    schedule();
  }

  bool interrupted() const { return stopping_ || roadPaused_ || stopRequested(); }

  void endTurn(const std::string& device, TurnResult result, bool probe) {
    Device& d = devices_[device];
    d.inTurn = false;
    --turns_;
    settle(device, std::move(result), probe);
    if (probe) {
      probing_ = false;
      probeStarted_ = false;
    }
    if (d.files.empty() && d.failures == 0 && !d.pending && !d.inTurn) {
      devices_.erase(device);
    } else if (!interrupted()) {
      // An interrupted device goes again when the pause ends (every device is made ready then).
      makeReady(device, d);
    }
    afterEvent();
  }

  // What a turn says of the device and of the platform. A failure of a device paused on its own
  // before says nothing of the platform: the device is paused again at once. Other failures wait
  // for the next device that goes through, which charges them to their devices; when as many
  // fail in a row as may be in flight at once, or the probe fails, or nothing goes through
  // before the road runs out of devices to try, the platform is failing for every device.
  void settle(const std::string& device, TurnResult result, bool probe) {
    using Kind = TurnResult::Kind;
    Device& d = devices_[device];
    switch (result.kind) {
      case Kind::Through:
        inARow_ = 0;
        backOff_ = std::chrono::seconds(0);
        d.failures = 0;
        d.resumeAt = {};
        for (const Failure& failure : pending_) charge(failure);
        pending_.clear();
        break;
      case Kind::Interrupted:
        break;
      case Kind::Misdirected:
        d.lastFailed = ++failuresSeen_;
        pauseRoad(result, true);
        break;
      case Kind::Overloaded:
      case Kind::Failed:
        if (probe) {
          d.lastFailed = ++failuresSeen_;
          pauseRoad(result, false);
        } else if (result.kind == Kind::Overloaded) {
          // The limit has shrunk and honours the wait asked for; the device goes again.
          if (++inARow_ >= std::max<std::size_t>(limit_.limit(), 2)) pauseRoad(result, false);
        } else if (d.failures > 0) {
          charge({device, std::move(result)});
        } else {
          d.pending = true;
          pending_.push_back({device, std::move(result)});
          if (++inARow_ >= std::max<std::size_t>(limit_.limit(), 2)) {
            pauseRoad(pending_.front().result, false);
          }
        }
        break;
    }
  }

  // The device paused on its own: 1 s, doubling with each failure in a row up to 5 minutes, or
  // longer when the platform asked for it.
  void charge(const Failure& failure) {
    const auto found = devices_.find(failure.device);
    if (found == devices_.end()) return;
    Device& d = found->second;
    d.pending = false;
    ++d.failures;
    d.lastFailed = ++failuresSeen_;
    const int doublings = std::min(d.failures - 1, 16);
    std::chrono::seconds pause = std::min(kFirstBackOff * (1 << doublings), kLongestBackOff);
    pause =
        std::max(pause, capped(http::parseRetryAfter(failure.result.retryAfter, clock_.wall())));
    d.resumeAt = clock_.steady() + pause;
    pausedDevices_.insert(failure.device);
    if (d.ready) {
      d.ready = false;
      std::erase(ready_, failure.device);
    }
    sigfoxLog.warn(
        "Replay of device [{}] paused for [{}s]: the platform could not take its data. [{}]",
        failure.device, pause.count(), failure.result.reason);
  }

  // The whole road pauses: 1 s, doubling with each pause in a row up to 5 minutes, or as long as
  // the platform asked, up to 5 minutes. One record per pause.
  void pauseRoad(TurnResult result, bool misdirected) {  // a copy: pending_ is cleared here
    if (roadPaused_) return;
    roadPaused_ = true;
    ++tally_.pauses;
    for (const Failure& failure : pending_) {
      const auto found = devices_.find(failure.device);
      if (found == devices_.end()) continue;
      found->second.lastFailed = ++failuresSeen_;
      found->second.pending = false;
    }
    pending_.clear();
    inARow_ = 0;
    backOff_ = backOff_.count() == 0 ? kFirstBackOff : std::min(backOff_ * 2, kLongestBackOff);
    const auto asked = http::parseRetryAfter(result.retryAfter, clock_.wall());
    const std::chrono::seconds pause = std::max(backOff_, capped(asked));
    metrics::replayPause(pause);
    resumeAt_ = clock_.steady() + pause;
    if (misdirected) {
      sigfoxLog.error(
          "Replay paused for [{}s]: the platform answered as if the service were pointed or "
          "logged in wrongly; check OrvoURL, OrvoUsername and OrvoPassword. [{}]",
          pause.count(), result.reason);
    } else {
      sigfoxLog.warn("Replay paused for [{}s]: the platform could not take data. [{}]",
                     pause.count(), result.reason);
    }
  }

  // After every event: a road with nothing in flight and nothing to try but failures not yet
  // charged has seen the platform fail for every device.
  void afterEvent() {
    if (!roadPaused_ && turns_ == 0 && !pending_.empty() && readyNow() == 0) {
      pauseRoad(pending_.front().result, false);
    }
    schedule();
    notifyIdle();
  }

  std::size_t readyNow() const { return probing_ && probeStarted_ ? 0 : ready_.size(); }

  void tick() {
    heartbeat(Loop::CacheMonitor);
    const Clock::Steady now = clock_.steady();
    limit_.tick();
    if (roadPaused_) {
      // The turns interrupted by the pause finish their file first.
      if (now >= resumeAt_ && turns_ == 0 && !stopping_) {
        roadPaused_ = false;
        probing_ = true;
        probeStarted_ = false;
        metrics::replayPause(std::chrono::seconds(0));
        limit_.restart();
        ticker_ = Ticker(now, kCacheScanPeriod);
        // The devices held by the pause may go again (the probe picks among them).
        for (auto& [device, d] : devices_) makeReady(device, d);
        readDirectory();
      }
    } else if (!stopping_) {
      ticker_.advance(now);
      if (ticker_.pending()) {
        ticker_.take();
        readDirectory();
      }
    }
    // Devices paused on their own whose pause ran out go again.
    for (auto it = pausedDevices_.begin(); it != pausedDevices_.end();) {
      const auto found = devices_.find(*it);
      if (found == devices_.end()) {
        it = pausedDevices_.erase(it);
      } else if (found->second.resumeAt <= now) {
        makeReady(found->first, found->second);
        it = pausedDevices_.erase(it);
      } else {
        ++it;
      }
    }
    metrics::devicesPaused(pausedDevices_.size());
    // The oldest file still queued: those delivered or dropped since leave the front.
    while (!arrivals_.empty() && known_.count(arrivals_.front().second) == 0) {
      arrivals_.pop_front();
    }
    const auto oldest =
        arrivals_.empty() ? Clock::Steady::duration(0) : now - arrivals_.front().first;
    metrics::deliveryQueue(known_.size(), std::chrono::floor<std::chrono::seconds>(oldest));
    schedule();
    notifyIdle();
  }

  void notifyIdle() {
    std::lock_guard lock(idleMutex_);
    tallyCopy_ = tally_;
    pausedCopy_ = roadPaused_;
    // A road held by the platform's wait is not idle: only one with nothing it may do now.
    if (turns_ == 0 && (roadPaused_ || interrupted() || ready_.empty() || limit_.heldUntil())) {
      idleSeenFor_ = idleMarker_;
    }
    if (stopping_ && turns_ == 0) stoppedTurns_ = true;
    idle_.notify_all();
  }

  // --- files ---

  // The file's record; nothing when there is none to deliver now, the file then dealt with.
  std::optional<CachedFile> load(std::string name) {
    auto file = directory_.load(name);
    if (file) return std::move(*file);
    switch (file.error()) {
      case LoadProblem::Gone:
      case LoadProblem::Unreadable:  // left for the next read of the directory
        break;
      case LoadProblem::Moved:
        ++tally_.rejected;
        metrics::replayed("rejected", 1);
        break;
      case LoadProblem::Stuck:
        undeletable_.insert(name);
        break;
    }
    forget(name);
    return std::nullopt;
  }

  // The file at its turn, read again; nothing when it is gone or no longer this device's.
  std::optional<CachedFile> loadTurn(const std::string& device, const std::string& name) {
    if (known_.count(name) == 0) return std::nullopt;
    std::optional<CachedFile> file = load(name);
    if (file && (file->message.Device.ID != device || file->message.Data.empty())) {
      // Rewritten since it was queued: the next read of the directory takes it as it is then.
      forget(name);
      return std::nullopt;
    }
    return file;
  }

  void logProcessing(const CachedFile& file) const {
    sigfoxLog.info("Process Sigfox callback data for [{}] received on [{}] value: [{}].",
                   file.message.Device.ID, epochMilliseconds(file.message.Time), file.message.Data);
  }

  void remove(const CachedFile& file, std::size_t DeliveryTally::*counter, const char* outcome) {
    if (!directory_.remove(file)) undeletable_.insert(file.name);
    forget(file.name);
    ++(tally_.*counter);
    metrics::replayed(outcome, 1);
  }

  void reject(const CachedFile& file, const std::string& device, const std::string& reason) {
    forget(file.name);
    if (!directory_.reject(file, device, reason)) {
      undeletable_.insert(file.name);
      return;
    }
    ++tally_.rejected;
    metrics::replayed("rejected", 1);
  }

  CacheDirectory directory_;
  OrvoPlatform& platform_;
  http::Engine& engine_;
  ConcurrencyLimit& limit_;
  const DecodingSettings& decoding_;
  Clock& clock_;

  // The engine's thread only.
  std::map<std::string, std::string> known_;  // every file queued or in a turn, and its device
  // When each file was queued, in that order; entries of files no longer known are skipped.
  std::deque<std::pair<Clock::Steady, std::string>> arrivals_;
  std::set<std::string> pausedDevices_;  // paused on their own, until the tick lets them go
  std::set<std::string> undeletable_;    // delivered but not removable, or not movable: left alone
  std::unordered_map<std::string, Device> devices_;
  std::deque<std::string> ready_;  // devices that may go now, in the order they became ready
  std::size_t turns_ = 0;          // in flight
  std::size_t inARow_ = 0;         // devices failed since the last one went through
  std::uint64_t failuresSeen_ = 0;
  std::vector<Failure> pending_;  // failures not yet charged
  bool roadPaused_ = false;
  Clock::Steady resumeAt_{};
  std::chrono::seconds backOff_{0};
  bool probing_ = false;
  bool probeStarted_ = false;
  bool stopping_ = false;
  std::optional<std::size_t> tickId_;
  Ticker ticker_;
  DeliveryTally tally_;

  std::mutex inboxMutex_;
  std::vector<StoredCallback> inbox_;
  bool inboxPosted_ = false;
  bool stopped_ = false;

  std::mutex idleMutex_;
  std::condition_variable idle_;
  std::uint64_t idleAsked_ = 0;    // waits asked for
  std::uint64_t idleMarker_ = 0;   // the last wait whose marker ran
  std::uint64_t idleSeenFor_ = 0;  // idle seen since that marker
  bool stoppedTurns_ = false;
  bool pausedCopy_ = false;
  DeliveryTally tallyCopy_;
};

Detached DeliveryRoad::Impl::runTurn(std::string device, std::vector<std::string> files,
                                     bool probe) {
  using Kind = TurnResult::Kind;
  TurnResult out;
  // Every way out ends the turn with `out` (destroyed before it).
  struct EndTurn {
    Impl& road;
    const std::string& device;
    TurnResult& result;
    bool probe;
    ~EndTurn() { road.endTurn(device, std::move(result), probe); }
  };
  const EndTurn end{*this, device, out, probe};
  std::size_t i = 0;
  std::optional<CachedFile> file;
  while (i < files.size() && !(file = loadTurn(device, files[i]))) ++i;
  if (!file) co_return;
  if (interrupted()) {
    keep(device, files, i);
    out = {Kind::Interrupted, {}, {}};
    co_return;
  }
  logProcessing(*file);
  // Awaiters are named locals, never temporaries: GCC 12 may destroy a temporary awaited in a
  // coroutine twice.
  Answer lookup{
      [&](AsyncTransport::Done done) { platform_.lookUpDevice(device, std::move(done)); }};
  const http::Result answer = co_await lookup;
  const PlatformVerdict verdict = judgePlatformAnswer(answer);
  switch (verdict.kind) {
    case PlatformVerdict::Kind::Taken:
      break;
    case PlatformVerdict::Kind::NotNow:
      if (!answer) lookupLog.error("Could not request devices from Orvo. [{}]", answer.error());
      keep(device, files, i);
      out = {overloaded(answer) ? Kind::Overloaded : Kind::Failed,
             answer ? "lookup answered " + verdict.detail : "no answer to the lookup",
             verdict.retryAfter};
      co_return;
    case PlatformVerdict::Kind::Misdirected:
      keep(device, files, i);
      out = {Kind::Misdirected, "lookup answered " + verdict.detail, {}};
      co_return;
    case PlatformVerdict::Kind::Refused:
      for (std::size_t k = i; k < files.size(); ++k) {
        if (k > i && !(file = loadTurn(device, files[k]))) continue;
        reject(*file, device, "the platform refused the lookup: " + verdict.detail);
      }
      co_return;
  }
  // A failure to read the list itself leaves the entries that were read; but a list that could
  // not be read at all is no word that the device does not exist, and its files stay.
  const auto page = readDevicePage(answer, lookupLog);
  if (page && page->devices.empty() && !page->ok()) {
    lookupLog.error("Could not parse Orvo body. [{}]", page->error);
  }
  if (!page || (page->devices.empty() && !page->ok())) {
    keep(device, files, i);
    out = {Kind::Failed, "the answer to the lookup could not be read", {}};
    co_return;
  }
  if (page->devices.empty()) {
    for (std::size_t k = i; k < files.size(); ++k) {
      if (k > i && !(file = loadTurn(device, files[k]))) continue;
      if (k > i) logProcessing(*file);
      lookupLog.warn("Data callback received on a device [{}] that does NOT exist on this Orvo.",
                     device);
      remove(*file, &DeliveryTally::dropped, "dropped");
    }
    co_return;
  }
  for (std::size_t k = i; k < files.size(); ++k) {
    // Later files of this device wait too, so that none overtakes another; at a stop or a pause
    // the file in hand is finished and the rest wait.
    if (k > i && interrupted()) {
      keep(device, files, k);
      out = {Kind::Interrupted, {}, {}};
      co_return;
    }
    if (k > i && !(file = loadTurn(device, files[k]))) continue;
    if (k > i) logProcessing(*file);
    auto documents = buildFrameDocuments(file->message, decoding_);
    if (!documents) {
      reject(*file, device, "the payload is not hexadecimal: " + documents.error());
      continue;
    }
    UploadTally tally(UploadMode::Replay);
    for (const FrameDocument& document : *documents) {
      bool goOn = true;
      if (document.text) {
        Answer upload{[&](AsyncTransport::Done done) {
          platform_.uploadFrame(*document.text, std::move(done));
        }};
        const http::Result uploaded = co_await upload;
        if (overloaded(uploaded)) {
          // Too many requests: the file goes again, whole, when the platform can take it.
          const PlatformVerdict busy = judgePlatformAnswer(uploaded);
          sigfoxLog.warn("The platform did not take the frames of [{}] for device [{}]. [{}]",
                         file->path, device, busy.detail);
          keep(device, files, k);
          out = {Kind::Overloaded, "upload answered " + busy.detail, busy.retryAfter};
          co_return;
        }
        goOn = tally.answered(uploaded);
      } else {
        goOn = tally.unserialisable(document.error);
      }
      if (!goOn) break;
    }
    const UploadOutcome& outcome = tally.outcome();
    switch (outcome.kind) {
      case UploadOutcome::Kind::Delivered:
        remove(*file, &DeliveryTally::delivered, "delivered");
        if (probe) openProbeGate();
        break;
      case UploadOutcome::Kind::NotTaken:
      case UploadOutcome::Kind::Misdirected:
        sigfoxLog.warn("The platform did not take the frames of [{}] for device [{}]. [{}]",
                       file->path, device, outcome.detail);
        keep(device, files, k);
        out = {outcome.kind == UploadOutcome::Kind::NotTaken ? Kind::Failed : Kind::Misdirected,
               "upload answered " + outcome.detail, outcome.retryAfter};
        co_return;
      case UploadOutcome::Kind::Refused:
        reject(*file, device, "the platform refused it: upload answered " + outcome.detail);
        if (probe) openProbeGate();
        break;
      case UploadOutcome::Kind::Undeliverable:
        reject(*file, device, outcome.detail);
        break;
    }
  }
}

DeliveryRoad::DeliveryRoad(std::string directory, FileSystem& fs, OrvoPlatform& platform,
                           http::Engine& engine, ConcurrencyLimit& limit,
                           const DecodingSettings& decoding, Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(directory), fs, platform, engine, limit, decoding,
                                   clock)) {}

DeliveryRoad::~DeliveryRoad() = default;

void DeliveryRoad::start(bool ticking) { impl_->start(ticking); }
void DeliveryRoad::rescan() { impl_->rescan(); }
bool DeliveryRoad::offer(StoredCallback callback) { return impl_->offer(std::move(callback)); }
void DeliveryRoad::stop() { impl_->stop(); }
DeliveryTally DeliveryRoad::waitUntilIdle() { return impl_->waitUntilIdle(); }
bool DeliveryRoad::paused() { return impl_->paused(); }

}  // namespace orvo
