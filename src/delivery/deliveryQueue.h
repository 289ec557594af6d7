// The delivery road's queue: the files it knows (waiting, or in a device's turn) with the device
// each belongs to, when it was queued and, when the writer handed it over, its record; and the
// devices: which may go now, in the order they became ready, which is in its turn, and which
// waits until when (the road governor decides the waits; the queue keeps files and readiness
// alone). Every structure here is bounded by the files known: a device with no file left is
// forgotten. A waiting file costs about 200 bytes besides its record, so that a backlog of
// 300,000 files of as many devices fits in some 60 MB: files and devices sit in slots reused
// once free, linked by index (a device's files in name order, the ready devices in order), and
// the writer's names are kept as numbers (fileKey.h).
// The engine's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "delivery/fileKey.h"
#include "support/clock.h"

namespace orvo {

// What the road keeps of a record handed over by the writer: with the device, what a read of the
// file would give. One allocation of some 50 bytes (time, lengths, both texts side by side), held
// by a pointer: a file without one costs nothing more.
class HandedRecord {
 public:
  HandedRecord() = default;
  HandedRecord(std::string_view data, std::string_view snr, std::int64_t time);
  explicit operator bool() const { return bytes_ != nullptr; }
  std::string_view data() const;
  std::string_view snr() const;
  std::int64_t time() const;
  std::size_t size() const;  // the bytes it takes

 private:
  struct Header {
    std::int64_t time;
    std::uint32_t data;
    std::uint32_t snr;
  };
  Header header() const;
  std::unique_ptr<char[]> bytes_;
};

class DeliveryQueue {
 public:
  // Queues a file of a device, with its record when handed over; false when it is known
  // already.
  bool add(const FileKey& key, const std::string& device, Clock::Steady now,
           HandedRecord record = {});
  bool knows(const FileKey& key) const { return find(key) != kNone; }
  // The record kept with the file, if any.
  const HandedRecord* record(const FileKey& key) const;
  // The file is no longer the road's: delivered, dropped, rejected, or gone. Its device, when the
  // device is forgotten with it (no file left, no turn).
  std::optional<std::string> forget(const FileKey& key);

  // The device that became ready first, taken for its turn with its files in name order.
  std::optional<std::string> nextReady() const;
  std::vector<FileKey> beginTurn(const std::string& device);
  // Its files not dealt with go back to it; it is ready again unless it waits.
  void endTurn(const std::string& device, const std::vector<FileKey>& notDealtWith,
               Clock::Steady now);

  // The device waits until then (a wait it had is replaced).
  void pause(const std::string& device, Clock::Steady until);
  // The devices whose wait has run out by `now` are ready again; the next end of a wait.
  std::optional<Clock::Steady> resumeDue(Clock::Steady now);

  bool isReady(const std::string& device) const;
  // Each ready device, the one that became ready last first, until `visit` returns false.
  void visitReadyNewestFirst(const std::function<bool(const std::string&)>& visit) const;
  bool hasDevice(const std::string& device) const { return deviceIndex_.count(device) > 0; }
  bool anyReady() const { return readyHead_ != kNone; }
  std::size_t fileCount() const { return fileCount_; }
  std::size_t deviceCount() const { return deviceIndex_.size(); }
  std::size_t pausedCount() const { return paused_.size(); }
  // The bytes the records handed over take.
  std::size_t recordBytes() const { return recordBytes_; }
  // How long the oldest file known has waited.
  Clock::Steady::duration oldestWait(Clock::Steady now);

 private:
  static constexpr std::uint32_t kNone = 0xffffffff;
  struct File {
    // Its key: the number, or the odd name (rare, so kept apart: the slot stays small).
    std::uint64_t number = 0;
    std::unique_ptr<std::string> odd;
    std::uint32_t device = kNone;
    std::uint32_t next = kNone;  // the device's next file in name order, while linked
    std::uint32_t generation = 0;
    bool used = false;
    bool linked = false;  // in its device's list (not in a turn)
    Clock::Steady queuedAt{};
    HandedRecord record;
  };
  struct Device {
    std::string name;
    std::uint32_t first = kNone;  // its first file waiting, in name order
    std::uint32_t files = 0;      // files known, waiting or in its turn
    std::uint32_t readyPrev = kNone;
    std::uint32_t readyNext = kNone;
    bool used = false;
    bool inTurn = false;
    bool ready = false;
    bool paused = false;
    Clock::Steady pausedUntil{};  // while paused
  };

  std::uint32_t find(const FileKey& key) const;
  static FileKey keyOf(const File& file);
  static bool before(const File& a, const File& b);
  std::uint32_t deviceOf(const std::string& name) const;
  void link(std::uint32_t file);
  void unlink(std::uint32_t file);
  void makeReady(std::uint32_t device, Clock::Steady now);
  void unready(std::uint32_t device);
  void unpause(std::uint32_t device);
  // A device with nothing left is forgotten; true when it was.
  bool tidy(std::uint32_t device);

  std::deque<File> files_;
  std::vector<std::uint32_t> freeFiles_;
  std::unordered_map<std::uint64_t, std::uint32_t> byNumber_;
  std::unordered_map<std::string, std::uint32_t> byOddName_;
  std::size_t fileCount_ = 0;
  std::deque<Device> devices_;
  std::vector<std::uint32_t> freeDevices_;
  // By each device's name, which its slot holds (slots never move).
  std::unordered_map<std::string_view, std::uint32_t> deviceIndex_;
  std::uint32_t readyHead_ = kNone;
  std::uint32_t readyTail_ = kNone;
  // The files in the order queued (the same as by age), with their slot's generation: a slot
  // freed or reused since is passed over.
  std::deque<std::pair<std::uint32_t, std::uint32_t>> byAge_;
  std::set<std::pair<Clock::Steady, std::uint32_t>> paused_;  // by the end of their wait
  std::size_t recordBytes_ = 0;
};

}  // namespace orvo
