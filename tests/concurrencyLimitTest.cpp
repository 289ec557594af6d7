#include "peers/concurrencyLimit.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/fakeClock.h"
#include "support/manualTimers.h"

namespace orvo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::ManualTimers;

// An answer of the platform read once: its status and the platform's own time.
PlatformAnswer answer(int status, milliseconds latency = milliseconds(20)) {
  PlatformAnswer a;
  a.status = status;
  a.verdict = status == 0                     ? PlatformAnswer::Verdict::NotNow
              : status >= 200 && status < 300 ? PlatformAnswer::Verdict::Taken
                                              : PlatformAnswer::Verdict::NotNow;
  a.latency = latency;
  return a;
}

// Requests through the limit against a platform that answers after a fixed time, taking at
// most `cap` at once (429 beyond): runs `rounds` rounds, each starting what the limit lets
// through and answering them all.
struct Platform {
  ConcurrencyLimit& limit;
  ManualTimers& timers;
  std::size_t cap;
  std::size_t answered = 0;
  std::size_t tooMany = 0;

  void run(int rounds, std::size_t demand = 10'000) {
    for (int round = 0; round < rounds; ++round) {
      struct Started {
        Clock::Steady at;
        std::size_t before;
      };
      std::vector<Started> started;
      for (std::size_t i = 0; i < demand && limit.hasRoom(); ++i) {
        limit.enter(
            [&] {
              started.push_back({timers.clock().steady(), limit.inFlight() - 1});
            },
            [] {});
      }
      timers.advance(milliseconds(20));
      std::size_t taken = 0;
      for (const Started& s : started) {
        const bool over = ++taken > cap;
        ++answered;
        if (over) ++tooMany;
        limit.leave(answer(over ? 429 : 200), s.at, s.before);
      }
    }
  }
};

struct LimitTest : ::testing::Test {
  FakeClock clock;
  ManualTimers timers{clock};
};

