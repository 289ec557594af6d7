#include "sigfox/pausePolicy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvo {
namespace {

using std::chrono::seconds;

// One turn's end and what the policy must decide of it.
struct Step {
  TurnReport report;
  std::optional<seconds> devicePause = std::nullopt;
  std::optional<seconds> roadPause = std::nullopt;
  bool misdirected = false;
  std::size_t released = 0;
};

Step fails(const std::string& device, std::optional<seconds> devicePause,
           std::optional<seconds> roadPause = std::nullopt, std::size_t released = 0,
           std::optional<seconds> retryAfter = std::nullopt) {
  return {{device, TurnEnd::NotNow, false, retryAfter}, devicePause, roadPause, false, released};
}
Step goes(const std::string& device) { return {{device, TurnEnd::WentThrough, false, {}}}; }
Step held(const std::string& device, std::optional<seconds> devicePause,
          std::optional<seconds> roadPause = std::nullopt, std::size_t released = 0) {
  return {{device, TurnEnd::DeviceHeld, false, {}},
          devicePause,
          roadPause,
          roadPause.has_value(),
          released};
}
Step probeFails(std::optional<seconds> roadPause) {
  return {{"P", TurnEnd::NotNow, true, {}}, std::nullopt, roadPause};
}

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  std::size_t inFlightAtOnce = 4;
};

TEST(PausePolicyTest, EachAnswerHoldsWhatItIsAbout) {
  std::vector<Step> outage;
  for (int d = 0; d < 7; ++d) outage.push_back(fails("D" + std::to_string(d), seconds(1)));
  // The road's pause stands for the device's own.
  outage.push_back(fails("D7", std::nullopt, seconds(1), 8));
  std::vector<Step> wideOutage;
  for (int d = 0; d < 19; ++d) wideOutage.push_back(fails("D" + std::to_string(d), seconds(1)));
  wideOutage.push_back(fails("D19", std::nullopt, seconds(1), 20));

  const Scenario scenarios[] = {
      {"a failing device doubles its own pause; a success resets it",
       {fails("A", seconds(1)), fails("A", seconds(2)), fails("A", seconds(4)), goes("A"),
        fails("A", seconds(1))}},
      {"a device's pause is at least what the platform asked, at most 5 minutes",
       {fails("A", seconds(30), {}, 0, seconds(30)),
        fails("B", seconds(300), {}, 0, seconds(900))}},
      {"failures scattered among successes never pause the road",
       {fails("A", seconds(1)), goes("B"), fails("C", seconds(1)), goes("D"),
        fails("A", seconds(2)), goes("E"), fails("F", seconds(1))}},
      {"a device known to fail says nothing of the platform",
       {fails("A", seconds(1)), fails("A", seconds(2)), fails("A", seconds(4)),
        fails("A", seconds(8)), fails("A", seconds(16)), fails("A", seconds(32)),
        fails("A", seconds(64)), fails("A", seconds(128)), fails("A", seconds(256))}},
      {"eight devices failing in a row are an outage; their own pauses are lifted", outage},
      {"with twenty in flight at once it takes twenty in a row", wideOutage, 20},
      {"a failed probe pauses the road, doubling; anything that goes through resets it",
       {probeFails(seconds(1)), probeFails(seconds(2)), probeFails(seconds(4)), goes("A"),
        probeFails(seconds(1))}},
      {"the platform's word on one device holds that device alone",
       {held("A", seconds(1)), goes("B"), held("C", seconds(1)), goes("D"), held("A", seconds(2))}},
      {"its word on two devices in a row says the service is pointed wrongly",
       {held("A", seconds(1)), held("B", std::nullopt, seconds(1), 1)}},
      {"its word on the probe too",
       {{{"P", TurnEnd::DeviceHeld, true, {}}, std::nullopt, seconds(1), true}}},
      {"an answer about the service pauses the road at once",
       {{{"A", TurnEnd::Misdirected, false, {}}, std::nullopt, seconds(1), true},
        {{"B", TurnEnd::Misdirected, false, {}}, std::nullopt, seconds(2), true}}},
      {"an interrupted turn says nothing", {{{"A", TurnEnd::Interrupted, false, {}}}}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    PausePolicy policy;
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = s.steps[i];
      const PauseDecision d = policy.judge(step.report, s.inFlightAtOnce);
      EXPECT_EQ(d.devicePause, step.devicePause);
      EXPECT_EQ(d.roadPause, step.roadPause);
      EXPECT_EQ(d.misdirected, step.misdirected);
      EXPECT_EQ(d.released.size(), step.released);
    }
  }
}

TEST(PausePolicyTest, TheRoadPausesWhenNothingIsLeftToTryAfterFailures) {
  PausePolicy policy;
  EXPECT_FALSE(policy.nothingLeftToTry().roadPause);
  (void)policy.judge({"A", TurnEnd::NotNow, false, seconds(20)}, 4);
  const PauseDecision paused = policy.nothingLeftToTry();
  EXPECT_EQ(paused.roadPause, seconds(1));
  EXPECT_EQ(paused.released, std::vector<std::string>{"A"});
  // The failures were the platform's: the next one of the device starts from 1 s again.
  EXPECT_EQ(policy.judge({"A", TurnEnd::NotNow, false, {}}, 4).devicePause, seconds(1));
  // A wait the platform asked for is the road's pause, and holds every request.
  for (int d = 0; d < 6; ++d) {
    (void)policy.judge({"D" + std::to_string(d), TurnEnd::NotNow, false, {}}, 4);
  }
  const PauseDecision asked = policy.judge({"D6", TurnEnd::NotNow, false, seconds(120)}, 4);
  EXPECT_EQ(asked.roadPause, seconds(120));
  EXPECT_TRUE(asked.platformAsked);
  EXPECT_FALSE(paused.platformAsked);
}

}  // namespace
}  // namespace orvo
