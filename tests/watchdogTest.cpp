#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/heartbeat.h"
#include "service/operations.h"
#include "support/fakeClock.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr milliseconds kPeriod{400};

TEST(WatchdogTest, NotifiesOnlyWhileEveryRunningLoopBeatWithinThePeriod) {
  struct Case {
    std::string name;
    bool monitorRuns;
    milliseconds mainAgo;
    milliseconds monitorAgo;
    bool notify;
  };
  for (const Case& c : {
           Case{"both just beat", true, 0ms, 0ms, true},
           Case{"main beat just within the period", true, 399ms, 0ms, true},
           Case{"main silent for the period", true, 400ms, 0ms, false},
           Case{"monitor beat just within the period", true, 0ms, 399ms, true},
           Case{"monitor silent for the period", true, 0ms, 400ms, false},
           Case{"a silent monitor that does not run", false, 0ms, 10s, true},
           Case{"main silent, monitor off", false, 400ms, 0ms, false},
       }) {
    const Clock::Steady now{1h};
    Heartbeats beats(Clock::Steady{});
    beats.record(Loop::Main, now - c.mainAgo);
    beats.record(Loop::CacheMonitor, now - c.monitorAgo);
    EXPECT_EQ(WatchdogJudge(kPeriod, c.monitorRuns).shouldNotify(beats, now), c.notify) << c.name;
  }
}

TEST(WatchdogTest, PingsEveryHalfPeriodAndStopsOncePeriodAfterALoopStoppedBeating) {
  FakeClock clock;
  Heartbeats beats(clock.steady());
  std::vector<milliseconds> heard;
  // Each look at keepGoing is a moment in the loops' lives: the main loop beats throughout, the
  // cache monitor gets stuck after its beat at 1 s.
  runWatchdog(
      WatchdogJudge(kPeriod, true), beats, clock,
      [&] {
        const auto at = clock.elapsed();
        beats.record(Loop::Main, clock.steady());
        if (at <= 1s) beats.record(Loop::CacheMonitor, clock.steady());
        return at < 3s;
      },
      [&] { heard.push_back(std::chrono::duration_cast<milliseconds>(clock.elapsed())); });
  EXPECT_EQ(heard, (std::vector<milliseconds>{0ms, 200ms, 400ms, 600ms, 800ms, 1000ms, 1200ms}));
  for (const auto pause : clock.sleeps()) EXPECT_EQ(pause, kPeriod / 2);
}

TEST(WatchdogTest, LoopsBeatOnTheServiceClock) {
  FakeClock clock;
  clock.advance(42min);
  const ScopedServiceClock scoped(clock);
  for (const Loop loop : {Loop::Main, Loop::CacheMonitor}) {
    heartbeat(loop);
    EXPECT_EQ(loopHeartbeats().last(loop), clock.steady());
  }
}

}  // namespace
}  // namespace orvo
