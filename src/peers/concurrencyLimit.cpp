/*
 * Moves the number of requests allowed at once up and down by the answers they get. enter queues a
 * start and pump runs it once a slot is free; the caller reports the end through leave, which
 * frees the slot, lets the answer move limit_ and pumps again. Nothing here takes a lock, so calls
 * must not overlap.
 */
#include "peers/concurrencyLimit.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/metrics.h"

namespace orvo {
namespace {

constexpr std::chrono::seconds kFloorWindow{30};
constexpr std::chrono::seconds kProbePeriod{1};
constexpr std::chrono::seconds kLongestProbePeriod{60};
// Answers this much slower than twice the best seen say the platform queues them.
constexpr std::chrono::milliseconds kSlowMargin{50};
constexpr double kGentleShrink = 0.9;
constexpr double kHardShrink = 0.5;

double seconds(std::chrono::microseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

ConcurrencyLimit::Signal ConcurrencyLimit::judge(const PlatformAnswer& answer) {
  using Verdict = PlatformAnswer::Verdict;
  // Tested before the status: with status 0 such an answer would otherwise count as Failed and
  // halve the limit.
  if (answer.verdict == Verdict::Interrupted || answer.verdict == Verdict::Withheld) {
    return Signal::Fine;
  }
  if (answer.status == 0) return Signal::Failed;
  if (answer.overloaded()) return Signal::Overloaded;
  if (answer.status == 408 || answer.status == 504) return Signal::Failed;
  return Signal::Fine;
}

// A ceiling of 0 counts as 1. With the threshold at the ceiling, the first growth is by one per
// fine answer.
ConcurrencyLimit::ConcurrencyLimit(std::size_t ceiling, Clock& clock)
    : ceiling_(static_cast<double>(std::max<std::size_t>(ceiling, 1))),
      clock_(clock),
      threshold_(ceiling_) {
  windowStart_ = clock_.steady();
  publish();
}

// The fraction is cut off: 4.75 allows 4 requests, and the small steps add up in limit_ until it
// reaches 5.
std::size_t ConcurrencyLimit::limit() const { return static_cast<std::size_t>(limit_); }

bool ConcurrencyLimit::hasRoom() const {
  return waiting_.empty() && inFlight_ < limit() && !stopped_;
}

Clock::Steady::duration ConcurrencyLimit::slowLatency(PlatformRequest kind) const {
  const Floor& floor = floors_[static_cast<std::size_t>(kind)];
  const auto best = std::min(floor.windowBest, floor.lastBest);
  // With no answer timed yet nothing is slow; doubling the maximum would overflow.
  if (best == std::chrono::microseconds::max()) return Clock::Steady::duration::max();
  return 2 * best + kSlowMargin;
}

void ConcurrencyLimit::enter(std::function<void()> start, std::function<void()> interrupted) {
  waiting_.push_back({std::move(start), std::move(interrupted)});
  pump();
}

void ConcurrencyLimit::leave(const PlatformAnswer& answer, Clock::Steady startedAt,
                             std::size_t inFlightBefore) {
  if (inFlight_ > 0) --inFlight_;
  if (answer.verdict != PlatformAnswer::Verdict::Interrupted) {
    record(judge(answer), answer, startedAt, inFlightBefore);
  }
  pump();
}

// From 40, the threshold becomes 20 and the limit 1, so it climbs quickly to 20 and slowly after.
// Requests already under way can no longer shrink it.
void ConcurrencyLimit::restart() {
  threshold_ = std::max(limit_ / 2, 2.0);
  limit_ = 1;
  lastShrink_ = clock_.steady();
  publish();
}

void ConcurrencyLimit::stop() {
  stopped_ = true;
  roomNotice_ = nullptr;
  pump();
}

// Only stores the notice, replacing an earlier one; a later pump that finds room calls it, once.
void ConcurrencyLimit::noticeRoom(std::function<void()> notice) {
  if (stopped_) return;
  roomNotice_ = std::move(notice);
}

bool ConcurrencyLimit::slow(const PlatformAnswer& answer) {
  const Clock::Steady now = clock_.steady();
  // A best is dropped at the second turnover, so a platform that stays slower gets a new floor.
  if (now - windowStart_ >= kFloorWindow) {
    for (Floor& floor : floors_) {
      floor.lastBest = floor.windowBest;
      floor.windowBest = std::chrono::microseconds::max();
    }
    windowStart_ = now;
  }
  Floor& floor = floors_[static_cast<std::size_t>(answer.request)];
  // Taken in before slowLatency is asked: a first answer of 80 ms is held against 210 ms.
  floor.windowBest = std::min(floor.windowBest, answer.latency);
  const double excess =
      seconds(answer.latency) - std::chrono::duration<double>(slowLatency(answer.request)).count();
  // One slow answer rarely decides: after a steady -100 ms, one 400 ms over gives -87.5 + 50 =
  // -37.5, still not slow.
  smoothedExcess_ = smoothed_ ? smoothedExcess_ * 0.875 + excess * 0.125 : excess;
  smoothed_ = true;
  return smoothedExcess_ > 0;
}

void ConcurrencyLimit::record(Signal signal, const PlatformAnswer& answer, Clock::Steady startedAt,
                              std::size_t inFlightBefore) {
  const Clock::Steady now = clock_.steady();
  // One shrink a round: what was sent before the last one says nothing new.
  const bool news = startedAt >= lastShrink_;
  switch (signal) {
    case Signal::Overloaded:
      if (news) {
        // Each "too many" at the same point makes probing past it rarer.
        if (overloadedAt_ != 0 && inFlightBefore + 1 >= overloadedAt_) {
          probePeriod_ = std::min<Clock::Steady::duration>(probePeriod_ * 2, kLongestProbePeriod);
        }
        // The refused request counts too: with 15 others and a limit of 20, the mark is 16 and the
        // limit drops to min(18, 15) = 15.
        overloadedAt_ = inFlightBefore + 1;
        shrinkTo(std::min(limit_ * kGentleShrink, static_cast<double>(inFlightBefore)));
      }
      break;
    case Signal::Failed:
      if (news) shrinkTo(limit_ * kHardShrink);
      break;
    case Signal::Fine: {
      // Only answers that carry work tell how long work takes: a failure or a "too many" may
      // come back at once.
      if (slow(answer)) {
        if (news) shrinkTo(limit_ * kGentleShrink);
        break;
      }
      // Grown only while it is what holds the requests back: it was full while this one ran.
      if (lastFull_ < startedAt) break;
      if (limit_ < threshold_) {
        limit_ += 1;
      } else if (overloadedAt_ != 0 && limit_ + 1 >= static_cast<double>(overloadedAt_)) {
        // With the mark at 16, growth from 15 takes one step per period; reaching 17 clears the
        // mark.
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
        // About one more per full round: at 10, some ten fine answers add one.
        limit_ += 1 / limit_;
      }
      limit_ = std::min(limit_, ceiling_);
      publish();
      break;
    }
  }
}

void ConcurrencyLimit::shrinkTo(double limit) {
  // The lower bound keeps one request going: half of 1 floors to 0 and is raised to 1.
  limit_ = std::clamp(std::floor(limit), 1.0, ceiling_);
  threshold_ = limit_;
  lastShrink_ = clock_.steady();
  // Makes the next probe wait a full period after the shrink.
  lastProbe_ = lastShrink_;
  publish();
}

void ConcurrencyLimit::pump() {
  if (stopped_) {
    // Each told in order; what a told caller enters meanwhile is told too.
    while (!waiting_.empty()) {
      Waiting w = std::move(waiting_.front());
      waiting_.pop_front();
      w.interrupted();
    }
    publish();
    return;
  }
  while (!waiting_.empty() && inFlight_ < limit()) {
    std::function<void()> start = std::move(waiting_.front().start);
    waiting_.pop_front();
    // Dequeued and counted before the call, so a start that enters or leaves again finds the state
    // right.
    ++inFlight_;
    start();
  }
  // record compares this time with a request's start to tell whether the limit was holding
  // requests back.
  if (inFlight_ >= limit() || !waiting_.empty()) lastFull_ = clock_.steady();
  publish();
  // Cleared before it runs, so the notice can register another from within.
  if (roomNotice_ && hasRoom()) std::exchange(roomNotice_, nullptr)();
}

void ConcurrencyLimit::publish() const { metrics::deliveryRequests(limit(), inFlight_); }

}  // namespace orvo
