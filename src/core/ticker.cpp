/*
 * A timer driven by the clock readings its caller passes in: advance() marks a tick pending and
 * moves the next due time on, take() hands that tick over. A separate function formats a wall time
 * for the records.
 */
#include "core/ticker.h"

#include <fmt/format.h>

#include <ctime>

namespace orvo {

std::string formatTickTime(Clock::Wall t) {
  const auto since = t.time_since_epoch();
  // Floor, not truncation, keeps the fraction non-negative before 1970: -0.25 s splits into -1 s
  // and 0.75 s.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  const std::time_t tt = static_cast<std::time_t>(seconds.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string fraction;
  if (nanos != 0) {
    fraction = fmt::format(".{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
  }
  char zone[32];
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  return fmt::format("{}{} {}", date, fraction, zone);
}

Ticker::Ticker(Clock::Steady start, std::chrono::steady_clock::duration period)
    : period_(period), next_(start + period) {}

void Ticker::advance(Clock::Steady now) {
  if (now < next_) return;
  if (!pending_) {
    pending_ = true;
    pendingDue_ = next_;
  }
  // Ticks missed while one was pending are dropped, and the schedule stays on its grid.
  const auto missed = (now - next_) / period_;
  // With a period of 10 s, next_ at 100 s and now at 125 s, missed is 2 and next_ becomes 130 s.
  // The period is a divisor and must not be zero.
  next_ += period_ * (missed + 1);
}

Clock::Steady Ticker::take() {
  pending_ = false;
  return pendingDue_;
}

}  // namespace orvo
