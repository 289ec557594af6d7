/*
 * Tracks the files waiting for delivery and decides which device may go next. add links a file
 * into its device's ordered list and puts the device at the end of the ready line. The caller asks
 * nextReady for the head, takes its files with beginTurn, calls forget for each one finished and
 * returns the others through endTurn. pause keeps a device out of the line until resumeDue finds
 * its wait over. Files and devices refer to each other by slot index, and tidy frees a device's
 * slot once no file or turn holds it.
 */
#include "delivery/deliveryQueue.h"

#include <cstring>

namespace orvo {

// Lays out one block as header, data, snr. Both texts are copied, so the views need to live no
// longer than this call.
HandedRecord::HandedRecord(std::string_view data, std::string_view snr, std::int64_t time)
    : bytes_(new char[sizeof(Header) + data.size() + snr.size()]) {
  const Header h{time, static_cast<std::uint32_t>(data.size()),
                 static_cast<std::uint32_t>(snr.size())};
  std::memcpy(bytes_.get(), &h, sizeof h);
  std::memcpy(bytes_.get() + sizeof h, data.data(), data.size());
  std::memcpy(bytes_.get() + sizeof h + data.size(), snr.data(), snr.size());
}

// Copies the header out of the char block instead of casting the pointer, which keeps clear of
// aliasing rules. The record must hold a block; a default-constructed one has none.
HandedRecord::Header HandedRecord::header() const {
  Header h{};
  std::memcpy(&h, bytes_.get(), sizeof h);
  return h;
}

// The view points into the block, so it ends with the record. Moving the record hands over the
// block and leaves the view good.
std::string_view HandedRecord::data() const {
  return {bytes_.get() + sizeof(Header), header().data};
}

std::string_view HandedRecord::snr() const {
  const Header h = header();
  return {bytes_.get() + sizeof(Header) + h.data, h.snr};
}

std::int64_t HandedRecord::time() const { return header().time; }

std::size_t HandedRecord::size() const {
  // add and forget count files without a record too, so an empty one has to give 0. With the
  // 16-byte header, 24 characters of data and 5 of snr make 45.
  if (!bytes_) return 0;
  const Header h = header();
  return sizeof(Header) + h.data + h.snr;
}

std::uint32_t DeliveryQueue::find(const FileKey& key) const {
  // A non-empty odd name decides the map, and the number is then ignored.
  if (key.odd.empty()) {
    const auto found = byNumber_.find(key.number);
    return found == byNumber_.end() ? kNone : found->second;
  }
  const auto found = byOddName_.find(key.odd);
  return found == byOddName_.end() ? kNone : found->second;
}

FileKey DeliveryQueue::keyOf(const File& file) {
  return file.odd ? FileKey{0, *file.odd} : FileKey{file.number, {}};
}

bool DeliveryQueue::before(const File& a, const File& b) {
  // Two numbered files are compared directly. Building keys is left to the cases with an odd name,
  // as it copies the string.
  if (!a.odd && !b.odd) return a.number < b.number;
  return keyOf(a) < keyOf(b);
}

std::uint32_t DeliveryQueue::deviceOf(const std::string& name) const {
  const auto found = deviceIndex_.find(name);
  return found == deviceIndex_.end() ? kNone : found->second;
}

// Null means either an unknown file or one queued without a record. The pointer is good until the
// file is forgotten.
const HandedRecord* DeliveryQueue::record(const FileKey& key) const {
  const std::uint32_t f = find(key);
  return f == kNone || !files_[f].record ? nullptr : &files_[f].record;
}

namespace {

// A slot freed before, or a new one at the end: slots never move, so indexes stay good.
template <typename Slot>
std::uint32_t takeSlot(std::deque<Slot>& slots, std::vector<std::uint32_t>& free) {
  if (free.empty()) {
    slots.emplace_back();
    return static_cast<std::uint32_t>(slots.size() - 1);
  }
  const std::uint32_t slot = free.back();
  free.pop_back();
  return slot;
}

}  // namespace

bool DeliveryQueue::add(const FileKey& key, const std::string& device, Clock::Steady now,
                        HandedRecord record) {
  // A duplicate leaves the first entry as it was, with its record and queue time.
  if (knows(key)) return false;
  std::uint32_t d = deviceOf(device);
  if (d == kNone) {
    d = takeSlot(devices_, freeDevices_);
    Device& fresh = devices_[d];
    fresh = Device{};
    fresh.name = device;
    fresh.used = true;
    // The map's key is a view of the name inside the slot, not of the caller's string, so the name
    // must be in place before this line and stay unchanged while indexed.
    deviceIndex_.emplace(fresh.name, d);
  }
  const std::uint32_t f = takeSlot(files_, freeFiles_);
  File& file = files_[f];
  file.number = key.number;
  if (!key.odd.empty()) file.odd = std::make_unique<std::string>(key.odd);
  file.device = d;
  file.next = kNone;
  file.used = true;
  file.linked = false;
  file.queuedAt = now;
  // The size has to be read before the move below, after which record is empty and would count as
  // 0.
  recordBytes_ += record.size();
  file.record = std::move(record);
  if (key.odd.empty()) {
    byNumber_.emplace(key.number, f);
  } else {
    byOddName_.emplace(key.odd, f);
  }
  ++fileCount_;
  ++devices_[d].files;
  // Linking comes before makeReady, which passes over a device with an empty list. If the device
  // is in its turn or still waiting, the file just stays linked until endTurn or resumeDue.
  link(f);
  byAge_.emplace_back(f, file.generation);
  makeReady(d, now);
  return true;
}

std::optional<std::string> DeliveryQueue::forget(const FileKey& key) {
  const std::uint32_t f = find(key);
  if (f == kNone) return std::nullopt;
  File& file = files_[f];
  // A file taken by beginTurn is in no list, so there is nothing to unlink.
  if (file.linked) unlink(f);
  if (key.odd.empty()) {
    byNumber_.erase(key.number);
  } else {
    byOddName_.erase(key.odd);
  }
  recordBytes_ -= file.record.size();
  const std::uint32_t d = file.device;
  // The generation outlives the reset of the slot. Raising it makes the old entry in byAge_ stale,
  // even when the slot is used again.
  const std::uint32_t generation = file.generation + 1;
  file = File{};
  file.generation = generation;
  freeFiles_.push_back(f);
  --fileCount_;
  --devices_[d].files;
  // Copied first, since tidy clears the slot that holds the name.
  std::string name = devices_[d].name;
  if (!tidy(d)) return std::nullopt;
  return name;
}

// The device's waiting files stay in name order; the writer's come in that order, so the new one
// nearly always goes last.
void DeliveryQueue::link(std::uint32_t f) {
  File& file = files_[f];
  Device& d = devices_[file.device];
  file.linked = true;
  if (d.first == kNone || before(file, files_[d.first])) {
    file.next = d.first;
    d.first = f;
    return;
  }
  // The first file doesn't come after the new one, so the walk can start there. With 3 and 7
  // waiting, 5 stops at 3 and is put between them.
  std::uint32_t at = d.first;
  while (files_[at].next != kNone && before(files_[files_[at].next], file)) at = files_[at].next;
  file.next = files_[at].next;
  files_[at].next = f;
}

void DeliveryQueue::unlink(std::uint32_t f) {
  File& file = files_[f];
  Device& d = devices_[file.device];
  file.linked = false;
  if (d.first == f) {
    d.first = file.next;
  } else {
    // The links run forward only, so the file before this one has to be searched for.
    std::uint32_t at = d.first;
    while (at != kNone && files_[at].next != f) at = files_[at].next;
    if (at != kNone) files_[at].next = file.next;
  }
  file.next = kNone;
}

// Looks without taking: the same device is named again until beginTurn or pause removes it from
// the line.
std::optional<std::string> DeliveryQueue::nextReady() const {
  if (readyHead_ == kNone) return std::nullopt;
  return devices_[readyHead_].name;
}

std::vector<FileKey> DeliveryQueue::beginTurn(const std::string& device) {
  const std::uint32_t d = deviceOf(device);
  std::vector<FileKey> keys;
  if (d == kNone) return keys;
  // Out of the line and marked as in its turn, the device can't be made ready a second time. Files
  // added meanwhile start a new list, as this one is emptied below.
  unready(d);
  Device& dev = devices_[d];
  dev.inTurn = true;
  for (std::uint32_t f = dev.first; f != kNone;) {
    File& file = files_[f];
    keys.push_back(keyOf(file));
    // Kept before the link is cleared, or the walk would end after one file.
    const std::uint32_t next = file.next;
    file.linked = false;
    file.next = kNone;
    f = next;
  }
  dev.first = kNone;
  return keys;
}

void DeliveryQueue::endTurn(const std::string& device, const std::vector<FileKey>& notDealtWith,
                            Clock::Steady now) {
  const std::uint32_t d = deviceOf(device);
  if (d == kNone) return;
  // Must come before makeReady and tidy, which both leave a device in its turn alone.
  devices_[d].inTurn = false;
  for (const FileKey& key : notDealtWith) {
    const std::uint32_t f = find(key);
    // Passes over keys forgotten during the turn, files already back in the list and files of
    // another device. Linking a file twice would corrupt the list.
    if (f != kNone && !files_[f].linked && files_[f].device == d) link(f);
  }
  // Files queued for it while its turn ran are with it already.
  makeReady(d, now);
  // If the turn finished the last file, forget couldn't release the device while the turn ran, so
  // it happens here.
  tidy(d);
}

bool DeliveryQueue::isReady(const std::string& device) const {
  const std::uint32_t d = deviceOf(device);
  return d != kNone && devices_[d].ready;
}

void DeliveryQueue::visitReadyNewestFirst(
    const std::function<bool(const std::string&)>& visit) const {
  // The step to the previous device is read after visit returns, so visit must not change the
  // ready line.
  for (std::uint32_t d = readyTail_; d != kNone; d = devices_[d].readyPrev) {
    if (!visit(devices_[d].name)) return;
  }
}

void DeliveryQueue::pause(const std::string& device, Clock::Steady until) {
  const std::uint32_t d = deviceOf(device);
  if (d == kNone) return;
  // The old wait is removed while pausedUntil still holds its time, because that time is part of
  // the entry's key in paused_.
  unpause(d);
  unready(d);
  devices_[d].paused = true;
  devices_[d].pausedUntil = until;
  paused_.emplace(until, d);
}

std::optional<Clock::Steady> DeliveryQueue::resumeDue(Clock::Steady now) {
  while (!paused_.empty() && paused_.begin()->first <= now) {
    const std::uint32_t d = paused_.begin()->second;
    paused_.erase(paused_.begin());
    // The device joins the end of the ready line, behind those that were ready before its wait
    // ended.
    devices_[d].paused = false;
    makeReady(d, now);
    tidy(d);
  }
  if (paused_.empty()) return std::nullopt;
  return paused_.begin()->first;
}

Clock::Steady::duration DeliveryQueue::oldestWait(Clock::Steady now) {
  // An entry is stale when its slot is free or has been reused, which shows as a different
  // generation.
  const auto gone = [this](const std::pair<std::uint32_t, std::uint32_t>& entry) {
    const File& file = files_[entry.first];
    return !file.used || file.generation != entry.second;
  };
  while (!byAge_.empty() && gone(byAge_.front())) byAge_.pop_front();
  // Files that leave out of order leave their entries behind the oldest: they are swept once
  // they outnumber the files known, so that the list stays bounded by them.
  if (byAge_.size() > 2 * fileCount_ + 1024) std::erase_if(byAge_, gone);
  if (byAge_.empty()) return Clock::Steady::duration::zero();
  // add appends as files are queued, so the first entry still valid is the oldest file.
  return now - files_[byAge_.front().first].queuedAt;
}

void DeliveryQueue::makeReady(std::uint32_t d, Clock::Steady now) {
  Device& dev = devices_[d];
  // A wait that ends exactly at now no longer holds the device back, even if resumeDue hasn't
  // cleared it yet.
  if (dev.ready || dev.inTurn || dev.first == kNone || (dev.paused && dev.pausedUntil > now)) {
    return;
  }
  dev.ready = true;
  dev.readyPrev = readyTail_;
  dev.readyNext = kNone;
  if (readyTail_ == kNone) {
    readyHead_ = d;
  } else {
    devices_[readyTail_].readyNext = d;
  }
  readyTail_ = d;
}

void DeliveryQueue::unready(std::uint32_t d) {
  Device& dev = devices_[d];
  // Lets pause, beginTurn and tidy call this without checking; unlinking a device outside the line
  // would overwrite the head and tail.
  if (!dev.ready) return;
  if (dev.readyPrev == kNone) {
    readyHead_ = dev.readyNext;
  } else {
    devices_[dev.readyPrev].readyNext = dev.readyNext;
  }
  if (dev.readyNext == kNone) {
    readyTail_ = dev.readyPrev;
  } else {
    devices_[dev.readyNext].readyPrev = dev.readyPrev;
  }
  dev.ready = false;
  dev.readyPrev = dev.readyNext = kNone;
}

void DeliveryQueue::unpause(std::uint32_t d) {
  Device& dev = devices_[d];
  if (!dev.paused) return;
  paused_.erase({dev.pausedUntil, d});
  dev.paused = false;
}

bool DeliveryQueue::tidy(std::uint32_t d) {
  Device& dev = devices_[d];
  // The check of used keeps a slot from entering the free list twice.
  if (!dev.used || dev.files > 0 || dev.inTurn) return false;
  unready(d);
  unpause(d);
  // The order matters: the index key is a view of dev.name, so it must be erased before the reset
  // destroys that text. The two calls above likewise need the links and the wait time still in the
  // slot.
  deviceIndex_.erase(dev.name);
  dev = Device{};
  freeDevices_.push_back(d);
  return true;
}

}  // namespace orvo