TEST_F(LimitTest, GrowsFromOneWhileAnswersComeBackFineUpToTheCeiling) {
  ConcurrencyLimit limit(64, clock);
  EXPECT_EQ(limit.limit(), 1u);
  Platform platform{limit, timers, 10'000};
  platform.run(5);
  EXPECT_GE(limit.limit(), 16u);  // doubling a round at first
  platform.run(100);
  EXPECT_EQ(limit.limit(), 64u);
  // Little demand: the limit does not grow for requests it does not hold back.
  ConcurrencyLimit idle(64, clock);
  Platform few{idle, timers, 10'000};
  few.run(50, 1);
  EXPECT_LE(idle.limit(), 2u);
}

TEST_F(LimitTest, SettlesJustBelowAPlatformsOwnCap) {
  ConcurrencyLimit limit(256, clock);
  Platform platform{limit, timers, 32};
  platform.run(3000);  // a minute of 20 ms rounds
  EXPECT_LE(limit.limit(), 33u);
  EXPECT_GE(limit.limit(), 28u);
  // Few requests answered 429: past the cap it probes once a second at most.
  EXPECT_LT(static_cast<double>(platform.tooMany) / static_cast<double>(platform.answered), 0.05);
}

TEST_F(LimitTest, ShrinksOnceARoundOnTrouble) {
  struct Case {
    int status;
    std::size_t after;  // from 40, with 40 in flight
  };
  const Case cases[] = {
      {429, 36},  // a tenth off
      {503, 36},  // a tenth off
      {504, 20},  // half
      {408, 20},  // half
      {0, 20},    // no answer: half
      {500, 40},  // the platform's word, not its load
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ConcurrencyLimit limit(40, clock);
    Platform platform{limit, timers, 10'000};
    platform.run(10);
    ASSERT_EQ(limit.limit(), 40u);
    const Clock::Steady sent = clock.steady();
    for (int i = 0; i < 40; ++i) limit.enter([] {}, [] {});
    timers.advance(milliseconds(20));
    limit.leave(answer(c.status), sent, 39);
    EXPECT_EQ(limit.limit(), c.after);
    // The rest of the round says nothing new.
    for (int i = 0; i < 39; ++i) limit.leave(answer(c.status), sent, 39);
    EXPECT_EQ(limit.limit(), c.after);
  }
}

// A 429 with Retry-After says "fewer at once": nothing else waits (which device waits is the
// road's governor's, not the limit's). After the breaker closes, a restart goes alone.
TEST_F(LimitTest, A429HoldsNothingAndARestartGoesAlone) {
  ConcurrencyLimit limit(8, clock);
  Platform platform{limit, timers, 10'000};
  platform.run(20);
  ASSERT_EQ(limit.limit(), 8u);
  const Clock::Steady sent = clock.steady();
  limit.enter([] {}, [] {});
  PlatformAnswer tooMany = answer(429);
  tooMany.retryAfter = seconds(2);
  limit.leave(tooMany, sent, 0);
  EXPECT_TRUE(limit.hasRoom());
  int started = 0;
  limit.enter([&] { ++started; }, [] {});
  EXPECT_EQ(started, 1);
  limit.leave(answer(200), clock.steady(), 0);

  limit.restart();
  EXPECT_EQ(limit.limit(), 1u);
  limit.enter([] {}, [] {});
  EXPECT_FALSE(limit.hasRoom());
}

TEST_F(LimitTest, AStopInterruptsEveryWaitingRequestAndEveryLaterOne) {
  ConcurrencyLimit limit(1, clock);
  int started = 0;
  int interrupted = 0;
  // The first holds the only slot; the others wait for it.
  for (int i = 0; i < 4; ++i) limit.enter([&] { ++started; }, [&] { ++interrupted; });
  limit.stop();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(interrupted, 3);
  limit.enter([&] { ++started; }, [&] { ++interrupted; });
  EXPECT_EQ(interrupted, 4);
}

// The latency judged is the platform's own: a service too busy to take its answers at once (the
// requests' wall time long) with a fast platform does not shrink the limit; a slow platform does.
TEST_F(LimitTest, OnlyThePlatformsOwnLatencyShrinksIt) {
  for (const bool platformSlow : {false, true}) {
    SCOPED_TRACE(platformSlow ? "slow platform" : "slow service");
    ConcurrencyLimit limit(256, clock);
    Platform platform{limit, timers, 10'000};
    platform.run(30);
    const std::size_t before = limit.limit();
    for (int i = 0; i < 20; ++i) {
      const Clock::Steady sent = clock.steady();
      limit.enter([] {}, [] {});
      // 500 ms pass between the request and the service reading its answer either way.
      timers.advance(milliseconds(500));
      limit.leave(answer(200, milliseconds(platformSlow ? 400 : 20)), sent, limit.inFlight() - 1);
    }
    if (platformSlow) {
      EXPECT_LT(limit.limit(), before);
    } else {
      EXPECT_GE(limit.limit(), before);
    }
  }
}

// Answers that differ by kind, not by load: cheap lookups beside slow uploads, or a cap's 429s
// answered at once beside real answers. The platform's latency for each kind stays flat whatever
// the limit does, so nothing says it queues: the limit should reach what the platform takes.
TEST_F(LimitTest, FastAnswersOfAnotherKindDoNotMakeTheUsualOnesLookSlow) {
  struct Case {
    const char* name;
    std::size_t cap;       // 429 beyond it
    milliseconds taken;    // a 200's latency, every other request
    milliseconds other;    // the other requests' latency (lookups), 200 as well
    milliseconds tooMany;  // a 429's latency
    std::size_t atLeast;   // where the limit should be after a minute
  };
  const Case cases[] = {
      {"lookups 5 ms, uploads 150 ms, no cap", 10'000, milliseconds(150), milliseconds(5),
       milliseconds(1), 64},
      {"cap 32, 200s at 100 ms, 429s at 1 ms", 32, milliseconds(100), milliseconds(100),
       milliseconds(1), 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConcurrencyLimit limit(64, clock);
    std::size_t sent = 0;
    for (int round = 0; round < 400; ++round) {  // a minute of 150 ms rounds
      struct Started {
        Clock::Steady at;
        std::size_t before;
      };
      std::vector<Started> started;
      for (std::size_t i = 0; i < 10'000 && limit.hasRoom(); ++i) {
        limit.enter([&] { started.push_back({clock.steady(), limit.inFlight() - 1}); }, [] {});
      }
      timers.advance(milliseconds(150));
      std::size_t n = 0;
      for (const Started& s : started) {
        const bool over = ++n > c.cap;
        const bool lookup = (sent++ % 2) == 0;
        PlatformAnswer a = over ? answer(429, c.tooMany) : answer(200, lookup ? c.other : c.taken);
        if (lookup) a.request = PlatformRequest::Lookup;
        limit.leave(a, s.at, s.before);
      }
    }
    EXPECT_GE(limit.limit(), c.atLeast);
  }
}

// A caller that found no room (another user holds the limit) hears once when it frees, not
// before, and not after a stop.
TEST_F(LimitTest, ACallerWithoutRoomHearsOnceWhenItFrees) {
  ConcurrencyLimit limit(1, clock);
  const Clock::Steady sent = clock.steady();
  limit.enter([] {}, [] {});
  ASSERT_FALSE(limit.hasRoom());
  int heard = 0;
  limit.noticeRoom([&] { ++heard; });
  limit.enter([] {}, [] {});  // waits: the room goes to it first
  limit.leave(answer(200), sent, 0);
  EXPECT_EQ(heard, 0);
  limit.leave(answer(200), sent, 0);
  EXPECT_EQ(heard, 1);
  limit.enter([] {}, [] {});
  limit.leave(answer(200), sent, 0);
  EXPECT_EQ(heard, 1);
  limit.enter([] {}, [] {});
  limit.noticeRoom([&] { ++heard; });
  limit.stop();
  limit.leave(answer(200), sent, 0);
  EXPECT_EQ(heard, 1);
}

}  // namespace
}  // namespace orvo
