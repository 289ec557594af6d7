// The delivery road's queue: the files it knows (waiting, or in a device's turn) with the device
// each belongs to and when it was queued, and the devices: which may go now, in the order they
// became ready, which is in its turn, and which is paused on its own until when. Every structure
// here is bounded by the files known: a device with no file left is forgotten.
// The engine's thread only.
#pragma once

#include <cstddef>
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
  // The file is no longer the road's: delivered, dropped, rejected, or gone.
  void forget(const std::string& name);

  // The device that became ready first, taken for its turn with its files in name order.
  std::optional<std::string> nextReady();
  // Among the ready, the device whose last failure is the oldest (or that never failed); of
  // those alike, the one with the newest file.
  std::optional<std::string> readyFailedLongestAgo();
  std::vector<std::string> beginTurn(const std::string& device);
  // Its files not dealt with go back to it; it is ready again unless `holdBack` or paused.
  void endTurn(const std::string& device, const std::vector<std::string>& notDealtWith,
               Clock::Steady now, bool holdBack);
  // Every device that may go is made ready (after a pause of the whole road).
  void readyAll(Clock::Steady now);

  void pause(const std::string& device, Clock::Steady until, std::uint64_t failure);
  // The devices whose pause has run out by `now` are ready again; the next end of a pause.
  std::optional<Clock::Steady> resumeDue(Clock::Steady now);

  bool hasDevice(const std::string& device) const { return devices_.count(device) > 0; }
  bool anyReady() const { return !ready_.empty(); }
  std::size_t readyCount() const { return ready_.size(); }
  std::size_t fileCount() const { return files_.size(); }
  std::size_t deviceCount() const { return devices_.size(); }
  std::size_t pausedCount() const { return paused_.size(); }
  // How long the oldest file known has waited.
  Clock::Steady::duration oldestWait(Clock::Steady now) const;

 private:
  // A ready device's place in the order of probes: failed longest ago (or never) first, then the
  // newest file first.
  struct ProbeKey {
    std::uint64_t lastFailure;
    std::string newest;
    std::string device;
    bool operator<(const ProbeKey& other) const {
      if (lastFailure != other.lastFailure) return lastFailure < other.lastFailure;
      if (newest != other.newest) return newest > other.newest;
      return device < other.device;
    }
  };
  struct Device {
    std::set<std::string> files;  // queued, in name order
    bool inTurn = false;
    bool ready = false;
    std::list<std::string>::iterator readyAt;  // in ready_, while ready
    std::set<ProbeKey>::iterator probeAt;      // in probeOrder_, while ready
    std::optional<Clock::Steady> pausedUntil;
    std::uint64_t lastFailure = 0;
  };
  struct File {
    std::string device;
    Clock::Steady queuedAt;
  };
  void makeReady(const std::string& name, Device& device, Clock::Steady now);
  void unready(Device& device);
  // Its files changed while ready: its place among the probes follows its newest file.
  void placeProbe(const std::string& name, Device& device);
  void unpause(const std::string& name, Device& device);
  // A device with nothing left is forgotten.
  void tidy(const std::string& name);

  std::unordered_map<std::string, File> files_;
  std::set<std::pair<Clock::Steady, std::string>> byAge_;  // the same files, oldest first
  std::unordered_map<std::string, Device> devices_;
  std::list<std::string> ready_;
  std::set<ProbeKey> probeOrder_;  // the ready devices, the next probe first
  std::set<std::pair<Clock::Steady, std::string>> paused_;  // by the end of their pause
};

}  // namespace orvo
