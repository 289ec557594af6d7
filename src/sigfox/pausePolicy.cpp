#include "sigfox/pausePolicy.h"

#include <algorithm>

namespace orvo {
namespace {

// Fewer failures in a row than this, with nothing else known, could be bad luck.
constexpr std::size_t kFailuresOfAnOutage = 8;

std::chrono::seconds doubled(std::chrono::seconds pause) {
  return pause.count() == 0 ? kFirstBackOff : std::min(pause * 2, kLongestBackOff);
}

std::chrono::seconds capped(std::optional<std::chrono::seconds> asked) {
  return std::min(asked.value_or(std::chrono::seconds(0)), kLongestBackOff);
}

}  // namespace

PauseDecision PausePolicy::judge(const TurnReport& report, std::size_t inFlightAtOnce) {
  PauseDecision decision;
  switch (report.end) {
    case TurnEnd::Interrupted:
      return decision;
    case TurnEnd::WentThrough:
      wentThrough(report.device);
      decision.probeOpened = report.probe;
      return decision;
    case TurnEnd::Misdirected:
      return pauseRoad(true, std::nullopt);
    case TurnEnd::DeviceHeld:
      if (report.probe || (held_ && *held_ != report.device)) return pauseRoad(true, std::nullopt);
      held_ = report.device;
      decision.devicePause = pauseDevice(report.device, std::nullopt);
      return decision;
    case TurnEnd::NotNow:
      if (report.probe) return pauseRoad(false, report.retryAfter);
      // A device that failed before and fails again says nothing new of the platform.
      if (failures_.count(report.device) == 0) ++freshFailures_;
      decision.devicePause = pauseDevice(report.device, report.retryAfter);
      if (freshFailures_ >= std::max(inFlightAtOnce, kFailuresOfAnOutage)) {
        return pauseRoad(false, report.retryAfter);
      }
      return decision;
  }
  return decision;
}

void PausePolicy::wentThrough(const std::string& device) {
  freshFailures_ = 0;
  roadBackOff_ = std::chrono::seconds(0);
  held_.reset();
  pausedSinceSuccess_.clear();
  failures_.erase(device);
}

PauseDecision PausePolicy::nothingLeftToTry() {
  if (freshFailures_ == 0) return {};
  return pauseRoad(false, std::nullopt);
}

void PausePolicy::forget(const std::string& device) {
  failures_.erase(device);
  pausedSinceSuccess_.erase(device);
}

std::chrono::seconds PausePolicy::pauseDevice(const std::string& device,
                                              std::optional<std::chrono::seconds> asked) {
  const int n = ++failures_[device];
  const std::chrono::seconds backOff =
      std::min(kFirstBackOff * (1 << std::min(n - 1, 16)), kLongestBackOff);
  pausedSinceSuccess_.insert(device);
  return std::max(backOff, capped(asked));
}

PauseDecision PausePolicy::pauseRoad(bool misdirected, std::optional<std::chrono::seconds> asked) {
  PauseDecision decision;
  roadBackOff_ = doubled(roadBackOff_);
  decision.roadPause = std::max(roadBackOff_, capped(asked));
  decision.misdirected = misdirected;
  decision.platformAsked = capped(asked).count() > 0;
  // The failures since the last success were the platform's, not their devices'.
  decision.released.assign(pausedSinceSuccess_.begin(), pausedSinceSuccess_.end());
  for (const std::string& device : pausedSinceSuccess_) failures_.erase(device);
  pausedSinceSuccess_.clear();
  freshFailures_ = 0;
  held_.reset();
  return decision;
}

}  // namespace orvo
