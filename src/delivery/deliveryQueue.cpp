#include "delivery/deliveryQueue.h"

namespace orvo {

bool DeliveryQueue::add(const std::string& name, const std::string& device, Clock::Steady now) {
  if (!files_.emplace(name, File{device, now}).second) return false;
  byAge_.emplace(now, name);
  Device& d = devices_[device];
  d.files.insert(name);
  makeReady(device, d, now);
  return true;
}

std::optional<std::string> DeliveryQueue::forget(const std::string& name) {
  const auto found = files_.find(name);
  if (found == files_.end()) return std::nullopt;
  const std::string device = found->second.device;
  byAge_.erase({found->second.queuedAt, name});
  files_.erase(found);
  const auto d = devices_.find(device);
  if (d == devices_.end()) return std::nullopt;
  d->second.files.erase(name);
  if (!tidy(device)) return std::nullopt;
  return device;
}

std::optional<std::string> DeliveryQueue::nextReady() {
  if (ready_.empty()) return std::nullopt;
  return ready_.front();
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
                            Clock::Steady now) {
  const auto found = devices_.find(device);
  if (found == devices_.end()) return;
  Device& d = found->second;
  d.inTurn = false;
  for (const std::string& name : notDealtWith) {
    if (files_.count(name) > 0) d.files.insert(name);
  }
  // Files queued for it while its turn ran are with it already.
  makeReady(device, d, now);
  tidy(device);
}

bool DeliveryQueue::isReady(const std::string& device) const {
  const auto found = devices_.find(device);
  return found != devices_.end() && found->second.ready;
}

void DeliveryQueue::visitReadyNewestFirst(
    const std::function<bool(const std::string&)>& visit) const {
  for (auto it = ready_.rbegin(); it != ready_.rend(); ++it) {
    if (!visit(*it)) return;
  }
}

void DeliveryQueue::pause(const std::string& device, Clock::Steady until) {
  const auto found = devices_.find(device);
  if (found == devices_.end()) return;
  Device& d = found->second;
  unpause(device, d);
  unready(d);
  d.pausedUntil = until;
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
}

void DeliveryQueue::unready(Device& d) {
  if (!d.ready) return;
  ready_.erase(d.readyAt);
  d.ready = false;
}

void DeliveryQueue::unpause(const std::string& name, Device& d) {
  if (!d.pausedUntil) return;
  paused_.erase({*d.pausedUntil, name});
  d.pausedUntil.reset();
}

bool DeliveryQueue::tidy(const std::string& name) {
  const auto found = devices_.find(name);
  if (found == devices_.end()) return false;
  Device& d = found->second;
  if (!d.files.empty() || d.inTurn) return false;
  unready(d);
  unpause(name, d);
  devices_.erase(found);
  return true;
}

}  // namespace orvo
