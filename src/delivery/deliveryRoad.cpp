#include "delivery/deliveryRoad.h"

#include <malloc.h>

#include <future>

#include "core/heartbeat.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "delivery/deliveryRoadImpl.h"

namespace orvo {
namespace {

const Log sigfoxLog("sigfox");
const Log lookupLog("sigfox-orvo");

// Callbacks held while a read is under way keep their records up to this many; a long read of a
// slow disk under a steady stream then holds some 450 bytes a callback beyond it.
constexpr std::size_t kHeldWithRecord = 65536;

}  // namespace

void DeliveryRoadImpl::begin() {
  readTimer_.emplace(engine_, [this] { readTimerFired(); });
  resumeTimer_.emplace(engine_, [this] { resumeDevices(); });
  gate_.listen(this);
}

void DeliveryRoadImpl::start() {
  engine_.post([this] {
    started_ = true;
    readDirectory();
    if (reading_ == 0 && !held_.empty()) admitHeld();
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
    resumeTimer_.reset();
    gate_.listen(nullptr);
    // A turn whose next request waits for a slot, or for the end of a pause, ends now.
    limit_.stop();
    notifyIdle();
  });
  {
    std::unique_lock lock(idleMutex_);
    idle_.wait(lock, [&] { return stoppedTurns_; });
  }
  // What was delivered is still removed; then every result it handed back has been taken, before
  // the road may go.
  fileWork_.stop();
  std::promise<void> drained;
  engine_.post([&drained] { drained.set_value(); });
  drained.get_future().wait();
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
  // A device's files go in name order: one whose older files may still be in a read waits for
  // it, its record kept (within a bound, past which its name alone, read again later).
  if (!started_ || reading_ > 0) {
    for (StoredCallback& callback : taken) {
      FileKey key = FileKey::of(callback.name);
      // Read already, its name in the listing: the road has it, or had it and dealt with it.
      if (knows(key)) continue;
      if (held_.size() >= kHeldWithRecord) callback.message.reset();
      held_.try_emplace(std::move(key), std::move(callback));
    }
    return;
  }
  std::vector<FileKey> unread;
  for (StoredCallback& callback : taken) {
    if (!admit(callback)) unread.push_back(FileKey::of(callback.name));
  }
  if (!unread.empty()) read(std::move(unread));
  handBack();
}

bool DeliveryRoadImpl::admit(StoredCallback& callback) {
  const FileKey key = FileKey::of(callback.name);
  if (knows(key)) return true;
  if (!callback.message) return false;
  SigfoxMessage& m = *callback.message;
  if (callback.device.empty() || m.Data.empty()) {
    sigfoxLog.info("Process Sigfox callback data for [{}] received on [{}] value: [{}].",
                   m.Device.ID, epochMilliseconds(m.Time), m.Data);
    lookupLog.error("Ignoring empty message");
    remove({callback.name, directory_.path() + "/" + callback.name, std::move(m)},
           &DeliveryTally::dropped, "dropped");
    return true;
  }
  queue_.add(key, callback.device, clock_.steady(), keep(m));
  return true;
}

// The record kept in memory while the records kept take no more than their bound; beyond it the
// road keeps the name alone and reads the file at its turn.
HandedRecord DeliveryRoadImpl::keep(const SigfoxMessage& message, std::size_t bound) {
  if (queue_.recordBytes() >= bound) return {};
  return {message.Data, message.Snr, epochMilliseconds(message.Time)};
}

// Every ".json" entry of the directory the road does not know yet, read on the file work's
// thread; while one read is under way no other begins.
void DeliveryRoadImpl::readDirectory() {
  if (reading_ > 0) return;
  sigfoxLog.debug("Checking for cached messages");
  ++tally_.directoryReads;
  metrics::cacheDirectoryRead();
  const auto names = directory_.readNames();
  if (!names) return;
  fileWork_.reopenDirectory();
  std::vector<FileKey> unknown;
  for (const std::string& name : *names) {
    FileKey key = FileKey::of(name);
    if (!knows(key)) unknown.push_back(std::move(key));
  }
  if (!unknown.empty()) read(std::move(unknown));
}

void DeliveryRoadImpl::read(std::vector<FileKey> keys) {
  reading_ += keys.size();
  fileWork_.read(std::move(keys));
}

void DeliveryRoadImpl::absorb(FileWorkDone done) {
  fileWork_.absorbed();
  const bool wasReading = reading_ > 0;
  reading_ -= std::min(reading_, done.reads);
  // A long read is over: what its listing and rounds took goes back to the system.
  if (wasReading && reading_ == 0) ::malloc_trim(0);
  for (StoredCallback& callback : done.read) {
    // A file handed over meanwhile, or dealt with already, is not queued twice. Past a smaller
    // bound than handed records have, kept by name alone: a backlog found at start may be long,
    // and its files are then read again at their turn, as they then stand.
    const FileKey key = FileKey::of(callback.name);
    // Held as handed over too: this read stands for it, and once the file is delivered and gone
    // nothing queues it again.
    held_.erase(key);
    if (knows(key)) continue;
    queue_.add(key, callback.device, clock_.steady(),
               callback.message ? keep(*callback.message, kReadRecordsBound) : HandedRecord{});
    // Reading a long backlog is progress too, for the watchdog.
    heartbeat(Loop::CacheMonitor);
  }
  for (const std::string& name : done.removed) {
    // Dropped as read (it holds no data), and held as handed over: not dropped again.
    const FileKey key = FileKey::of(name);
    removing_.erase(key);
    held_.erase(key);
  }
  for (const std::string& name : done.rejected) {
    const FileKey key = FileKey::of(name);
    removing_.erase(key);
    forget(key);
    ++tally_.rejected;
    metrics::replayed("rejected", 1);
  }
  for (const std::string& name : done.stuck) {
    const FileKey key = FileKey::of(name);
    removing_.erase(key);
    forget(key);
    undeletable_.insert(key);
  }
  if (done.dropped > 0) {
    tally_.dropped += done.dropped;
    metrics::replayed("dropped", done.dropped);
  }
  if (reading_ == 0 && !held_.empty()) admitHeld();
  // After a stop nothing more is handed back: the road may be gone when it would run.
  if (!stopping_) handBack();
}

void DeliveryRoadImpl::admitHeld() {
  std::map<FileKey, StoredCallback> held;
  held.swap(held_);
  std::vector<FileKey> unread;
  for (auto& [key, callback] : held) {
    if (!admit(callback)) unread.push_back(key);
  }
  if (!unread.empty()) read(std::move(unread));
}

std::optional<CachedFile> DeliveryRoadImpl::loadForTurn(const std::string& device,
                                                        const FileKey& key) {
  if (!queue_.knows(key)) return std::nullopt;
  const std::string name = key.name();
  if (const HandedRecord* record = queue_.record(key)) {
    // The file may be gone since its record was kept: taken away by hand, or, handed over after
    // a read of the directory found it (the writer hands a file over once the directory's sync is
    // done), delivered and removed already. Then it is not sent. One look-up, where reading it
    // again would be four calls and a parse.
    if (!directory_.has(name)) {
      forget(key);
      return std::nullopt;
    }
    CachedFile file{name, directory_.path() + "/" + name, {}};
    file.message.Device.ID = device;
    file.message.Data = record->data();
    file.message.Snr = record->snr();
    file.message.Time = messageTimeFromMilliseconds(record->time());
    return file;
  }
  // Kept by name alone: read now, as it stands.
  auto file = directory_.load(name);
  if (!file) {
    if (file.error() == LoadProblem::Moved) {
      ++tally_.rejected;
      metrics::replayed("rejected", 1);
    } else if (file.error() == LoadProblem::Stuck) {
      undeletable_.insert(key);
    }
    forget(key);
    return std::nullopt;
  }
  if (file->message.Device.ID != device || file->message.Data.empty()) {
    // Rewritten since it was queued: the next read of the directory takes it as it is then.
    forget(key);
    return std::nullopt;
  }
  return std::move(*file);
}

// The removal runs on the file work's thread; the file stays the road's until it is done.
void DeliveryRoadImpl::remove(const CachedFile& file, std::size_t DeliveryTally::*counter,
                              const char* outcome) {
  const FileKey key = FileKey::of(file.name);
  forget(key);
  removing_.insert(key);
  fileWork_.remove(file);
  ++(tally_.*counter);
  metrics::replayed(outcome, 1);
}

void DeliveryRoadImpl::rejected(const CachedFile& file, const std::string& device,
                                const RejectionReason& reason) {
  const FileKey key = FileKey::of(file.name);
  forget(key);
  removing_.insert(key);
  fileWork_.reject(file, device, reason);
}

void DeliveryRoadImpl::forget(const FileKey& key) {
  if (const auto device = queue_.forget(key)) gate_.governor().forget(*device);
}

// A stop, or the breaker: open, nothing goes; half-open, only the probe.
bool DeliveryRoadImpl::interrupted(const std::string& device) {
  if (stopping_ || stopAsked_) return true;
  const RoadGovernor& governor = gate_.governor();
  return !governor.closed() && governor.probe() != device;
}

void DeliveryRoadImpl::turnEnded(const std::string& device, TurnOutcome outcome) {
  const auto turn = turns_.find(device);
  ended_.push_back(std::move(turn->second));
  turns_.erase(turn);
  queue_.endTurn(device, outcome.notDealtWith, clock_.steady());
  gate_.turnEnded({device, outcome.end, outcome.answer.retryAfter, outcome.reason});
  if (!queue_.hasDevice(device)) gate_.governor().forget(device);
  handBack();
}

void DeliveryRoadImpl::carryOut(const RoadCommand& command) {
  switch (command.kind) {
    case RoadCommand::Kind::PauseDevice:
      return pauseDevice(command);
    case RoadCommand::Kind::OpenBreaker:
      ++tally_.pauses;
      return;
    case RoadCommand::Kind::Probe:
      return handBack();
    case RoadCommand::Kind::ReadyAll:
      // A road never started (a service that only polls) reads no directory: it is not its own.
      if (!started_) return handBack();
      // What was stored meanwhile without a word to the road is read now.
      readDirectory();
      if (readTimer_) readTimer_->enableIn(kCacheScanPeriod);
      return handBack();
  }
}

// The device waits on its own, one record per wait.
void DeliveryRoadImpl::pauseDevice(const RoadCommand& c) {
  if (!queue_.hasDevice(c.device)) return;
  queue_.pause(c.device, c.until);
  armResumeTimer(queue_.resumeDue(clock_.steady()));
  switch (c.cause) {
    case RoadOutcome::DeviceHeld:
      sigfoxLog.error(
          "Replay of device [{}] paused for [{}s]: the platform refused it as it stands. [{}]",
          c.device, c.length.count(), c.reason);
      break;
    case RoadOutcome::Misdirected:
      sigfoxLog.error(
          "Replay of device [{}] paused for [{}s]: the answer did not come from the platform; "
          "check OrvoURL and any proxy or gateway in front of it. [{}]",
          c.device, c.length.count(), c.reason);
      break;
    default:
      sigfoxLog.warn(
          "Replay of device [{}] paused for [{}s]: the platform could not take its data. [{}]",
          c.device, c.length.count(), c.reason);
      break;
  }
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
  // Not while the breaker is open (its closing reads); half-open, a file the road does not know
  // may be the only one left to probe.
  if (gate_.governor().breaker() != RoadGovernor::Breaker::Open && !stopping_) readDirectory();
  handBack();
}

// What follows an event runs from the loop, once, never on the stack of a turn's step.
void DeliveryRoadImpl::handBack() {
  if (handedBack_) return;
  handedBack_ = true;
  engine_.post([this] {
    handedBack_ = false;
    ended_.clear();
    // A read under way may still bring devices to try, and so may the callbacks held for it.
    if (!stopping_ && !stopAsked_ && gate_.governor().closed() && turns_.empty() &&
        !queue_.anyReady() && reading_ == 0) {
      gate_.nothingLeftToTry();
    }
    schedule();
    publish();
    notifyIdle();
  });
}

// Starts turns while the limit has room; half-open, the probe alone.
void DeliveryRoadImpl::schedule() {
  if (stopping_ || stopAsked_) return;
  RoadGovernor& governor = gate_.governor();
  if (governor.breaker() == RoadGovernor::Breaker::HalfOpen) {
    if (!governor.probe()) {
      if (const auto device = governor.chooseProbe(*this)) beginTurn(*device);
    }
    return;
  }
  if (!governor.closed()) return;
  while (turns_.size() < limit_.limit() && limit_.hasRoom()) {
    const auto device = queue_.nextReady();
    if (!device) break;
    beginTurn(*device);
  }
  // The poll's uploads share the limit: when one of them holds the room a device could use, the
  // road hears when it frees instead of waiting for its next event.
  if (turns_.size() < limit_.limit() && !limit_.hasRoom() && queue_.anyReady()) {
    limit_.noticeRoom([this] { handBack(); });
  }
}

void DeliveryRoadImpl::beginTurn(const std::string& device) {
  auto& turn = turns_[device];
  turn = std::make_unique<DeviceTurn>(*this, device, queue_.beginTurn(device));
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

// Nothing it may do now: no turn, and nothing ready that the breaker lets go (a road held by the
// breaker, or with devices that wait, is idle).
bool DeliveryRoadImpl::idle() const {
  // The file work's reads and removals are the road's too: a file still being read is not yet
  // queued, and one being removed is still there.
  if (!turns_.empty() || reading_ > 0 || !removing_.empty()) return false;
  if (stopping_ || stopAsked_ || !queue_.anyReady()) return true;
  const RoadGovernor& governor = gate_.governor();
  switch (governor.breaker()) {
    case RoadGovernor::Breaker::Closed:
      return false;
    case RoadGovernor::Breaker::Open:
      return true;
    case RoadGovernor::Breaker::HalfOpen:
      return governor.probe().has_value();
  }
  return true;
}

void DeliveryRoadImpl::notifyIdle() {
  std::lock_guard lock(idleMutex_);
  tallyCopy_ = tally_;
  // Nothing handed back to its loop still to decide either (an opening after the last turn
  // ended, say).
  if (!handedBack_ && idle()) idleSeenFor_ = idleMarker_;
  if (stopping_ && turns_.empty()) stoppedTurns_ = true;
  idle_.notify_all();
}

DeliveryRoad::DeliveryRoad(std::string directory, FileSystem& fs, PlatformGate& gate,
                           const DecodingSettings& decoding)
    : impl_(std::make_unique<DeliveryRoadImpl>(std::move(directory), fs, gate, decoding)) {}

DeliveryRoad::~DeliveryRoad() = default;

void DeliveryRoad::start() { impl_->start(); }
bool DeliveryRoad::offer(StoredCallback callback) { return impl_->offer(std::move(callback)); }
void DeliveryRoad::interrupt() { impl_->interrupt(); }
void DeliveryRoad::stop() { impl_->stop(); }
DeliveryTally DeliveryRoad::waitUntilIdle() { return impl_->waitUntilIdle(); }

}  // namespace orvo
