#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    auto started = startOperationsServer("127.0.0.1:0", cache.str(), clock, platformHealth);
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
  http::Response health() {
    http::Request r;
    r.url = fmt::format("http://{}/health", server->address());
    const http::Result result = http::send(http::Client::PerRequest, r);
    EXPECT_TRUE(result.ok()) << result.error();
    return result ? result.response() : http::Response{};
  }

  ScopedProcessState processState;
  TempDir cache;
  FakeClock clock;
  StandIn platform;
  PlatformHealth platformHealth{clock.steady()};
  // The platform client with the service's observer, timed on the fake clock.
  Peers peers{
      [this] {
        Configuration c;
        c.OrvoURL = platform.url();
        return c;
      }(),
      [this](const http::Result& result) { platformHealth.record(result, clock.steady()); }};
  std::unique_ptr<http::Server> server;
};

TEST_F(HealthEndpointTest, UnhealthyAfterFiveMinutesWithoutAnAnswerAndHealthyAtTheFirstOne) {
  platform.answerOthers(Answer::json(200, "{}"));
  ASSERT_TRUE(askPlatform());
  platform.stop();
  ASSERT_FALSE(askPlatform());

  clock.advance(4min + 59s);
  EXPECT_EQ(health().code, 200);
  ASSERT_FALSE(askPlatform());
  clock.advance(1s);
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

}  // namespace
}  // namespace orvo
