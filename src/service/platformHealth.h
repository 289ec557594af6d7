// Whether the platform answers, kept by the service from the outcome of every request to it
// (an observer on the platform client's transport), for /health.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/clock.h"
#include "support/http.h"

namespace orvo {

// Safe to use from any thread.
class PlatformHealth {
 public:
  // Counts as an answer at `start`: a service that has only just needed the platform has not
  // been left without answers for long.
  explicit PlatformHealth(Clock::Steady start);
  void recordAnswer(Clock::Steady at);
  void recordNoAnswer(std::string why);
  // A request's result as the platform client's transport reports it.
  void record(const http::Result& result, Clock::Steady at);
  // Why the platform counts as unreachable at `now`: its last request got no answer and none
  // has come for `grace`. Nothing while it answers, or while the service has not needed it.
  std::optional<std::string> problem(Clock::Steady now,
                                     std::chrono::steady_clock::duration grace) const;

  // The platform's latest answers, oldest first, for the status page: when, and its status
  // line ("201 Created") or why none came.
  static constexpr std::size_t kLatestAnswers = 10;
  struct Answer {
    Clock::Steady at;
    std::string status;
  };
  std::vector<Answer> latestAnswers() const;

 private:
  void remember(Clock::Steady at, std::string status);
  std::deque<Answer> latest_;
  mutable std::mutex mutex_;
  Clock::Steady lastAnswer_;
  bool lastFailed_ = false;
  std::string lastFailure_;
};

}  // namespace orvo
