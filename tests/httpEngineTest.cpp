// The engine's timers on a fake clock: a wait ends at its time whoever else runs, and a stop ends
// every wait. Its exchanges over connections kept between requests, whatever the peer does with
// them meanwhile.
#include "support/httpEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/systemClock.h"
#include "support/eventually.h"
#include "support/fakeClock.h"
#include "support/standIn.h"

namespace orvo {
namespace {

using std::chrono::seconds;

// Runs `step` on the engine's thread and waits for it.
template <class Step>
auto onEngine(http::Engine& engine, Step step) {
  std::promise<decltype(step())> done;
  auto result = done.get_future();
  engine.post([&] {
    if constexpr (std::is_void_v<decltype(step())>) {
      step();
      done.set_value();
    } else {
      done.set_value(step());
    }
  });
  return result.get();
}

TEST(EngineTimers, ATimerRunsOnceItsTimeHasComeOnTheEnginesClock) {
  FakeClock clock;
  http::Engine engine(clock);
  std::atomic<int> fired{0};
  std::vector<int> order;
  const auto first = onEngine(engine, [&] {
    return engine.createTimer([&] {
      ++fired;
      order.push_back(1);
    });
  });
  const auto second =
      onEngine(engine, [&] { return engine.createTimer([&] { order.push_back(2); }); });
  onEngine(engine, [&] {
    engine.enableTimer(first, seconds(30));
    engine.enableTimer(second, seconds(10));
  });
  clock.advance(seconds(29));
  engine.wake();
  onEngine(engine, [] {});
  EXPECT_EQ(fired, 0);
  clock.advance(seconds(1));
  engine.wake();
  onEngine(engine, [] {});
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(order, (std::vector<int>{2, 1}));

  // Enabled again, it moves; cancelled, it keeps for a later enable.
  onEngine(engine, [&] {
    engine.enableTimer(first, seconds(5));
    engine.enableTimer(first, seconds(20));
  });
  clock.advance(seconds(10));
  engine.wake();
  onEngine(engine, [] {});
  EXPECT_EQ(fired, 1);
  onEngine(engine, [&] { engine.cancelTimer(first); });
  clock.advance(seconds(60));
  engine.wake();
  onEngine(engine, [] {});
  EXPECT_EQ(fired, 1);
  onEngine(engine, [&] { engine.enableTimer(first, seconds(0)); });
  onEngine(engine, [] {});
  EXPECT_EQ(fired, 2);
}

TEST(EngineTimers, ATimerMayDestroyItselfAndAStopRunsNoneStillToCome) {
  FakeClock clock;
  auto engine = std::make_unique<http::Engine>(clock);
  int ran = 0;
  http::Engine::TimerId self = 0;
  onEngine(*engine, [&] {
    self = engine->createTimer([&] {
      ++ran;
      engine->destroyTimer(self);
    });
    engine->enableTimer(self, seconds(1));
    engine->enableTimer(engine->createTimer([&] { ran += 100; }), seconds(3600));
  });
  clock.advance(seconds(1));
  engine->wake();
  onEngine(*engine, [] {});
  EXPECT_EQ(ran, 1);
  clock.advance(seconds(3600));
  engine->stop();
  EXPECT_EQ(ran, 1);
}

// With the system's clock, the loop wakes at the earliest time by itself, without a post.
TEST(EngineTimers, TheLoopWaitsUntilTheEarliestTimerByItself) {
  http::Engine engine(systemClock());
  std::atomic<bool> fired{false};
  onEngine(engine, [&] {
    engine.enableTimer(engine.createTimer([&] { fired = true; }), std::chrono::milliseconds(50));
  });
  EXPECT_TRUE(eventually([&] { return fired.load(); }, seconds(10)));
}

// Timers are the engine thread's; once the thread has finished, what is posted runs on its
// caller, timers included.
TEST(EngineTimers, OnceTheEngineFinishedItsTimersAreItsCallers) {
  FakeClock clock;
  http::Engine engine(clock);
  engine.stop();
  int ran = 0;
  engine.post([&] {
    const auto id = engine.createTimer([] {});
    engine.enableTimer(id, seconds(1));
    engine.destroyTimer(id);
    ++ran;
  });
  EXPECT_EQ(ran, 1);
}

http::Request get(const StandIn& peer, std::string path) {
  http::Request request;
  request.url = peer.url() + path;
  request.limits = http::Limits{seconds(5), seconds(5), seconds(10)};
  return request;
}

// A connection kept idle between requests stays watched without libcurl; whatever the peer does
// with it meanwhile (closes it at once, after an answer, or while idle), every later request on
// the engine gets its own answer.
TEST(EngineExchanges, EveryRequestIsAnsweredWhateverThePeerDoesWithIdleConnections) {
  http::Engine engine(systemClock());
  StandIn peer;
  peer.answer("GET", "/kept", Answer::of(200, "kept"));
  Answer closing = Answer::of(200, "closed");
  closing.closeAfter = true;
  peer.answer("GET", "/closed", closing);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (const char* path : {"/kept", "/closed", "/kept", "/kept"}) {
      const http::Result result = http::sendThrough(engine, http::Client::Shared, get(peer, path));
      ASSERT_TRUE(result.ok()) << path << ": " << result.error();
      EXPECT_EQ(result.response().body, std::string(path).substr(1));
    }
    // Every connection closed while idle, the port taken again: the engine learns it first, or
    // libcurl does as it takes the connection up; either way the next request is answered.
    peer.stop();
    peer.restart();
    if (round == 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Several at once, on connections opened and kept meanwhile.
  std::vector<std::future<http::Result>> answers;
  for (int i = 0; i < 16; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      return http::sendThrough(engine, http::Client::Shared, get(peer, "/kept"));
    }));
  }
  for (auto& answer : answers) {
    const http::Result result = answer.get();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.response().body, "kept");
  }
}

#if defined(ORVO_DEV_CHECKS)
// The developer build stops at a timer touched off the engine's thread while that thread runs.
TEST(EngineTimersDeathTest, ATimerMadeOffTheEnginesThreadIsABreach) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        FakeClock clock;
        http::Engine engine(clock);
        (void)engine.createTimer([] {});
      },
      "a timer created off the engine's thread");
}
#endif

}  // namespace
}  // namespace orvo
