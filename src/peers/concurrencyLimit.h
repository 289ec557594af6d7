// The adaptive limit of the platform's requests in flight, and the gate every delivery request
// passes. The limit moves between 1 and a ceiling as TCP's congestion window does: it grows by
// one per round of answers that come back fine at a latency near the best seen (doubling from 1
// until the first sign of trouble, then one at a time), and shrinks at once on a sign that the
// platform has had enough: a 429 or 503 (to just below the requests in flight then, at least
// by a tenth), no answer, a 408 or 504 (by half), a latency well above the best seen (by a tenth).
// One shrink per round: answers to requests sent before the last shrink do not shrink it again.
// Past the point where the platform last said "too many" it grows by one a second at most, and
// more rarely each time the platform says it again there (up to once a minute), so that it sits
// just below a platform's own cap rather than bouncing off it.
// Engine thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

#include "core/clock.h"
#include "support/http.h"

namespace orvo {

class ConcurrencyLimit {
 public:
  // What an answer says of the platform's load.
  enum class Signal { Fine, Overloaded, Failed };
  static Signal judge(const http::Result& result);

  ConcurrencyLimit(std::size_t ceiling, Clock& clock);

  // Runs `start` now when a request may start, else when one may, in the order asked.
  void enter(std::function<void()> start);
  // The answer to a request that entered at `startedAt` with `inFlightBefore` others in flight.
  void leave(const http::Result& result, Clock::Steady startedAt, std::size_t inFlightBefore);
  // Starts what waits for a hold that has run out; called on the engine's ticks.
  void tick();
  // After a pause of the whole delivery: the next request goes alone, then the limit grows again.
  void restart();

  std::size_t limit() const;
  std::size_t inFlight() const { return inFlight_; }
  std::size_t waiting() const { return waiting_.size(); }
  // Whether a new request would start at once.
  bool hasRoom() const;
  // Until when the platform asked to be left alone (Retry-After), if it did.
  std::optional<Clock::Steady> heldUntil() const;

  // The latency above which answers count as slow: well above the best seen.
  Clock::Steady::duration slowLatency() const;

 private:
  void record(Signal signal, Clock::Steady::duration latency, Clock::Steady startedAt,
              std::size_t inFlightBefore);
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
  // The best latency of this and the last window of 30 s: a platform that got slower for good
  // gets a new floor.
  Clock::Steady windowStart_{};
  Clock::Steady::duration windowBest_ = Clock::Steady::duration::max();
  Clock::Steady::duration lastBest_ = Clock::Steady::duration::max();
  double smoothedSeconds_ = 0;
  Clock::Steady heldUntil_{};
  std::size_t inFlight_ = 0;
  std::deque<std::function<void()>> waiting_;
};

}  // namespace orvo
