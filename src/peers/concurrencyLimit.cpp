#include "peers/concurrencyLimit.h"

#include <algorithm>
#include <cmath>

#include "core/metrics.h"

namespace orvo {
namespace {

constexpr std::chrono::seconds kFloorWindow{30};
constexpr std::chrono::seconds kProbePeriod{1};
constexpr std::chrono::seconds kLongestProbePeriod{60};
constexpr std::chrono::seconds kLongestHold{300};
// Answers this much slower than twice the best seen say the platform queues them.
constexpr std::chrono::milliseconds kSlowMargin{50};
constexpr double kGentleShrink = 0.9;
constexpr double kHardShrink = 0.5;

double seconds(Clock::Steady::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

ConcurrencyLimit::Signal ConcurrencyLimit::judge(const http::Result& result) {
  if (!result) return Signal::Failed;
  switch (result.response().code) {
    case 429:
    case 503:
      return Signal::Overloaded;
    case 408:
    case 504:
      return Signal::Failed;
    default:
      return Signal::Fine;
  }
}

ConcurrencyLimit::ConcurrencyLimit(std::size_t ceiling, Clock& clock)
    : ceiling_(static_cast<double>(std::max<std::size_t>(ceiling, 1))),
      clock_(clock),
      threshold_(ceiling_) {
  windowStart_ = clock_.steady();
  publish();
}

std::size_t ConcurrencyLimit::limit() const { return static_cast<std::size_t>(limit_); }

bool ConcurrencyLimit::hasRoom() const {
  return waiting_.empty() && inFlight_ < limit() && !heldUntil();
}

std::optional<Clock::Steady> ConcurrencyLimit::heldUntil() const {
  if (heldUntil_ > clock_.steady()) return heldUntil_;
  return std::nullopt;
}

Clock::Steady::duration ConcurrencyLimit::slowLatency() const {
  const auto best = std::min(windowBest_, lastBest_);
  if (best == Clock::Steady::duration::max()) return best;
  return 2 * best + kSlowMargin;
}

void ConcurrencyLimit::enter(std::function<void()> start) {
  waiting_.push_back(std::move(start));
  pump();
}

void ConcurrencyLimit::leave(const http::Result& result, Clock::Steady startedAt,
                             std::size_t inFlightBefore) {
  if (inFlight_ > 0) --inFlight_;
  const Signal signal = judge(result);
  const Clock::Steady now = clock_.steady();
  if (signal == Signal::Overloaded) {
    const auto wait = http::parseRetryAfter(
        http::findHeader(result.response().headers, "Retry-After").value_or(""), clock_.wall());
    if (wait)
      heldUntil_ = std::max(heldUntil_, now + std::min<std::chrono::seconds>(*wait, kLongestHold));
  }
  record(signal, now - startedAt, startedAt, inFlightBefore);
  pump();
}

void ConcurrencyLimit::tick() { pump(); }

void ConcurrencyLimit::restart() {
  threshold_ = std::max(limit_ / 2, 2.0);
  limit_ = 1;
  lastShrink_ = clock_.steady();
  publish();
}

void ConcurrencyLimit::record(Signal signal, Clock::Steady::duration latency,
                              Clock::Steady startedAt, std::size_t inFlightBefore) {
  const Clock::Steady now = clock_.steady();
  if (now - windowStart_ >= kFloorWindow) {
    lastBest_ = windowBest_;
    windowBest_ = Clock::Steady::duration::max();
    windowStart_ = now;
  }
  // Only answers count toward the floor: a failure may come back at once.
  if (signal != Signal::Failed) windowBest_ = std::min(windowBest_, latency);
  smoothedSeconds_ = smoothedSeconds_ == 0 ? seconds(latency)
                                           : smoothedSeconds_ * 0.875 + seconds(latency) * 0.125;
  // One shrink a round: what was sent before the last one says nothing new.
  const bool news = startedAt >= lastShrink_;
  switch (signal) {
    case Signal::Overloaded:
      if (news) {
        // Each "too many" at the same point makes probing past it rarer.
        if (overloadedAt_ != 0 && inFlightBefore + 1 >= overloadedAt_) {
          probePeriod_ = std::min<Clock::Steady::duration>(probePeriod_ * 2, kLongestProbePeriod);
        }
        overloadedAt_ = inFlightBefore + 1;
        shrinkTo(std::min(limit_ * kGentleShrink, static_cast<double>(inFlightBefore)));
      }
      break;
    case Signal::Failed:
      if (news) shrinkTo(limit_ * kHardShrink);
      break;
    case Signal::Fine: {
      if (smoothedSeconds_ > seconds(slowLatency())) {
        if (news) shrinkTo(limit_ * kGentleShrink);
        break;
      }
      // Grown only while it is what holds the requests back: it was full while this one ran.
      if (lastFull_ < startedAt) break;
      if (limit_ < threshold_) {
        limit_ += 1;
      } else if (overloadedAt_ != 0 && limit_ + 1 >= static_cast<double>(overloadedAt_)) {
        if (now - lastProbe_ >= probePeriod_) {
          limit_ += 1;
          lastProbe_ = now;
          // Past the point the platform said too many, and taken: it takes more now.
          if (limit_ > static_cast<double>(overloadedAt_)) {
            overloadedAt_ = 0;
            probePeriod_ = kProbePeriod;
          }
        }
      } else {
        limit_ += 1 / limit_;
      }
      limit_ = std::min(limit_, ceiling_);
      publish();
      break;
    }
  }
}

void ConcurrencyLimit::shrinkTo(double limit) {
  limit_ = std::clamp(std::floor(limit), 1.0, ceiling_);
  threshold_ = limit_;
  lastShrink_ = clock_.steady();
  lastProbe_ = lastShrink_;
  publish();
}

void ConcurrencyLimit::pump() {
  while (!waiting_.empty() && inFlight_ < limit() && !heldUntil()) {
    std::function<void()> start = std::move(waiting_.front());
    waiting_.pop_front();
    ++inFlight_;
    start();
  }
  if (inFlight_ >= limit() || !waiting_.empty()) lastFull_ = clock_.steady();
  publish();
}

void ConcurrencyLimit::publish() const { metrics::deliveryRequests(limit(), inFlight_); }

}  // namespace orvo
