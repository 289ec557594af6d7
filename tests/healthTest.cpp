#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/heartbeat.h"
#include "core/systemClock.h"
#include "peers/peers.h"
#include "service/operations.h"
#include "service/platformHealth.h"
#include "support/fakeClock.h"
#include "support/json.h"
#include "support/scopedProcessState.h"
#include "support/standIn.h"
#include "support/tempDir.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

constexpr auto kGrace = 5min;

TEST(HealthTest, ThePlatformCountsAsUnreachableOnceItLeftRequestsUnansweredForTheGrace) {
  struct Outcome {
    seconds at;
    bool answered;
  };
  struct Case {
    std::string name;
    std::vector<Outcome> outcomes;  // since the start
    seconds now;
    bool unreachable;
  };
  for (const Case& c : {
           Case{"never needed", {}, 1h, false},
           Case{"failing since the start, 4:59", {{0s, false}}, 4min + 59s, false},
           Case{"failing since the start, 5:00", {{0s, false}}, 5min, true},
           Case{"silence counted from the last answer",
                {{60s, true}, {61s, false}, {200s, false}},
                5min + 59s,
                false},
           Case{"silence counted from the last answer, at its grace",
                {{60s, true}, {61s, false}, {200s, false}},
                6min,
                true},
           Case{"back at the first answer", {{0s, false}, {6min, true}}, 6min, false},
           Case{"an answer last, however long ago", {{0s, false}, {10s, true}}, 1h, false},
       }) {
    PlatformHealth health{Clock::Steady{}};
    for (const Outcome& o : c.outcomes) {
      if (o.answered) {
        health.recordAnswer(Clock::Steady{o.at});
      } else {
        health.recordNoAnswer("connection refused");
      }
    }
    const auto problem = health.problem(Clock::Steady{c.now}, kGrace);
    EXPECT_EQ(problem.has_value(), c.unreachable) << c.name;
    if (problem) {
      seconds lastAnswer{0};
      for (const Outcome& o : c.outcomes) {
        if (o.answered) lastAnswer = o.at;
      }
      EXPECT_EQ(*problem, fmt::format("the platform has not answered for {} s: connection refused",
                                      (c.now - lastAnswer).count()))
          << c.name;
    }
  }
}

class HealthEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = startOperationsServer(
        "127.0.0.1:0", {.cacheDirectory = cache.str(),
                        .clock = clock,
                        .platform = platformHealth,
                        .beats = beats,
                        .liveness = LivenessJudge(kLoopSilence, true),
                        .callbacksListening = [this] { return listening.load(); }});
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }
  void TearDown() override {
    if (server) server->stop();
  }

  // A request to the platform as every part of the service makes it.
  bool askPlatform() {
    return peers.platform.read("/orvoservice/iot/device", "device-lookup").ok();
  }
  http::Response probe(const std::string& path) {
    http::Request r;
    r.url = fmt::format("http://{}{}", server->address(), path);
    const http::Result result = http::send(http::Client::PerRequest, r);
    EXPECT_TRUE(result.ok()) << result.error();
    return result ? result.response() : http::Response{};
  }
  http::Response health() { return probe("/health"); }
  // The loops live: they beat now.
  void beat() {
    for (const Loop loop : kLoops) beats.record(loop, clock.steady());
  }

  ScopedProcessState processState;
  TempDir cache;
  FakeClock clock;
  StandIn platform;
  PlatformHealth platformHealth{clock.steady()};
  Heartbeats beats{clock.steady()};
  std::atomic<bool> listening{true};
  // The platform client with the service's observer, timed on the fake clock.
  Peers peers{
      [this] {
        Configuration c;
        c.OrvoURL = platform.url();
        return c;
      }(),
      systemClock(),
      [this](const http::Result& result) { platformHealth.record(result, clock.steady()); }};
  std::unique_ptr<http::Server> server;
};

TEST_F(HealthEndpointTest, UnhealthyAfterFiveMinutesWithoutAnAnswerAndHealthyAtTheFirstOne) {
  platform.answerOthers(Answer::json(200, "{}"));
  ASSERT_TRUE(askPlatform());
  platform.stop();
  ASSERT_FALSE(askPlatform());

  clock.advance(4min + 59s);
  beat();
  EXPECT_EQ(health().code, 200);
  ASSERT_FALSE(askPlatform());
  clock.advance(1s);
  beat();
  const http::Response sick = health();
  EXPECT_EQ(sick.code, 503);
  const JsonParse body = parseJson(sick.body);
  ASSERT_TRUE(body.value) << sick.body;
  EXPECT_EQ((*body.value)["status"], "unhealthy");
  EXPECT_NE((*body.value)["problems"][0].get<std::string>().find(
                "the platform has not answered for 300 s"),
            std::string::npos)
      << sick.body;

  platform.restart();
  ASSERT_TRUE(askPlatform());
  EXPECT_EQ(health().code, 200);
  EXPECT_EQ(health().body, R"({"status":"ok"})");
}

TEST_F(HealthEndpointTest, LivezAndReadyzStayUpWhileThePlatformIsAwayAndTellWhatTheyJudge) {
  platform.stop();
  ASSERT_FALSE(askPlatform());
  clock.advance(10min);
  beat();
  ASSERT_EQ(health().code, 503);
  // The platform's outage is what the cache is for: callbacks are still taken, nothing restarts.
  EXPECT_EQ(probe("/livez").code, 200);
  EXPECT_EQ(probe("/livez").body, R"({"status":"ok"})");
  EXPECT_EQ(probe("/readyz").code, 200);

  // A loop waiting on a request inside its limits lives, however long it has been silent.
  clock.advance(kLoopSilence);
  beats.record(Loop::Main, clock.steady());
  const Clock::Steady due = clock.steady() + 1min;
  beats.beginWait(Loop::CacheMonitor, due);
  EXPECT_EQ(probe("/livez").code, 200);
  // Past the limit and the overrun it is stuck; /health tells it too.
  clock.advance(1min + kRequestOverrun);
  beats.record(Loop::Main, clock.steady());
  const http::Response stuck = probe("/livez");
  EXPECT_EQ(stuck.code, 503);
  EXPECT_NE(stuck.body.find("the cache monitor has waited on a request for 30 s past its time "
                            "limit"),
            std::string::npos)
      << stuck.body;
  EXPECT_NE(health().body.find("the cache monitor has waited"), std::string::npos);
  EXPECT_EQ(probe("/readyz").code, 200) << "readiness is no judge of the loops";
  beats.endWait(Loop::CacheMonitor, due, clock.steady());
  EXPECT_EQ(probe("/livez").code, 200);

  // A callback server that stopped listening is no place to send callbacks.
  listening = false;
  const http::Response unready = probe("/readyz");
  EXPECT_EQ(unready.code, 503);
  EXPECT_EQ(unready.body,
            R"({"status":"unhealthy","problems":["the callback server does not listen"]})");
  EXPECT_EQ(probe("/livez").code, 200);
}

}  // namespace
}  // namespace orvo
