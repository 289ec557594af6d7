#include "delivery/pausePolicy.h"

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
};

Step fails(const std::string& device, std::optional<seconds> devicePause,
           std::optional<seconds> roadPause = std::nullopt,
           std::optional<seconds> retryAfter = std::nullopt, bool probe = false) {
  return {{device, TurnEnd::NotNow, probe, retryAfter}, devicePause, roadPause, false};
}
Step goes(const std::string& device) { return {{device, TurnEnd::WentThrough, false, {}}}; }
Step held(const std::string& device, std::optional<seconds> devicePause,
          std::optional<seconds> roadPause = std::nullopt) {
  return {{device, TurnEnd::DeviceHeld, false, {}}, devicePause, roadPause, roadPause.has_value()};
}

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  std::size_t inFlightAtOnce = 4;
};

// Devices D<from> .. D<to - 1> fail for the first time in a row; the last pauses the road.
void outage(std::vector<Step>& steps, int from, int to, seconds roadPause, seconds devicePause) {
  for (int d = from; d < to; ++d) {
    steps.push_back(fails("D" + std::to_string(d), devicePause,
                          d + 1 == to ? std::optional(roadPause) : std::nullopt));
  }
}

TEST(PausePolicyTest, EachAnswerHoldsWhatItIsAbout) {
  std::vector<Step> eight;
  outage(eight, 0, 8, seconds(1), seconds(1));
  std::vector<Step> twenty;
  outage(twenty, 0, 20, seconds(1), seconds(1));
  // The platform stays down: each probe after a pause fails and pauses the road again, twice as
  // long; the probing device is marked, so that another probes next.
  std::vector<Step> longOutage = eight;
  longOutage.push_back(fails("D8", seconds(1), seconds(2), std::nullopt, true));
  longOutage.push_back(fails("D0", seconds(2), seconds(4), std::nullopt, true));
  // Something goes through after the pause: the eight failed for themselves. Their next failures
  // pause them alone, doubling, and never the road; a device not to blame still counts.
  std::vector<Step> toBlame = eight;
  toBlame.push_back(goes("H"));
  for (int d = 0; d < 8; ++d) toBlame.push_back(fails("D" + std::to_string(d), seconds(2)));
  outage(toBlame, 8, 16, seconds(1), seconds(1));

  const Scenario scenarios[] = {
      {"a failing device doubles its own pause; a success resets it",
       {fails("A", seconds(1)), fails("A", seconds(2)), fails("A", seconds(4)), goes("A"),
        fails("A", seconds(1))}},
      {"a device's pause is at least what the platform asked, at most 5 minutes",
       {fails("A", seconds(30), {}, seconds(30)), fails("B", seconds(300), {}, seconds(900))}},
      {"failures scattered among successes never pause the road",
       {fails("A", seconds(1)), goes("B"), fails("C", seconds(1)), goes("D"),
        fails("A", seconds(2)), goes("E"), fails("F", seconds(1))}},
      {"a device that failed while others went through says nothing of the platform",
       {fails("A", seconds(1)), goes("B"), fails("A", seconds(2)), fails("A", seconds(4)),
        fails("A", seconds(8)), fails("A", seconds(16)), fails("A", seconds(32)),
        fails("A", seconds(64)), fails("A", seconds(128)), fails("A", seconds(256))}},
      {"eight devices failing in a row are an outage", eight},
      {"with twenty in flight at once it takes twenty in a row", twenty, 20},
      {"an outage that lasts doubles the road's pause", longOutage},
      {"a success after the pause puts the blame on the devices", toBlame},
      {"asked to wait by the probe, the whole road waits",
       {fails("A", seconds(120), seconds(120), seconds(120), true)}},
      {"a probe that failed for itself says nothing of the platform",
       {fails("A", seconds(1)),
        goes("B"),
        fails("A", seconds(2), std::nullopt, std::nullopt, true),
        {{"A", TurnEnd::DeviceHeld, true, {}}, seconds(4)}}},
      {"the platform's word on one device holds that device alone",
       {held("A", seconds(1)), goes("B"), held("C", seconds(1)), goes("D"), held("A", seconds(2))}},
      {"its word on two devices in a row says the service is pointed wrongly",
       {held("A", seconds(1)), held("B", seconds(1), seconds(1))}},
      {"but not once something went through beside them: each backs off alone",
       {held("A", seconds(1)), held("B", seconds(1), seconds(1)), goes("H"), held("A", seconds(2)),
        held("B", seconds(2)), goes("H"), held("A", seconds(4)), held("B", seconds(4)),
        held("C", seconds(1)), held("E", seconds(1), seconds(1))}},
      {"its word on the probe too",
       {{{"P", TurnEnd::DeviceHeld, true, {}}, seconds(1), seconds(1), true}}},
      {"an answer about the service pauses the road at once",
       {{{"A", TurnEnd::Misdirected, false, {}}, std::nullopt, seconds(1), true},
        {{"B", TurnEnd::Misdirected, false, {}}, std::nullopt, seconds(2), true}}},
      {"turns that finish while the road is paused pause their devices, not the road again",
       {held("A", seconds(1)),
        held("B", seconds(1), seconds(1)),
        {{"C", TurnEnd::Misdirected, false, {}, true}},
        {{"D", TurnEnd::DeviceHeld, true, {}, true}, seconds(1)},
        {{"E", TurnEnd::DeviceHeld, true, {}}, seconds(1), seconds(2), true}}},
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
    }
  }
}

TEST(PausePolicyTest, TheRoadPausesWhenNothingIsLeftToTryAfterFailures) {
  PausePolicy policy;
  EXPECT_FALSE(policy.nothingLeftToTry().roadPause);
  (void)policy.judge({"A", TurnEnd::NotNow, false, seconds(20)}, 4);
  const PauseDecision paused = policy.nothingLeftToTry();
  EXPECT_EQ(paused.roadPause, seconds(1));
  EXPECT_FALSE(paused.platformAsked);
  // Still nothing through: A's next failure is still the platform's, and pauses the road again
  // when nothing else is left.
  EXPECT_EQ(policy.judge({"A", TurnEnd::NotNow, false, {}}, 4).devicePause, seconds(2));
  EXPECT_EQ(policy.nothingLeftToTry().roadPause, seconds(2));
  // Once something went through, A is to blame, and nothing left to try but A is no outage.
  policy.wentThrough("B");
  (void)policy.judge({"A", TurnEnd::NotNow, false, {}}, 4);
  EXPECT_FALSE(policy.nothingLeftToTry().roadPause);
  // A wait the platform asked for is the road's pause, and holds every request.
  for (int d = 0; d < 7; ++d) {
    (void)policy.judge({"D" + std::to_string(d), TurnEnd::NotNow, false, {}}, 4);
  }
  const PauseDecision asked = policy.judge({"D7", TurnEnd::NotNow, false, seconds(120)}, 4);
  EXPECT_EQ(asked.roadPause, seconds(120));
  EXPECT_TRUE(asked.platformAsked);
}

}  // namespace
}  // namespace orvo
