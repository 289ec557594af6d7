// The delivery road's queue: the files it knows (waiting, or in a device's turn) with the device
// each belongs to and when it was queued, and the devices: which may go now, in the order they
// became ready, which is in its turn, and which waits until when (the road governor decides the
// waits; the queue keeps files and readiness alone). Every structure here is bounded by the files
// known: a device with no file left is forgotten.
// The engine's thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/clock.h"

namespace orvo {

class DeliveryQueue {
 public:
  // Queues a file of a device; false when it is known already.
  bool add(const std::string& name, const std::string& device, Clock::Steady now);
  bool knows(const std::string& name) const { return files_.count(name) > 0; }
  // The file is no longer the road's: delivered, dropped, rejected, or gone. Its device, when the
  // device is forgotten with it (no file left, no turn).
  std::optional<std::string> forget(const std::string& name);

  // The device that became ready first, taken for its turn with its files in name order.
  std::optional<std::string> nextReady();
  std::vector<std::string> beginTurn(const std::string& device);
  // Its files not dealt with go back to it; it is ready again unless it waits.
  void endTurn(const std::string& device, const std::vector<std::string>& notDealtWith,
               Clock::Steady now);

  // The device waits until then (a wait it had is replaced).
  void pause(const std::string& device, Clock::Steady until);
  // The devices whose wait has run out by `now` are ready again; the next end of a wait.
  std::optional<Clock::Steady> resumeDue(Clock::Steady now);

  bool isReady(const std::string& device) const;
  // Each ready device, the one that became ready last first, until `visit` returns false.
  void visitReadyNewestFirst(const std::function<bool(const std::string&)>& visit) const;
  bool hasDevice(const std::string& device) const { return devices_.count(device) > 0; }
  bool anyReady() const { return !ready_.empty(); }
  std::size_t readyCount() const { return ready_.size(); }
  std::size_t fileCount() const { return files_.size(); }
  std::size_t deviceCount() const { return devices_.size(); }
  std::size_t pausedCount() const { return paused_.size(); }
  // How long the oldest file known has waited.
  Clock::Steady::duration oldestWait(Clock::Steady now) const;

 private:
  struct Device {
    std::set<std::string> files;  // queued, in name order
    bool inTurn = false;
    bool ready = false;
    std::list<std::string>::iterator readyAt;  // in ready_, while ready
    std::optional<Clock::Steady> pausedUntil;
  };
  struct File {
    std::string device;
    Clock::Steady queuedAt;
  };
  void makeReady(const std::string& name, Device& device, Clock::Steady now);
  void unready(Device& device);
  void unpause(const std::string& name, Device& device);
  // A device with nothing left is forgotten; true when it was.
  bool tidy(const std::string& name);

  std::unordered_map<std::string, File> files_;
  std::set<std::pair<Clock::Steady, std::string>> byAge_;  // the same files, oldest first
  std::unordered_map<std::string, Device> devices_;
  std::list<std::string> ready_;
  std::set<std::pair<Clock::Steady, std::string>> paused_;  // by the end of their pause
};

}  // namespace orvo
