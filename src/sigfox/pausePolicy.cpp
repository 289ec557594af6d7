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
      if (report.probe) forgetSuspects();
      return pauseRoad(true, std::nullopt);
    case TurnEnd::DeviceHeld:
      if (!report.probe) {
        // A device known to fail says nothing new of the service.
        if (failures_.count(report.device) == 0) {
          if (held_ && *held_ != report.device) return pauseRoadFor(report, true);
          held_ = report.device;
        }
        decision.devicePause = pauseDevice(report.device, std::nullopt);
        return decision;
      }
      return pauseRoadFor(report, true);
    case TurnEnd::NotNow:
      if (report.probe) return pauseRoadFor(report, false);
      // A device that failed before and fails again says nothing new of the platform.
      if (failures_.count(report.device) == 0) ++freshFailures_;
      if (freshFailures_ >= std::max(inFlightAtOnce, kFailuresOfAnOutage)) {
        return pauseRoadFor(report, false);
      }
      decision.devicePause = pauseDevice(report.device, report.retryAfter);
      return decision;
  }
  return decision;
}

void PausePolicy::wentThrough(const std::string& device) {
  freshFailures_ = 0;
  roadBackOff_ = std::chrono::seconds(0);
  held_.reset();
  pausedSinceSuccess_.clear();
  // The platform takes data: the failures of the devices under suspicion were their own.
  suspects_.clear();
  failures_.erase(device);
}

PauseDecision PausePolicy::nothingLeftToTry() {
  if (freshFailures_ == 0) return {};
  return pauseRoad(false, std::nullopt);
}

void PausePolicy::forget(const std::string& device) {
  failures_.erase(device);
  pausedSinceSuccess_.erase(device);
  suspects_.erase(device);
}

std::chrono::seconds PausePolicy::pauseDevice(const std::string& device,
                                              std::optional<std::chrono::seconds> asked) {
  const int n = ++failures_[device];
  const std::chrono::seconds backOff =
      std::min(kFirstBackOff * (1 << std::min(n - 1, 16)), kLongestBackOff);
  pausedSinceSuccess_.insert(device);
  return std::max(backOff, capped(asked));
}

// The device whose turn paused the road is marked as having failed, so that another probes next.
PauseDecision PausePolicy::pauseRoadFor(const TurnReport& report, bool misdirected) {
  if (report.probe) forgetSuspects();
  const std::chrono::seconds devicePause = pauseDevice(report.device, report.retryAfter);
  PauseDecision decision = pauseRoad(misdirected, report.retryAfter);
  decision.devicePause = devicePause;
  return decision;
}

// A failed probe says the platform fails for every device: the failures of those under
// suspicion since the last pause were the platform's, not their own.
void PausePolicy::forgetSuspects() {
  for (const std::string& device : suspects_) failures_.erase(device);
  suspects_.clear();
}

PauseDecision PausePolicy::pauseRoad(bool misdirected, std::optional<std::chrono::seconds> asked) {
  PauseDecision decision;
  roadBackOff_ = doubled(roadBackOff_);
  decision.roadPause = std::max(roadBackOff_, capped(asked));
  decision.misdirected = misdirected;
  decision.platformAsked = capped(asked).count() > 0;
  // No device is blamed before the probe tells: those paused since the last success go again
  // with the others, under suspicion, and keep their failures if the probe goes through.
  decision.released.assign(pausedSinceSuccess_.begin(), pausedSinceSuccess_.end());
  suspects_.insert(pausedSinceSuccess_.begin(), pausedSinceSuccess_.end());
  pausedSinceSuccess_.clear();
  freshFailures_ = 0;
  held_.reset();
  return decision;
}

}  // namespace orvo
