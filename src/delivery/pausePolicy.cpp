#include "delivery/pausePolicy.h"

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
  const std::chrono::seconds backOff = roadBackOff_;
  PauseDecision decision = judgeTurn(report, inFlightAtOnce);
  // The road is paused already: a turn that finishes its file meanwhile pauses no more than its
  // device, and the next pause of the road is no longer for it.
  if (report.roadPaused && decision.roadPause) {
    roadBackOff_ = backOff;
    PauseDecision device;
    device.devicePause = decision.devicePause;
    return device;
  }
  return decision;
}

PauseDecision PausePolicy::judgeTurn(const TurnReport& report, std::size_t inFlightAtOnce) {
  PauseDecision decision;
  switch (report.end) {
    case TurnEnd::Interrupted:
      return decision;
    case TurnEnd::WentThrough:
      wentThrough(report.device);
      return decision;
    case TurnEnd::Misdirected:
      return pauseRoad(true, std::nullopt);
    case TurnEnd::DeviceHeld: {
      const bool aboutTheService =
          !toBlame(report.device) && (report.probe || (held_ && *held_ != report.device));
      if (!toBlame(report.device)) held_ = report.device;
      decision.devicePause = pauseDevice(report.device, std::nullopt);
      if (!aboutTheService) return decision;
      PauseDecision road = pauseRoad(true, std::nullopt);
      road.devicePause = decision.devicePause;
      return road;
    }
    case TurnEnd::NotNow: {
      const bool fresh = !toBlame(report.device);
      if (fresh) ++freshFailures_;
      decision.devicePause = pauseDevice(report.device, report.retryAfter);
      // The probe after a pause, or as many failures in a row as could be in flight at once: the
      // platform's, not the devices'.
      if (!fresh ||
          (!report.probe && freshFailures_ < std::max(inFlightAtOnce, kFailuresOfAnOutage))) {
        return decision;
      }
      PauseDecision road = pauseRoad(false, report.retryAfter);
      road.devicePause = decision.devicePause;
      return road;
    }
  }
  return decision;
}

void PausePolicy::wentThrough(const std::string& device) {
  freshFailures_ = 0;
  roadBackOff_ = std::chrono::seconds(0);
  held_.reset();
  failures_.erase(device);
  // The platform takes data: whoever failed before failed for itself.
  ++successes_;
}

bool PausePolicy::toBlame(const std::string& device) const {
  const auto found = failures_.find(device);
  return found != failures_.end() && successes_ > found->second.successesAt;
}

PauseDecision PausePolicy::nothingLeftToTry() {
  if (freshFailures_ == 0) return {};
  return pauseRoad(false, std::nullopt);
}

void PausePolicy::forget(const std::string& device) { failures_.erase(device); }

std::chrono::seconds PausePolicy::pauseDevice(const std::string& device,
                                              std::optional<std::chrono::seconds> asked) {
  Failing& failing = failures_[device];
  if (failing.count == 0) failing.successesAt = successes_;
  const int n = ++failing.count;
  const std::chrono::seconds backOff =
      std::min(kFirstBackOff * (1 << std::min(n - 1, 16)), kLongestBackOff);
  return std::max(backOff, capped(asked));
}

PauseDecision PausePolicy::pauseRoad(bool misdirected, std::optional<std::chrono::seconds> asked) {
  PauseDecision decision;
  roadBackOff_ = doubled(roadBackOff_);
  decision.roadPause = std::max(roadBackOff_, capped(asked));
  decision.misdirected = misdirected;
  decision.platformAsked = capped(asked).count() > 0;
  freshFailures_ = 0;
  held_.reset();
  return decision;
}

}  // namespace orvo
