// The adaptive limit of the platform's requests in flight, and the gate every delivery request
// passes. The limit moves between 1 and a ceiling as TCP's congestion window does: it grows by
// one per round of answers that come back fine at a latency near the best seen (doubling from 1
// until the first sign of trouble, then one at a time), and shrinks at once on a sign that the
// platform has had enough: a 429 or 503 (to just below the requests in flight then, at least
// by a tenth), no answer, a 408 or 504 (by half), answers well slower than the best seen (by a
// tenth). One shrink per round: answers to requests sent before the last shrink do not shrink it
// again. Past the point where the platform last said "too many" it grows by one a second at
// most, and more rarely each time the platform says it again there (up to once a minute), so
// that it sits just below a platform's own cap rather than bouncing off it.
//
// The latency it judges is the platform's own (from the request's first byte sent to the
// answer's first byte), never the time a request waited for a slot or for the engine's thread:
// a busy service with a fast platform does not shrink it. Each kind of request (lookup, upload)
// has its own best latency of the last 30 to 60 s, taken from the answers that carry work only
// (a 429 answered at once says nothing of how long work takes); answers count as slow when the
// moving average (an eighth for each new one) of how far each lies past twice its kind's best
// and 50 ms more is above zero: the margin takes a platform's everyday jitter, and fast lookups
// beside slow uploads do not make the uploads look queued.
//
// A 429 says "fewer at once", not "stop": the limit shrinks and every other request goes on. The
// limit keeps slots and latency alone: which device waits, and when every request is held, is the
// road governor's (delivery/roadGovernor.h). At a stop every request still waiting for a slot is
// told it was interrupted, and so is every later one.
// The engine's thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

#include "platform/platformAnswer.h"
#include "support/clock.h"

namespace orvo {

class ConcurrencyLimit {
 public:
  // What an answer says of the platform's load.
  enum class Signal { Fine, Overloaded, Failed };
  static Signal judge(const PlatformAnswer& answer);

  ConcurrencyLimit(std::size_t ceiling, Clock& clock);
  ConcurrencyLimit(const ConcurrencyLimit&) = delete;
  ConcurrencyLimit& operator=(const ConcurrencyLimit&) = delete;

  // Runs `start` when a request may start (at once, or later in the order asked), or
  // `interrupted` instead once the limit is stopped.
  void enter(std::function<void()> start, std::function<void()> interrupted);
  // The answer to a request that entered at `startedAt` with `inFlightBefore` others in flight.
  void leave(const PlatformAnswer& answer, Clock::Steady startedAt, std::size_t inFlightBefore);
  // After the platform breaker closes: the next request goes alone, then the limit grows again.
  void restart();
  // Every request waiting, and every later one, is interrupted.
  void stop();
  // Runs `notice` once, the next time a request could start at once: for a caller that found no
  // room (another user of the limit holds it) and has nothing of its own waiting in it.
  void noticeRoom(std::function<void()> notice);

  std::size_t limit() const;
  std::size_t inFlight() const { return inFlight_; }
  std::size_t waiting() const { return waiting_.size(); }
  // Whether a new request would start at once.
  bool hasRoom() const;

  // The latency above which answers of a kind count as slow.
  Clock::Steady::duration slowLatency(PlatformRequest kind) const;

 private:
  struct Waiting {
    std::function<void()> start;
    std::function<void()> interrupted;
  };
  void record(Signal signal, const PlatformAnswer& answer, Clock::Steady startedAt,
              std::size_t inFlightBefore);
  bool slow(const PlatformAnswer& answer);
  void shrinkTo(double limit);
  void pump();
  void publish() const;

  const double ceiling_;
  Clock& clock_;
  double limit_ = 1;
  double threshold_;  // below it the limit doubles each round
  Clock::Steady lastShrink_{};
  Clock::Steady lastProbe_{};
  Clock::Steady lastFull_{};  // the last time as many were in flight as it allows, or more waited
  std::size_t overloadedAt_ = 0;  // requests in flight when the platform last said too many
  // How often the limit may probe past that point: 1 s, doubling with each "too many" there.
  Clock::Steady::duration probePeriod_ = std::chrono::seconds(1);
  // The best latency of each kind in this and the last window of 30 s: a platform that got
  // slower for good gets a new floor.
  struct Floor {
    std::chrono::microseconds windowBest = std::chrono::microseconds::max();
    std::chrono::microseconds lastBest = std::chrono::microseconds::max();
  };
  Floor floors_[2];
  Clock::Steady windowStart_{};
  // The moving average of how far answers lie past their kind's slow latency, in seconds.
  double smoothedExcess_ = 0;
  bool smoothed_ = false;
  bool stopped_ = false;
  std::size_t inFlight_ = 0;
  std::deque<Waiting> waiting_;
  std::function<void()> roomNotice_;
};

}  // namespace orvo
