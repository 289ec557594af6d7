#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/heartbeat.h"
#include "peers/transport.h"
#include "service/operations.h"
#include "support/fakeClock.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr milliseconds kPeriod{400};
constexpr milliseconds kOverrun{100};

TEST(WatchdogTest, ALoopLivesWhileItBeatsOrWaitsOnRequestsInsideTheirLimits) {
  struct Case {
    std::string name;
    bool monitorRuns;
    milliseconds mainAgo;
    milliseconds monitorAgo;
    // When the main loop's request in flight falls due, from now; none without.
    std::optional<milliseconds> mainRequestDue;
    bool notify;
  };
  for (const Case& c : {
           Case{"both just beat", true, 0ms, 0ms, {}, true},
           Case{"main beat just within the period", true, 399ms, 0ms, {}, true},
           Case{"main silent for the period", true, 400ms, 0ms, {}, false},
           Case{"monitor beat just within the period", true, 0ms, 399ms, {}, true},
           Case{"monitor silent for the period", true, 0ms, 400ms, {}, false},
           Case{"a silent monitor that does not run", false, 0ms, 10s, {}, true},
           Case{"main silent, monitor off", false, 400ms, 0ms, {}, false},
           Case{"main silent for minutes, waiting on a slow peer", true, 3min, 0ms, 1s, true},
           Case{"a request just past its limit, within the overrun", true, 3min, 0ms, -99ms, true},
           Case{"a request past its limit and the overrun", true, 3min, 0ms, -100ms, false},
           Case{"a request past its limits while another thread of the loop beats", true, 0ms, 0ms,
                -1s, false},
       }) {
    const Clock::Steady now{1h};
    Heartbeats beats(Clock::Steady{});
    beats.record(Loop::Main, now - c.mainAgo);
    beats.record(Loop::CacheMonitor, now - c.monitorAgo);
    if (c.mainRequestDue) beats.beginWait(Loop::Main, now + *c.mainRequestDue);
    const LivenessJudge judge(kPeriod, c.monitorRuns, kOverrun);
    EXPECT_EQ(judge.shouldNotify(beats, now), c.notify) << c.name;
  }
}

TEST(WatchdogTest, NamesTheStuckLoopsForTheProbes) {
  const Clock::Steady now{1h};
  Heartbeats beats(now - 10s);
  beats.beginWait(Loop::Main, now - 45s);
  EXPECT_EQ(LivenessJudge(kPeriod, true, 30s).stuckLoops(beats, now),
            (std::vector<std::string>{
                "the main loop has waited on a request for 45 s past its time limit",
                "the cache monitor has not beaten for 10 s"}));
}

TEST(WatchdogTest, PingsEveryHalfPeriodAndStopsOncePeriodAfterALoopStoppedBeating) {
  FakeClock clock;
  Heartbeats beats(clock.steady());
  std::vector<milliseconds> heard;
  // Each look at keepGoing is a moment in the loops' lives: the main loop beats throughout, the
  // cache monitor gets stuck after its beat at 1 s.
  runWatchdog(
      LivenessJudge(kPeriod, true, kOverrun), beats, clock,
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

// A transport that stands for a peer: each request takes the time the test says, on the clock.
class SlowPeer final : public Transport {
 public:
  explicit SlowPeer(std::function<void()> during) : during_(std::move(during)) {}
  http::Result send(const http::Request&, std::string_view) override {
    during_();
    return http::Result::failure("no answer");
  }

 private:
  std::function<void()> during_;
};

TEST(WatchdogTest, KeepsPingingWhileTheMainLoopWaitsOnASlowRequestAndStopsOnceOneOverrunsIt) {
  // The main loop sends its requests through the peers' measured transport, as in the service:
  // a request limited to 1 s that answers at its limit (more than the watchdog's period of
  // silence), a beat, then one that never comes back. The watchdog runs while each is out.
  FakeClock clock;
  const ScopedServiceClock scoped(clock);
  Heartbeats& beats = loopHeartbeats();
  const LoopThread inLoop(Loop::Main);
  std::function<void()> nextMoment;
  SlowPeer peer([&] { nextMoment(); });
  MeasuredTransport transport("orvo", peer);
  http::Request request;
  request.limits = http::Limits{};
  request.limits->total = 1s;

  std::vector<milliseconds> heard;
  bool inFirstRequest = false;
  bool inStuckRequest = false;
  const LivenessJudge judge(kPeriod, false, kOverrun);
  auto watch = [&] {
    runWatchdog(
        judge, beats, clock,
        [&] {
          const auto at = clock.elapsed();
          if (inFirstRequest) return at < 1s;  // the answer comes: back to the main loop
          return !inStuckRequest || at < 4s;
        },
        [&] { heard.push_back(std::chrono::duration_cast<milliseconds>(clock.elapsed())); });
  };
  nextMoment = [&] { watch(); };
  heartbeat(Loop::Main);
  inFirstRequest = true;
  transport.send(request, "update");  // 0 to 1 s
  inFirstRequest = false;
  EXPECT_EQ(beats.last(Loop::Main), clock.steady()) << "the answer is a beat";
  clock.advance(200ms);  // the loop works and beats, then asks again at 1.2 s
  heartbeat(Loop::Main);
  inStuckRequest = true;
  transport.send(request, "update");  // due at 2.2 s, stuck beyond

  std::vector<milliseconds> expected;
  // During the first request, from 0 to 800 ms (the look at 1 s comes after the answer).
  for (milliseconds at = 0ms; at < 1s; at += 200ms) expected.push_back(at);
  // During the second, from 1.2 s: up to its limit plus the overrun, and not after.
  for (milliseconds at = 1200ms; at <= 2200ms; at += 200ms) expected.push_back(at);
  EXPECT_EQ(heard, expected);
  EXPECT_FALSE(beats.earliestDeadline(Loop::Main)) << "every request that ended is forgotten";
}

TEST(WatchdogTest, RequestsOfAThreadOfNoLoopMarkNothing) {
  FakeClock clock;
  const ScopedServiceClock scoped(clock);
  std::optional<Clock::Steady> seen = clock.steady();
  SlowPeer peer([&] { seen = loopHeartbeats().earliestDeadline(Loop::CacheMonitor); });
  MeasuredTransport transport("orvo", peer);
  transport.send(http::Request{}, "update");
  EXPECT_FALSE(seen);

  // The threads a loop starts for its work name the loop; the transport's limits apply (here
  // the built-in ones).
  const LoopThread monitor(Loop::CacheMonitor);
  std::thread([&, loop = currentLoop()] {
    const LoopThread inLoop(loop);
    transport.send(http::Request{}, "update");
  }).join();
  EXPECT_EQ(seen, clock.steady() + http::Limits{}.total);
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
