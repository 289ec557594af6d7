#include "delivery/deliveryRoad.h"

#include "core/heartbeat.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "delivery/deliveryRoadImpl.h"

namespace orvo {
namespace {

const Log sigfoxLog("sigfox");
const Log lookupLog("sigfox-orvo");

}  // namespace

void DeliveryRoadImpl::makeTimers() {
  readTimer_.emplace(engine_, [this] { readTimerFired(); });
  pauseTimer_.emplace(engine_, [this] { resumeRoadIfDue(); });
  resumeTimer_.emplace(engine_, [this] { resumeDevices(); });
}

void DeliveryRoadImpl::start() {
  engine_.post([this] {
    readDirectory();
    if (readTimer_) readTimer_->enableIn(kCacheScanPeriod);
    handBack();
  });
}

bool DeliveryRoadImpl::offer(StoredCallback callback) {
  std::lock_guard lock(inboxMutex_);
  if (stopped_) return true;
  inbox_.push_back(std::move(callback));
  if (inboxPosted_) return false;
  inboxPosted_ = true;
  engine_.post([this] { takeInbox(); });
  return true;
}

void DeliveryRoadImpl::interrupt() {
  std::lock_guard lock(inboxMutex_);
  // Once stopped, nothing more is posted for a road that may be gone when it would run.
  if (stopped_) return;
  engine_.post([this] { stopAsked_ = true; });
}

void DeliveryRoadImpl::stop() {
  {
    std::lock_guard lock(inboxMutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  engine_.post([this] {
    stopping_ = true;
    // Dropped, not only cancelled: here they are on the engine's thread, the road's destructor
    // may not be. What ends a turn after this times nothing.
    readTimer_.reset();
    pauseTimer_.reset();
    resumeTimer_.reset();
    // A turn whose next request waits for a slot, or for the end of a pause, ends now.
    limit_.stop();
    notifyIdle();
  });
  std::unique_lock lock(idleMutex_);
  idle_.wait(lock, [&] { return stoppedTurns_; });
}

// Idle counts only once seen after this call's marker ran on the engine's thread, after whatever
// was posted before it: a notice from an earlier state must not end the wait.
DeliveryTally DeliveryRoadImpl::waitUntilIdle() {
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

void DeliveryRoadImpl::takeInbox() {
  std::vector<StoredCallback> taken;
  {
    std::lock_guard lock(inboxMutex_);
    taken.swap(inbox_);
    inboxPosted_ = false;
  }
  for (StoredCallback& callback : taken) {
    if (queue_.knows(callback.name) || undeletable_.count(callback.name) > 0) continue;
    if (callback.device.empty()) {
      admit(callback.name);
    } else {
      queue_.add(callback.name, callback.device, clock_.steady());
    }
  }
  handBack();
}

// A file the road learns of by its name alone: read to learn its device.
void DeliveryRoadImpl::admit(const std::string& name) {
  std::optional<CachedFile> file = load(name);
  if (!file) return;
  const SigfoxMessage& m = file->message;
  if (m.Device.ID.empty() || m.Data.empty()) {
    sigfoxLog.info("Process Sigfox callback data for [{}] received on [{}] value: [{}].",
                   m.Device.ID, epochMilliseconds(m.Time), m.Data);
    lookupLog.error("Ignoring empty message");
    return remove(*file, &DeliveryTally::dropped, "dropped");
  }
  queue_.add(file->name, m.Device.ID, clock_.steady());
}

// Every ".json" entry of the directory the road does not know yet, each read to learn its device.
void DeliveryRoadImpl::readDirectory() {
  sigfoxLog.debug("Checking for cached messages");
  ++tally_.directoryReads;
  metrics::cacheDirectoryRead();
  const auto names = directory_.readNames();
  if (!names) return;
  for (const std::string& name : *names) {
    if (queue_.knows(name) || undeletable_.count(name) > 0) continue;
    // Reading a long backlog is progress too, for the watchdog.
    heartbeat(Loop::CacheMonitor);
    admit(name);
  }
}

// The file's record; nothing when there is none to deliver now, the file then dealt with.
std::optional<CachedFile> DeliveryRoadImpl::load(const std::string& name) {
  auto file = directory_.load(name);
  if (file) return std::move(*file);
  if (file.error() == LoadProblem::Moved) {
    ++tally_.rejected;
    metrics::replayed("rejected", 1);
  } else if (file.error() == LoadProblem::Stuck) {
    undeletable_.insert(name);
  }
  forget(name);
  return std::nullopt;
}

std::optional<CachedFile> DeliveryRoadImpl::loadForTurn(const std::string& device,
                                                        const std::string& name) {
  if (!queue_.knows(name)) return std::nullopt;
  std::optional<CachedFile> file = load(name);
  if (file && (file->message.Device.ID != device || file->message.Data.empty())) {
    // Rewritten since it was queued: the next read of the directory takes it as it is then.
    forget(name);
    return std::nullopt;
  }
  return file;
}

void DeliveryRoadImpl::remove(const CachedFile& file, std::size_t DeliveryTally::*counter,
                              const char* outcome) {
  if (!directory_.remove(file)) undeletable_.insert(file.name);
  forget(file.name);
  ++(tally_.*counter);
  metrics::replayed(outcome, 1);
}

void DeliveryRoadImpl::rejected(const CachedFile& file, const std::string& device,
                                const RejectionReason& reason) {
  // The platform's refusal is an answer: something went through.
  if (reason.status) policy_.wentThrough(device);
  forget(file.name);
  if (!directory_.reject(file, device, reason)) {
    undeletable_.insert(file.name);
    return;
  }
  ++tally_.rejected;
  metrics::replayed("rejected", 1);
}

void DeliveryRoadImpl::forget(const std::string& name) { queue_.forget(name); }

// The others may follow the probe: the platform took its data.
void DeliveryRoadImpl::probeWentThrough() {
  if (!probing_) return;
  probing_ = false;
  handBack();
}

void DeliveryRoadImpl::turnEnded(const std::string& device, bool probe, TurnOutcome outcome) {
  const auto turn = turns_.find(device);
  ended_.push_back(std::move(turn->second));
  turns_.erase(turn);
  // The probe ends with the first file that goes through. One that asked nothing (its files
  // gone), or failed for itself, hands the probe to the next device.
  const bool probed = probe && probing_;
  if (outcome.end == TurnEnd::WentThrough) probing_ = false;
  const PauseDecision decision = policy_.judge(
      {device, outcome.end, probed, outcome.answer.retryAfter, roadPaused_}, limit_.limit());
  if (outcome.end == TurnEnd::NotNow) lastFailure_ = outcome.reason;
  // A device interrupted by a pause goes again when the pause ends, with every other.
  queue_.endTurn(device, outcome.notDealtWith, clock_.steady(), interrupted());
  apply(decision, device, outcome.end, outcome.reason);
  if (!queue_.hasDevice(device)) policy_.forget(device);
  handBack();
}

void DeliveryRoadImpl::apply(const PauseDecision& decision, const std::string& device, TurnEnd end,
                             const std::string& reason) {
  if (decision.devicePause && queue_.hasDevice(device)) {
    const auto pause = *decision.devicePause;
    queue_.pause(device, clock_.steady() + pause, ++failuresSeen_);
    armResumeTimer(queue_.resumeDue(clock_.steady()));
    // When the whole road pauses with it, the road's record says it.
    if (!decision.roadPause) {
      if (end == TurnEnd::DeviceHeld) {
        sigfoxLog.error(
            "Replay of device [{}] paused for [{}s]: the platform refused it as it stands. [{}]",
            device, pause.count(), reason);
      } else {
        sigfoxLog.warn(
            "Replay of device [{}] paused for [{}s]: the platform could not take its data. [{}]",
            device, pause.count(), reason);
      }
    }
  }
  if (decision.roadPause) pauseRoad(decision, reason);
}

// The whole road pauses; each device's own pause runs on. One record per pause.
void DeliveryRoadImpl::pauseRoad(const PauseDecision& decision, const std::string& reason) {
  if (roadPaused_) return;
  roadPaused_ = true;
  ++tally_.pauses;
  const Clock::Steady now = clock_.steady();
  const std::chrono::seconds pause = *decision.roadPause;
  metrics::replayPause(pause);
  resumeAt_ = now + pause;
  if (pauseTimer_) pauseTimer_->enableAt(resumeAt_);
  // Asked for by the platform: every request waits it out, the poll's uploads too.
  if (decision.platformAsked) limit_.holdUntil(resumeAt_);
  if (decision.misdirected) {
    sigfoxLog.error(
        "Replay paused for [{}s]: the platform answered as if the service were pointed or logged "
        "in wrongly; check OrvoURL, OrvoUsername and OrvoPassword. [{}]",
        pause.count(), reason);
  } else {
    sigfoxLog.warn("Replay paused for [{}s]: the platform could not take data. [{}]", pause.count(),
                   reason);
  }
}

// The turns interrupted by the pause finish their file first; then one device probes alone.
void DeliveryRoadImpl::resumeRoadIfDue() {
  if (!roadPaused_ || stopping_ || clock_.steady() < resumeAt_ || !turns_.empty()) return;
  roadPaused_ = false;
  probing_ = true;
  metrics::replayPause(std::chrono::seconds(0));
  limit_.restart();
  queue_.readyAll(clock_.steady());
  readDirectory();
  if (readTimer_) readTimer_->enableIn(kCacheScanPeriod);
  handBack();
}

void DeliveryRoadImpl::resumeDevices() {
  armResumeTimer(queue_.resumeDue(clock_.steady()));
  handBack();
}

void DeliveryRoadImpl::armResumeTimer(std::optional<Clock::Steady> next) {
  if (!resumeTimer_) return;
  if (next) {
    resumeTimer_->enableAt(*next);
  } else {
    resumeTimer_->cancel();
  }
}

void DeliveryRoadImpl::readTimerFired() {
  heartbeat(Loop::CacheMonitor);
  readTimer_->enableIn(kCacheScanPeriod);
  if (!roadPaused_ && !stopping_) readDirectory();
  handBack();
}

// What follows an event runs from the loop, once, never on the stack of a turn's step.
void DeliveryRoadImpl::handBack() {
  if (handedBack_) return;
  handedBack_ = true;
  engine_.post([this] {
    handedBack_ = false;
    ended_.clear();
    if (roadPaused_) resumeRoadIfDue();
    if (!roadPaused_ && !stopping_ && turns_.empty() && !queue_.anyReady()) {
      // Nothing in flight and nothing that may go, with failures since the last success: the
      // platform failed for every device tried.
      const PauseDecision decision = policy_.nothingLeftToTry();
      if (decision.roadPause) pauseRoad(decision, lastFailure_);
    }
    schedule();
    publish();
    notifyIdle();
  });
}

// Starts turns while the limit has room: after a pause of the road, one device alone first.
void DeliveryRoadImpl::schedule() {
  if (interrupted()) return;
  if (probing_) {
    // The device that failed longest ago (or never) probes: one that always fails cannot hold the
    // road by being the oldest.
    if (!turns_.empty()) return;
    if (const auto device = queue_.readyFailedLongestAgo()) beginTurn(*device, true);
    return;
  }
  while (turns_.size() < limit_.limit() && limit_.hasRoom()) {
    const auto device = queue_.nextReady();
    if (!device) break;
    beginTurn(*device, false);
  }
  // The poll's uploads share the limit: when one of them holds the room a device could use, the
  // road hears when it frees instead of waiting for its next event.
  if (turns_.size() < limit_.limit() && !limit_.hasRoom() && !limit_.held() && queue_.anyReady()) {
    limit_.noticeRoom([this] { handBack(); });
  }
}

void DeliveryRoadImpl::beginTurn(const std::string& device, bool probe) {
  auto& turn = turns_[device];
  turn = std::make_unique<DeviceTurn>(*this, device, queue_.beginTurn(device), probe);
  turn->start();
  // A turn that ended within its start (its files gone) is off its own stack now.
  ended_.clear();
}

void DeliveryRoadImpl::publish() {
  const Clock::Steady now = clock_.steady();
  metrics::deliveryQueue(queue_.fileCount(),
                         std::chrono::floor<std::chrono::seconds>(queue_.oldestWait(now)));
  metrics::devicesPaused(queue_.pausedCount());
  metrics::deliveryBookkeeping(queue_.fileCount(), queue_.deviceCount(), undeletable_.size(),
                               turns_.size());
}

void DeliveryRoadImpl::notifyIdle() {
  std::lock_guard lock(idleMutex_);
  tallyCopy_ = tally_;
  // A road held by a wait is not idle: only one with nothing it may do now, and nothing handed
  // back to its loop still to decide (a pause after the last turn ended, say).
  if (!handedBack_ && turns_.empty() &&
      (roadPaused_ || interrupted() || !queue_.anyReady() || limit_.held())) {
    idleSeenFor_ = idleMarker_;
  }
  if (stopping_ && turns_.empty()) stoppedTurns_ = true;
  idle_.notify_all();
}

DeliveryRoad::DeliveryRoad(std::string directory, FileSystem& fs, OrvoPlatform& platform,
                           http::Engine& engine, ConcurrencyLimit& limit,
                           const DecodingSettings& decoding)
    : impl_(std::make_unique<DeliveryRoadImpl>(std::move(directory), fs, platform, engine, limit,
                                               decoding)) {}

DeliveryRoad::~DeliveryRoad() = default;

void DeliveryRoad::start() { impl_->start(); }
bool DeliveryRoad::offer(StoredCallback callback) { return impl_->offer(std::move(callback)); }
void DeliveryRoad::interrupt() { impl_->interrupt(); }
void DeliveryRoad::stop() { impl_->stop(); }
DeliveryTally DeliveryRoad::waitUntilIdle() { return impl_->waitUntilIdle(); }

}  // namespace orvo
