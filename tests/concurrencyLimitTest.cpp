#include "peers/concurrencyLimit.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/fakeClock.h"

namespace orvo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

http::Result answer(int code, http::Headers headers = {}) {
  http::Response response;
  response.code = code;
  response.headers = std::move(headers);
  return http::Result::success(std::move(response));
}

// Requests through the limit against a platform that answers after a fixed time, taking at
// most `cap` at once (429 beyond): runs `rounds` rounds, each starting what the limit lets
// through and answering them all.
struct Platform {
  ConcurrencyLimit& limit;
  FakeClock& clock;
  std::size_t cap;
  std::size_t answered = 0;
  std::size_t tooMany = 0;
  std::size_t mostInFlight = 0;

  void run(int rounds, std::size_t demand = 10'000) {
    for (int round = 0; round < rounds; ++round) {
      struct Started {
        Clock::Steady at;
        std::size_t before;
      };
      std::vector<Started> started;
      for (std::size_t i = 0; i < demand && limit.hasRoom(); ++i) {
        limit.enter([&] { started.push_back({clock.steady(), limit.inFlight() - 1}); });
      }
      mostInFlight = std::max(mostInFlight, limit.inFlight());
      clock.advance(milliseconds(20));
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

TEST(ConcurrencyLimit, GrowsFromOneWhileAnswersComeBackFineUpToTheCeiling) {
  FakeClock clock;
  ConcurrencyLimit limit(64, clock);
  EXPECT_EQ(limit.limit(), 1u);
  Platform platform{limit, clock, 10'000};
  platform.run(5);
  EXPECT_GE(limit.limit(), 16u);  // doubling a round at first
  platform.run(100);
  EXPECT_EQ(limit.limit(), 64u);
  // Little demand: the limit does not grow for requests it does not hold back.
  ConcurrencyLimit idle(64, clock);
  Platform few{idle, clock, 10'000};
  few.run(50, 1);
  EXPECT_LE(idle.limit(), 2u);
}

TEST(ConcurrencyLimit, SettlesJustBelowAPlatformsOwnCap) {
  FakeClock clock;
  ConcurrencyLimit limit(256, clock);
  Platform platform{limit, clock, 32};
  platform.run(3000);  // a minute of 20 ms rounds
  EXPECT_LE(limit.limit(), 33u);
  EXPECT_GE(limit.limit(), 28u);
  // Few requests answered 429: past the cap it probes once a second at most.
  EXPECT_LT(static_cast<double>(platform.tooMany) / static_cast<double>(platform.answered), 0.05);
}

TEST(ConcurrencyLimit, ShrinksOnceARoundOnTrouble) {
  struct Case {
    http::Result result;
    std::size_t after;  // from 40, with 40 in flight
  };
  const Case cases[] = {
      {answer(429), 36},                         // a tenth off
      {answer(503), 36},                         // a tenth off
      {answer(504), 20},                         // half
      {answer(408), 20},                         // half
      {http::Result::failure("no answer"), 20},  // half
      {answer(500), 40},                         // the platform's word, not its load
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    FakeClock clock;
    ConcurrencyLimit limit(40, clock);
    Platform platform{limit, clock, 10'000};
    platform.run(10);
    ASSERT_EQ(limit.limit(), 40u);
    const Clock::Steady sent = clock.steady();
    for (int i = 0; i < 40; ++i) limit.enter([] {});
    clock.advance(milliseconds(20));
    limit.leave(c.result, sent, 39);
    EXPECT_EQ(limit.limit(), c.after);
    // The rest of the round says nothing new.
    for (int i = 0; i < 39; ++i) limit.leave(c.result, sent, 39);
    EXPECT_EQ(limit.limit(), c.after);
  }
}

TEST(ConcurrencyLimit, AWaitThePlatformAsksForHoldsEveryRequestAndARestartGoesAlone) {
  FakeClock clock;
  ConcurrencyLimit limit(8, clock);
  Platform platform{limit, clock, 10'000};
  platform.run(20);
  ASSERT_EQ(limit.limit(), 8u);
  const Clock::Steady sent = clock.steady();
  limit.enter([] {});
  limit.leave(answer(429, {{"Retry-After", "2"}}), sent, 0);
  EXPECT_FALSE(limit.hasRoom());
  int started = 0;
  limit.enter([&] { ++started; });
  clock.advance(milliseconds(1999));
  limit.tick();
  EXPECT_EQ(started, 0);
  clock.advance(milliseconds(1));
  limit.tick();
  EXPECT_EQ(started, 1);
  limit.leave(answer(200), clock.steady(), 0);

  limit.restart();
  EXPECT_EQ(limit.limit(), 1u);
  limit.enter([] {});
  EXPECT_FALSE(limit.hasRoom());
}

TEST(ConcurrencyLimit, AnswersWellAboveTheBestLatencySeenShrinkIt) {
  FakeClock clock;
  ConcurrencyLimit limit(256, clock);
  Platform platform{limit, clock, 10'000};
  platform.run(30);
  const std::size_t before = limit.limit();
  // The platform queues: answers take 200 ms instead of 20.
  for (int i = 0; i < 20; ++i) {
    const Clock::Steady sent = clock.steady();
    limit.enter([] {});
    clock.advance(milliseconds(200));
    limit.leave(answer(200), sent, limit.inFlight() - 1);
  }
  EXPECT_LT(limit.limit(), before);
}

}  // namespace
}  // namespace orvo
