// The delivery road's insides, for its own units only: what it keeps, and the steps it takes on
// the engine's thread. Nothing outside delivery/deliveryRoad*.cpp includes this.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/cacheDirectory.h"
#include "cache/fileSystem.h"
#include "delivery/deliveryQueue.h"
#include "delivery/deliveryTally.h"
#include "delivery/deviceTurn.h"
#include "delivery/fileKey.h"
#include "delivery/fileWork.h"
#include "delivery/platformGate.h"
#include "delivery/roadGovernor.h"
#include "peers/concurrencyLimit.h"
#include "peers/orvoPlatform.h"
#include "support/httpEngine.h"

namespace orvo {

// The most memory the records handed over may take; beyond it the road keeps names alone and reads
// each file at its turn.
inline constexpr std::size_t kHandedRecordsBound = 64 * 1024 * 1024;
// The records of files the road read itself (those found at start) are kept while all records
// take less than this, some 65,000 files: a backlog that size is not read twice, and one of
// 300,000 files still fits in 100 MB.
inline constexpr std::size_t kReadRecordsBound = 4 * 1024 * 1024;

class DeliveryRoadImpl final : public TurnRoad, public PlatformGate::Listener, public ReadyDevices {
 public:
  DeliveryRoadImpl(std::string directory, FileSystem& fs, PlatformGate& gate,
                   const DecodingSettings& decoding)
      : directory_(std::move(directory), fs, gate.engine().clock()),
        gate_(gate),
        platform_(gate.platform()),
        engine_(gate.engine()),
        limit_(gate.limit()),
        decoding_(decoding),
        clock_(engine_.clock()),
        fileWork_(directory_.path(), fs, clock_, [this](FileWorkDone done) {
          // Handed to the loop whole: a round's results are taken in one go.
          auto shared = std::make_shared<FileWorkDone>(std::move(done));
          engine_.post([this, shared] { absorb(std::move(*shared)); });
        }) {
    // Before anything else the road posts: a callback may be offered before start().
    engine_.post([this] { begin(); });
  }

  ~DeliveryRoadImpl() override { stop(); }

  void start();
  bool offer(StoredCallback callback);
  void interrupt();
  void stop();
  DeliveryTally waitUntilIdle();

  // --- what a turn asks of the road ---
  OrvoPlatform& platform() override { return platform_; }
  const DecodingSettings& decoding() override { return decoding_; }
  bool interrupted(const std::string& device) override;
  std::optional<CachedFile> loadForTurn(const std::string& device, const FileKey& key) override;
  void wentThrough(const std::string& device, bool fileTaken) override {
    gate_.wentThrough(device, fileTaken);
  }
  void delivered(const CachedFile& file) override {
    remove(file, &DeliveryTally::delivered, "delivered");
  }
  void dropped(const CachedFile& file) override {
    remove(file, &DeliveryTally::dropped, "dropped");
  }
  void rejected(const CachedFile& file, const std::string& device,
                const RejectionReason& reason) override;
  void turnEnded(const std::string& device, TurnOutcome outcome) override;

  // --- what the governor decided, through the gate ---
  void carryOut(const RoadCommand& command) override;

  // --- the devices that may go now, for the choice of a probe ---
  bool ready(const std::string& device) const override { return queue_.isReady(device); }
  void visit(const std::function<bool(const std::string&)>& visit) const override {
    queue_.visitReadyNewestFirst(visit);
  }

 private:
  void begin();
  void takeInbox();
  // A callback the road learns of: queued with its record, dropped when it holds no device or
  // data; false when it came without a record and must be read.
  bool admit(StoredCallback& callback);
  void readDirectory();
  void read(std::vector<FileKey> keys);
  void absorb(FileWorkDone done);
  void admitHeld();
  bool knows(const FileKey& key) const {
    return queue_.knows(key) || removing_.count(key) > 0 || undeletable_.count(key) > 0;
  }
  HandedRecord keep(const SigfoxMessage& message, std::size_t bound = kHandedRecordsBound);
  void remove(const CachedFile& file, std::size_t DeliveryTally::*counter, const char* outcome);
  void forget(const FileKey& key);
  void pauseDevice(const RoadCommand& command);
  void resumeDevices();
  void armResumeTimer(std::optional<Clock::Steady> next);
  void readTimerFired();
  void handBack();
  void schedule();
  void beginTurn(const std::string& device);
  bool idle() const;
  void publish();
  void notifyIdle();

  CacheDirectory directory_;
  PlatformGate& gate_;
  OrvoPlatform& platform_;
  http::Engine& engine_;
  ConcurrencyLimit& limit_;
  const DecodingSettings& decoding_;
  Clock& clock_;
  // Timers are the engine thread's to make and drop (timers.h): made by the road's first task,
  // dropped by its stop's. Outside that span there is none, and nothing left to time.
  std::optional<OwnedTimer> readTimer_;    // the read of the directory every 30 s
  std::optional<OwnedTimer> resumeTimer_;  // the end of the earliest wait of a device

  FileWork fileWork_;

  // The engine's thread only.
  DeliveryQueue queue_;
  std::set<FileKey> undeletable_;  // delivered but not removable, or not movable: left alone
  std::set<FileKey> removing_;     // dealt with, its removal or move not yet done
  std::size_t reading_ = 0;        // names handed to the file work to read, not yet read
  // Callbacks handed over before the first read of the directory or while a read is under way:
  // that read may hold older files of their devices, which go first. Queued once it ends, but for
  // those the read itself found (their files may be delivered and gone by then).
  bool started_ = false;  // start() ran: the directory is the road's to read
  std::map<FileKey, StoredCallback> held_;
  std::unordered_map<std::string, std::unique_ptr<DeviceTurn>> turns_;
  std::vector<std::unique_ptr<DeviceTurn>> ended_;  // destroyed from the loop, never in their call
  bool stopping_ = false;
  bool stopAsked_ = false;  // the service is stopping (interrupt())
  bool handedBack_ = false;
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
  DeliveryTally tallyCopy_;
};

}  // namespace orvo
