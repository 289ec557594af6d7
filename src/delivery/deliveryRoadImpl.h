// The delivery road's insides, for its own units only: what it keeps, and the steps it takes on
// the engine's thread. Nothing outside delivery/deliveryRoad*.cpp includes this.
#pragma once

#include <condition_variable>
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
#include "delivery/pausePolicy.h"
#include "peers/concurrencyLimit.h"
#include "peers/orvoPlatform.h"
#include "support/httpEngine.h"

namespace orvo {

class DeliveryRoadImpl final : public TurnRoad {
 public:
  DeliveryRoadImpl(std::string directory, FileSystem& fs, OrvoPlatform& platform,
                   http::Engine& engine, ConcurrencyLimit& limit, const DecodingSettings& decoding)
      : directory_(std::move(directory), fs, engine.clock()),
        platform_(platform),
        engine_(engine),
        limit_(limit),
        decoding_(decoding),
        clock_(engine.clock()) {
    // Before anything else the road posts: a callback may be offered before start().
    engine.post([this] { makeTimers(); });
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
  bool interrupted() override { return stopping_ || roadPaused_ || stopAsked_; }
  std::optional<CachedFile> loadForTurn(const std::string& device,
                                        const std::string& name) override;
  void delivered(const CachedFile& file) override {
    policy_.wentThrough(file.message.Device.ID);
    remove(file, &DeliveryTally::delivered, "delivered");
  }
  void dropped(const CachedFile& file) override {
    policy_.wentThrough(file.message.Device.ID);
    remove(file, &DeliveryTally::dropped, "dropped");
  }
  void rejected(const CachedFile& file, const std::string& device,
                const RejectionReason& reason) override;
  void probeWentThrough() override;
  void turnEnded(const std::string& device, bool probe, TurnOutcome outcome) override;

 private:
  void makeTimers();
  void takeInbox();
  void admit(const std::string& name);
  void readDirectory();
  std::optional<CachedFile> load(const std::string& name);
  void remove(const CachedFile& file, std::size_t DeliveryTally::*counter, const char* outcome);
  void forget(const std::string& name);
  void apply(const PauseDecision& decision, const std::string& device, TurnEnd end,
             const std::string& reason);
  void pauseRoad(const PauseDecision& decision, const std::string& reason);
  void resumeRoadIfDue();
  void resumeDevices();
  void armResumeTimer(std::optional<Clock::Steady> next);
  void readTimerFired();
  void handBack();
  void schedule();
  void beginTurn(const std::string& device, bool probe);
  void publish();
  void notifyIdle();

  CacheDirectory directory_;
  OrvoPlatform& platform_;
  http::Engine& engine_;
  ConcurrencyLimit& limit_;
  const DecodingSettings& decoding_;
  Clock& clock_;
  PausePolicy policy_;
  // Timers are the engine thread's to make and drop (timers.h): made by the road's first task,
  // dropped by its stop's. Outside that span there is none, and nothing left to time.
  std::optional<OwnedTimer> readTimer_;    // the read of the directory every 30 s
  std::optional<OwnedTimer> pauseTimer_;   // the end of a pause of the whole road
  std::optional<OwnedTimer> resumeTimer_;  // the end of the earliest pause of a device

  // The engine's thread only.
  DeliveryQueue queue_;
  std::set<std::string> undeletable_;  // delivered but not removable, or not movable: left alone
  std::unordered_map<std::string, std::unique_ptr<DeviceTurn>> turns_;
  std::vector<std::unique_ptr<DeviceTurn>> ended_;  // destroyed from the loop, never in their call
  std::uint64_t failuresSeen_ = 0;
  std::string lastFailure_;  // why the last request not taken now was not
  bool roadPaused_ = false;
  Clock::Steady resumeAt_{};
  bool probing_ = false;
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
