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
// The probe's device is marked failed too, so that another one probes next.
Step probeFails(std::optional<seconds> roadPause, const std::string& device = "P",
                std::optional<seconds> devicePause = seconds(1), std::size_t released = 1) {
  return {{device, TurnEnd::NotNow, true, {}}, devicePause, roadPause, false, released};
}
Step probeGoes(const std::string& device) { return {{device, TurnEnd::WentThrough, true, {}}}; }

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  std::size_t inFlightAtOnce = 4;
};

TEST(PausePolicyTest, EachAnswerHoldsWhatItIsAbout) {
  std::vector<Step> outage;
  for (int d = 0; d < 7; ++d) outage.push_back(fails("D" + std::to_string(d), seconds(1)));
  // The road's pause stands for the devices' own: they are released with it.
  outage.push_back(fails("D7", seconds(1), seconds(1), 8));
  std::vector<Step> wideOutage;
  for (int d = 0; d < 19; ++d) wideOutage.push_back(fails("D" + std::to_string(d), seconds(1)));
  wideOutage.push_back(fails("D19", seconds(1), seconds(1), 20));
  // The probe fails too: the eight failures were the platform's, and the devices start again
  // from 1 s and count as new failures.
  std::vector<Step> outageConfirmed = outage;
  outageConfirmed.push_back(probeFails(seconds(2), "D0"));
  outageConfirmed.push_back(probeGoes("D1"));
  for (int d = 2; d < 8; ++d) outageConfirmed.push_back(fails("D" + std::to_string(d), seconds(1)));
  // The probe goes through: the platform takes data, and the eight failed for themselves; their
  // next failures pause them alone, doubling, and never the road.
  std::vector<Step> devicesToBlame = outage;
  devicesToBlame.push_back(probeGoes("H"));
  for (int d = 0; d < 8; ++d) devicesToBlame.push_back(fails("D" + std::to_string(d), seconds(2)));
  devicesToBlame.push_back(fails("D8", seconds(1)));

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
      {"a probe that fails says the failures before it were the platform's", outageConfirmed},
      {"a probe that goes through says they were the devices' own", devicesToBlame},
      {"a failed probe pauses the road, doubling; anything that goes through resets it",
       {probeFails(seconds(1)), probeFails(seconds(2)), probeFails(seconds(4)), goes("A"),
        // A took data, so P's failure before was its own.
        probeFails(seconds(1), "P", seconds(2))}},
      {"the platform's word on one device holds that device alone",
       {held("A", seconds(1)), goes("B"), held("C", seconds(1)), goes("D"), held("A", seconds(2))}},
      {"its word on two devices in a row says the service is pointed wrongly",
       {held("A", seconds(1)), held("B", seconds(1), seconds(1), 2)}},
      {"but not when the probe then goes through: each device held backs off alone",
       {held("A", seconds(1)), held("B", seconds(1), seconds(1), 2), probeGoes("H"),
        held("A", seconds(2)), held("B", seconds(2)), goes("H"), held("A", seconds(4)),
        held("B", seconds(4))}},
      {"its word on the probe too",
       {{{"P", TurnEnd::DeviceHeld, true, {}}, seconds(1), seconds(1), true, 1}}},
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
  // The probe fails as well: A's failure was the platform's, and the probe's device starts its
  // own count.
  EXPECT_EQ(policy.judge({"B", TurnEnd::NotNow, true, {}}, 4).roadPause, seconds(2));
  EXPECT_EQ(policy.judge({"A", TurnEnd::NotNow, true, {}}, 4).devicePause, seconds(1));
  // A wait the platform asked for is the road's pause, and holds every request.
  for (int d = 0; d < 7; ++d) {
    (void)policy.judge({"D" + std::to_string(d), TurnEnd::NotNow, false, {}}, 4);
  }
  const PauseDecision asked = policy.judge({"D7", TurnEnd::NotNow, false, seconds(120)}, 4);
  EXPECT_EQ(asked.roadPause, seconds(120));
  EXPECT_TRUE(asked.platformAsked);
  EXPECT_FALSE(paused.platformAsked);
}

}  // namespace
}  // namespace orvo
