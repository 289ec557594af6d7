/*
 * Keeps the time of the last answer, the last failure and a short history under one mutex, which
 * each method takes for itself. The mutex is not recursive, so no method may call another while
 * holding it.
 */
#include "service/platformHealth.h"

#include <fmt/format.h>

namespace orvo {

PlatformHealth::PlatformHealth(Clock::Steady start) : lastAnswer_(start) {}

void PlatformHealth::recordAnswer(Clock::Steady at) {
  std::lock_guard lock(mutex_);
  lastFailed_ = false;
  lastAnswer_ = at;
}

// Leaves lastAnswer_ alone, so the silence is measured from the last real answer and not from the
// first failure.
void PlatformHealth::recordNoAnswer(std::string why) {
  std::lock_guard lock(mutex_);
  lastFailed_ = true;
  lastFailure_ = std::move(why);
}

void PlatformHealth::record(const http::Result& result, Clock::Steady at) {
  if (result) {
    recordAnswer(at);
    remember(at, result.response().status);
  } else {
    recordNoAnswer(result.error());
    remember(at, "no answer: " + result.error());
  }
}

void PlatformHealth::remember(Clock::Steady at, std::string status) {
  std::lock_guard lock(mutex_);
  latest_.push_back({at, std::move(status)});
  if (latest_.size() > kLatestAnswers) latest_.pop_front();
}

std::vector<PlatformHealth::Answer> PlatformHealth::latestAnswers() const {
  std::lock_guard lock(mutex_);
  return {latest_.begin(), latest_.end()};
}

std::optional<std::string> PlatformHealth::problem(
    Clock::Steady now, std::chrono::steady_clock::duration grace) const {
  std::lock_guard lock(mutex_);
  const auto silent = now - lastAnswer_;
  // With a grace of 60 s, a failure 59 s after the last answer is not yet a problem; at exactly 60
  // s it is.
  if (!lastFailed_ || silent < grace) return std::nullopt;
  return fmt::format("the platform has not answered for {} s: {}",
                     std::chrono::duration_cast<std::chrono::seconds>(silent).count(),
                     lastFailure_);
}

}  // namespace orvo
