#include "delivery/deliveryQueue.h"

namespace orvo {

bool DeliveryQueue::add(const std::string& name, const std::string& device, Clock::Steady now) {
  if (!files_.emplace(name, File{device, now}).second) return false;
  byAge_.emplace(now, name);
  Device& d = devices_[device];
  d.files.insert(name);
  placeProbe(device, d);
  makeReady(device, d, now);
  return true;
}

void DeliveryQueue::forget(const std::string& name) {
  const auto found = files_.find(name);
  if (found == files_.end()) return;
  const std::string device = found->second.device;
  byAge_.erase({found->second.queuedAt, name});
  files_.erase(found);
  const auto d = devices_.find(device);
  if (d == devices_.end()) return;
  d->second.files.erase(name);
  placeProbe(device, d->second);
  tidy(device);
}

std::optional<std::string> DeliveryQueue::nextReady() {
  if (ready_.empty()) return std::nullopt;
  return ready_.front();
}

std::optional<std::string> DeliveryQueue::readyFailedLongestAgo() {
  // Among those that never failed (or failed as long ago), the one with the newest callback: the
  // files the platform cannot take are the ones that stay, the oldest.
  if (probeOrder_.empty()) return std::nullopt;
  return probeOrder_.begin()->device;
}

std::vector<std::string> DeliveryQueue::beginTurn(const std::string& device) {
  Device& d = devices_.at(device);
  unready(d);
  d.inTurn = true;
  std::vector<std::string> files(d.files.begin(), d.files.end());
  d.files.clear();
  return files;
}

void DeliveryQueue::endTurn(const std::string& device, const std::vector<std::string>& notDealtWith,
                            Clock::Steady now, bool holdBack) {
  const auto found = devices_.find(device);
  if (found == devices_.end()) return;
  Device& d = found->second;
  d.inTurn = false;
  for (const std::string& name : notDealtWith) {
    if (files_.count(name) > 0) d.files.insert(name);
  }
  // Files queued for it while its turn ran are with it already.
  if (!holdBack) makeReady(device, d, now);
  tidy(device);
}

void DeliveryQueue::readyAll(Clock::Steady now) {
  for (auto& [name, device] : devices_) makeReady(name, device, now);
}

void DeliveryQueue::pause(const std::string& device, Clock::Steady until, std::uint64_t failure) {
  const auto found = devices_.find(device);
  if (found == devices_.end()) return;
  Device& d = found->second;
  unpause(device, d);
  unready(d);
  d.pausedUntil = until;
  d.lastFailure = failure;
  paused_.emplace(until, device);
}

std::optional<Clock::Steady> DeliveryQueue::resumeDue(Clock::Steady now) {
  while (!paused_.empty() && paused_.begin()->first <= now) {
    const std::string device = paused_.begin()->second;
    paused_.erase(paused_.begin());
    const auto found = devices_.find(device);
    if (found == devices_.end()) continue;
    found->second.pausedUntil.reset();
    makeReady(device, found->second, now);
    tidy(device);
  }
  if (paused_.empty()) return std::nullopt;
  return paused_.begin()->first;
}

Clock::Steady::duration DeliveryQueue::oldestWait(Clock::Steady now) const {
  if (byAge_.empty()) return Clock::Steady::duration::zero();
  return now - byAge_.begin()->first;
}

void DeliveryQueue::makeReady(const std::string& name, Device& d, Clock::Steady now) {
  if (d.ready || d.inTurn || d.files.empty() || (d.pausedUntil && *d.pausedUntil > now)) return;
  d.ready = true;
  d.readyAt = ready_.insert(ready_.end(), name);
  d.probeAt = probeOrder_.insert({d.lastFailure, *d.files.rbegin(), name}).first;
}

void DeliveryQueue::placeProbe(const std::string& name, Device& d) {
  if (!d.ready || d.files.empty()) return;
  probeOrder_.erase(d.probeAt);
  d.probeAt = probeOrder_.insert({d.lastFailure, *d.files.rbegin(), name}).first;
}

void DeliveryQueue::unready(Device& d) {
  if (!d.ready) return;
  ready_.erase(d.readyAt);
  probeOrder_.erase(d.probeAt);
  d.ready = false;
}

void DeliveryQueue::unpause(const std::string& name, Device& d) {
  if (!d.pausedUntil) return;
  paused_.erase({*d.pausedUntil, name});
  d.pausedUntil.reset();
}

void DeliveryQueue::tidy(const std::string& name) {
  const auto found = devices_.find(name);
  if (found == devices_.end()) return;
  Device& d = found->second;
  if (!d.files.empty() || d.inTurn) return;
  unready(d);
  unpause(name, d);
  devices_.erase(found);
}

}  // namespace orvo
