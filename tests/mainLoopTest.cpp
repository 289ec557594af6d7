#include "service/mainLoop.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/ticker.h"
#include "support/fakeClock.h"
#include "support/logCapture.h"

namespace orvo {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

struct Event {
  std::string what;
  minutes at;
  bool operator==(const Event&) const = default;
};

class MainLoopTest : public ::testing::Test {
 protected:
  // Runs the loop until `until` has passed, noting every run with the minute it started. Time
  // moves only when the loop sleeps or a run says it took a while.
  void run(minutes pollPeriod, minutes until, std::uint32_t seed = 1) {
    MainLoopRuns runs;
    runs.poll = [&] {
      events.push_back({"poll", elapsed()});
      clock->advance(pollDuration);
    };
    runs.registerDevices = [&] { events.push_back({"register", elapsed()}); };
    runs.deleteDevices = [&] { events.push_back({"delete", elapsed()}); };
    runMainLoop(
        runs, pollPeriod, *clock, [&] { return elapsed() <= until; }, std::mt19937(seed));
  }
  std::vector<std::string> whats() const {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(e.what);
    return out;
  }

  minutes elapsed() { return std::chrono::duration_cast<minutes>(clock->elapsed()); }

  LogCapture log{"error"};
  std::unique_ptr<FakeClock> clock = std::make_unique<FakeClock>();
  std::chrono::steady_clock::duration pollDuration{0};
  std::vector<Event> events;
};

TEST_F(MainLoopTest, FirstPollAfterOnePeriodAndMaintenanceEveryMinute) {
  run(minutes(5), minutes(11));
  std::vector<Event> polls, registrations;
  for (const Event& e : events) {
    if (e.what == "poll") polls.push_back(e);
    if (e.what == "register") registrations.push_back(e);
  }
  EXPECT_EQ(polls, (std::vector<Event>{{"poll", minutes(5)}, {"poll", minutes(10)}}));
  ASSERT_EQ(registrations.size(), 11u);
  for (std::size_t i = 0; i < registrations.size(); ++i) {
    EXPECT_EQ(registrations[i].at, minutes(i + 1));
  }
}

TEST_F(MainLoopTest, RegistrationAlwaysComesRightBeforeDeletion) {
  run(minutes(1), minutes(30));
  const auto w = whats();
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == "register") {
      ASSERT_LT(i + 1, w.size());
      EXPECT_EQ(w[i + 1], "delete");
    }
    if (w[i] == "delete") {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(w[i - 1], "register");
    }
  }
}

TEST_F(MainLoopTest, ALongRunLeavesOnePendingTickNotABacklog) {
  // Polling every 2 minutes; each poll lasts three periods. The ticks that fall due during a
  // poll collapse into one, so the next poll starts right after, and never two in a row
  // without a new tick.
  pollDuration = minutes(6);
  run(minutes(2), minutes(20));
  std::vector<minutes> pollStarts;
  int maintenanceRuns = 0;
  for (const Event& e : events) {
    if (e.what == "poll") pollStarts.push_back(e.at);
    maintenanceRuns += e.what == "register";
  }
  EXPECT_EQ(pollStarts, (std::vector<minutes>{minutes(2), minutes(8), minutes(14), minutes(20)}));
  // One maintenance run at minute 1, then at most one per long poll.
  EXPECT_GE(maintenanceRuns, 4);
  EXPECT_LE(maintenanceRuns, 5);
}

TEST(Ticker, KeepsOnePendingTickAndStaysOnItsGrid) {
  const Clock::Steady start{};
  Ticker t(start, minutes(2));
  t.advance(start + minutes(1));
  EXPECT_FALSE(t.pending());
  t.advance(start + minutes(9));
  ASSERT_TRUE(t.pending());
  EXPECT_EQ(t.take(), start + minutes(2));
  EXPECT_FALSE(t.pending());
  EXPECT_EQ(t.nextDue(), start + minutes(10));
  t.advance(start + minutes(10));
  EXPECT_EQ(t.take(), start + minutes(10));
}

TEST_F(MainLoopTest, EitherTimerMayGoFirstWhenBothAreDue) {
  int pollFirst = 0, maintenanceFirst = 0;
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    events.clear();
    clock = std::make_unique<FakeClock>();
    run(minutes(1), minutes(1), seed);
    ASSERT_EQ(events.size(), 3u);
    (events[0].what == "poll" ? pollFirst : maintenanceFirst)++;
  }
  EXPECT_GT(pollFirst, 5);
  EXPECT_GT(maintenanceFirst, 5);
}

TEST_F(MainLoopTest, TicksAreLoggedAtDebugWithTheirTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  logging::setup("debug", "json");
  run(minutes(2), minutes(2), 7);
  int polling = 0, maintaining = 0;
  for (const std::string& l : log.lines()) {
    polling += l.find("\"message\":\"Polling @ 2026-12-15 00:02:00 ") != std::string::npos;
    maintaining += l.find("\"message\":\"Maintaining @ 2026-12-15 00:0") != std::string::npos;
  }
  EXPECT_EQ(polling, 1);
  EXPECT_EQ(maintaining, 2);
}

}  // namespace
}  // namespace orvo
