#include "delivery/roadGovernor.h"

#include <algorithm>

namespace orvo {
namespace {

using std::chrono::seconds;

// The breaker's window and thresholds (docs/storing-and-delivering.md, "Why these numbers",
// says why these).
constexpr seconds kWindow{30};
constexpr std::size_t kVolume = 10;
constexpr double kFailureShare = 0.9;
constexpr std::size_t kDevices = 3;
// Two answers that went through at most this far apart say the platform was up between them.
constexpr seconds kOutlierSpan{180};
constexpr std::size_t kRecentKept = 64;

seconds capped(std::optional<seconds> asked) {
  return std::clamp(asked.value_or(seconds(0)), seconds(0), kLongestBackOff);
}

RoadCommand command(RoadCommand::Kind kind) {
  RoadCommand c;
  c.kind = kind;
  return c;
}

bool failure(RoadOutcome outcome) {
  return outcome == RoadOutcome::NotNow || outcome == RoadOutcome::DeviceHeld ||
         outcome == RoadOutcome::Misdirected;
}

}  // namespace

bool RoadGovernor::isOutlier(const std::string& device) const {
  const auto found = devices_.find(device);
  return found != devices_.end() && found->second.outlier;
}

void RoadGovernor::remember(const std::string& device, Clock::Steady now) {
  const auto at = std::find_if(recent_.begin(), recent_.end(),
                               [&](const auto& r) { return r.first == device; });
  if (at != recent_.end()) {
    // A device that goes through again within minutes: the platform is up, not for a moment.
    if (now - at->second <= kOutlierSpan) provenAt_ = now;
    recent_.erase(at);
  }
  recent_.emplace_front(device, now);
  if (recent_.size() > kRecentKept) recent_.pop_back();
}

void RoadGovernor::wentThrough(const std::string& device, bool fileTaken, Clock::Steady now,
                               RoadCommands& out) {
  // Any answer that went through says the platform is up; only a whole file says the device is:
  // a lookup answered beside uploads that fail ends no back-off.
  if (fileTaken) {
    lastSuccess_ = now;
    if (const auto found = devices_.find(device); found != devices_.end()) {
      found->second.failures = 0;
      found->second.outlier = false;
    }
    remember(device, now);
  }
  prune(now);
  if (!successes_.empty() && now - successes_.back().first < seconds(1)) {
    ++successes_.back().second;
  } else {
    successes_.emplace_back(now, 1);
  }
  if (fileTaken && breaker_ == Breaker::HalfOpen && probe_ == device) close(out);
}

void RoadGovernor::turnEnded(const TurnReport& report, Clock::Steady now, RoadCommands& out) {
  ended(report, true, now, out);
}

void RoadGovernor::pollAnswered(const TurnReport& report, Clock::Steady now, RoadCommands& out) {
  if (report.outcome == RoadOutcome::WentThrough) return wentThrough(report.device, true, now, out);
  ended(report, false, now, out);
}

RoadGovernor::PollAdmission RoadGovernor::admitPoll(const std::string& device) {
  if (breaker_ == Breaker::Closed) return PollAdmission::Send;
  if (breaker_ != Breaker::HalfOpen || probe_) return PollAdmission::Withhold;
  if (pollProbesFailed_.count(device) > 0) {
    // Asked of again before any probe went: every device the poll asked of failed as the probe
    // once, and the round starts over.
    if (!passedOver_.insert(device).second) {
      pollProbesFailed_.clear();
    } else {
      return PollAdmission::PassOver;
    }
  }
  passedOver_.clear();
  probe_ = device;
  return PollAdmission::Send;
}

void RoadGovernor::ended(const TurnReport& report, bool pauseDevice, Clock::Steady now,
                         RoadCommands& out) {
  const bool probe = breaker_ == Breaker::HalfOpen && probe_ == report.device;
  if (!failure(report.outcome)) {
    // A probe that asked nothing (its files gone) hands on.
    if (probe) {
      probe_.reset();
      out.push_back(command(RoadCommand::Kind::Probe));
    }
    return;
  }
  failed(report, now, pauseDevice, out);
  if (!probe) return;
  probe_.reset();
  if (!pauseDevice) pollProbesFailed_.insert(report.device);
  if (isOutlier(report.device)) {
    // Its failure is its own: another device probes.
    out.push_back(command(RoadCommand::Kind::Probe));
    return;
  }
  open(now, std::nullopt, report.outcome, report.reason, out);
}

void RoadGovernor::failed(const TurnReport& report, Clock::Steady now, bool pauseDevice,
                          RoadCommands& out) {
  // Failing again while the platform is shown up, and shown up since its last failure: the device
  // fails for itself. Proof from before that failure says nothing of this one: the platform may
  // have gone down in between, for every device.
  const auto before = devices_.find(report.device);
  const bool shownUpSince = provenAt_ && now - *provenAt_ < kWindow && before != devices_.end() &&
                            before->second.failures > 0 && before->second.lastFailure < *provenAt_;
  if (pauseDevice) pause(report, now, out);
  if (shownUpSince) {
    const auto found = devices_.find(report.device);
    if (found != devices_.end() && found->second.failures > 1) found->second.outlier = true;
  }
  const bool counts = !isOutlier(report.device);
  prune(now);
  failures_.push_back({now, report.device, counts, report.outcome, report.retryAfter});
  tally(failures_.back(), true);
  lastReason_ = report.reason;
  if (breaker_ == Breaker::Closed && counts) judge(now, false, report.reason, out);
}

void RoadGovernor::pause(const TurnReport& report, Clock::Steady now, RoadCommands& out) {
  Device& d = devices_[report.device];
  const int n = ++d.failures;
  d.lastFailure = now;
  const seconds backOff = std::min(kFirstBackOff * (1 << std::min(n - 1, 16)), kLongestBackOff);
  const seconds length = std::max(backOff, capped(report.retryAfter));
  RoadCommand c = command(RoadCommand::Kind::PauseDevice);
  c.device = report.device;
  c.until = now + length;
  c.length = length;
  c.cause = report.outcome;
  c.asked = capped(report.retryAfter) > backOff;
  c.reason = report.reason;
  out.push_back(std::move(c));
}

void RoadGovernor::prune(Clock::Steady now) {
  while (!failures_.empty() && now - failures_.front().at >= kWindow) {
    tally(failures_.front(), false);
    failures_.pop_front();
  }
  while (!successes_.empty() && now - successes_.front().first >= kWindow) successes_.pop_front();
}

void RoadGovernor::tally(const Failure& f, bool add) {
  if (!f.counts) return;
  if (add) {
    ++counted_.devices[f.device];
    if (f.retryAfter) {
      counted_.asked.insert(capped(f.retryAfter));
    } else {
      ++counted_.unasked;
    }
    if (f.outcome == RoadOutcome::NotNow) ++counted_.notNow;
    return;
  }
  const auto device = counted_.devices.find(f.device);
  if (--device->second == 0) counted_.devices.erase(device);
  if (f.retryAfter) {
    counted_.asked.erase(counted_.asked.find(capped(f.retryAfter)));
  } else {
    --counted_.unasked;
  }
  if (f.outcome == RoadOutcome::NotNow) --counted_.notNow;
}

void RoadGovernor::clearWindow() {
  failures_.clear();
  counted_ = {};
  successes_.clear();
}

// Whether the failures in the window are the platform's: several devices, nearly every answer.
void RoadGovernor::judge(Clock::Steady now, bool nothingLeft, const std::string& reason,
                         RoadCommands& out) {
  prune(now);
  // A device's failures in a row are one piece of evidence: each failing device counts once.
  const bool allAsked = counted_.unasked == 0;
  const bool allMisdirected = counted_.notNow == 0;
  const seconds longestAsked = counted_.asked.empty() ? seconds(0) : *counted_.asked.rbegin();
  std::size_t wentThrough = 0;
  for (const auto& [at, count] : successes_) wentThrough += count;
  const std::size_t counted = counted_.devices.size();
  const std::size_t answers = counted + wentThrough;
  bool platformFails = false;
  if (nothingLeft) {
    // Every device that could be tried was: the volume cannot grow. An answer that went through
    // in the last minutes will tell at its next whether these devices fail for themselves.
    platformFails =
        counted >= 2 && wentThrough == 0 && (!lastSuccess_ || now - *lastSuccess_ > kOutlierSpan);
  } else {
    platformFails = answers >= kVolume && counted >= kDevices &&
                    static_cast<double>(counted) >= kFailureShare * static_cast<double>(answers);
  }
  if (!platformFails) return;
  open(now, allAsked ? std::optional(longestAsked) : std::nullopt,
       allMisdirected ? RoadOutcome::Misdirected : RoadOutcome::NotNow, reason, out);
}

void RoadGovernor::open(Clock::Steady now, std::optional<seconds> asked, RoadOutcome cause,
                        const std::string& reason, RoadCommands& out) {
  // Closed for a whole window since it last closed: the platform held, the wait starts over.
  if (breaker_ == Breaker::Closed && now - closedAt_ >= kWindow) breakerBackOff_ = seconds(0);
  breakerBackOff_ =
      breakerBackOff_.count() == 0 ? kFirstBackOff : std::min(breakerBackOff_ * 2, kLongestBackOff);
  const seconds length = asked && *asked > seconds(0) ? *asked : breakerBackOff_;
  breaker_ = Breaker::Open;
  openUntil_ = now + length;
  probe_.reset();
  clearWindow();
  RoadCommand c = command(RoadCommand::Kind::OpenBreaker);
  c.until = openUntil_;
  c.length = length;
  c.cause = cause;
  c.asked = asked && *asked > seconds(0);
  c.reason = reason;
  out.push_back(std::move(c));
}

void RoadGovernor::close(RoadCommands& out) {
  breaker_ = Breaker::Closed;
  closedAt_ = *lastSuccess_;
  probe_.reset();
  pollProbesFailed_.clear();
  passedOver_.clear();
  // The window starts over from the probe that went through.
  clearWindow();
  successes_.assign(1, {closedAt_, 1});
  out.push_back(command(RoadCommand::Kind::ReadyAll));
}

void RoadGovernor::breakerTimeUp(Clock::Steady now, RoadCommands& out) {
  if (breaker_ != Breaker::Open || now < openUntil_) return;
  breaker_ = Breaker::HalfOpen;
  probe_.reset();
  out.push_back(command(RoadCommand::Kind::Probe));
}

void RoadGovernor::nothingLeftToTry(Clock::Steady now, RoadCommands& out) {
  if (breaker_ != Breaker::Closed || failures_.empty()) return;
  judge(now, true, lastReason_, out);
}

void RoadGovernor::forget(const std::string& device) { devices_.erase(device); }

std::optional<std::string> RoadGovernor::chooseProbe(const ReadyDevices& ready) {
  if (breaker_ != Breaker::HalfOpen || probe_) return std::nullopt;
  for (const auto& [device, at] : recent_) {
    if (ready.ready(device)) {
      probe_ = device;
      return probe_;
    }
  }
  // Else the newest device that never failed; else the one that failed longest ago, so that the
  // probe goes round and no device that always fails holds the breaker open; outliers last.
  const Device* oldest = nullptr;
  std::optional<std::string> failedLongestAgo;
  ready.visit([&](const std::string& device) {
    const auto found = devices_.find(device);
    if (found == devices_.end() || found->second.failures == 0) {
      probe_ = device;
      return false;
    }
    const Device& d = found->second;
    if (!oldest || d.outlier < oldest->outlier ||
        (d.outlier == oldest->outlier && d.lastFailure < oldest->lastFailure)) {
      oldest = &d;
      failedLongestAgo = device;
    }
    return true;
  });
  if (!probe_) probe_ = failedLongestAgo;
  return probe_;
}

}  // namespace orvo
