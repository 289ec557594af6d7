#include "sigfox/cacheMonitor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/fakeClock.h"
#include "support/logCapture.h"
#include "support/scopedConfig.h"
#include "support/standIn.h"
#include "support/tempDir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class CacheMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config->CallbackCachePath = dir.str();
    config->OrvoURL = platform.url();
    platform.answer("GET", "/orvoservice/iot/device",
                    Answer::json(200, R"({"result":{"list":[{"DeviceId":1,"euid":"AB"}]}})"));
    platform.answer("POST", "/orvoservice/iot/update", Answer::json(200, "{}"));
  }
  void put(const std::string& name, const std::string& content) { dir.write(name, content); }
  int scans() const { return static_cast<int>(log.count("Checking for cached messages")); }
  bool has(const std::string& m) const { return log.has(m); }
  bool hasStartingWith(const std::string& prefix) const {
    const auto all = log.messages();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& m) { return m.starts_with(prefix); });
  }

  ScopedConfig config;
  TempDir dir;
  StandIn platform;
  LogCapture log;
};

TEST_F(CacheMonitorTest, ScansEveryThirtySecondsAndOnEachWakeUp) {
  FakeClock clock;
  // Wake-ups arrive at 10 s and at 40 s, the second while a tick is also due.
  std::vector<Clock::Steady> wakeUps{Clock::Steady{} + seconds(10), Clock::Steady{} + seconds(30)};
  std::vector<Clock::Steady> scanTimes;
  auto takeWakeUp = [&] {
    if (wakeUps.empty() || wakeUps.front() > clock.steady()) return false;
    wakeUps.erase(wakeUps.begin());
    return true;
  };
  auto waitForWakeUp = [&](Clock::Steady deadline) {
    if (!wakeUps.empty() && wakeUps.front() <= deadline) {
      clock.sleepUntil(wakeUps.front());
      return takeWakeUp();
    }
    clock.sleepUntil(deadline);
    return false;
  };
  int before = 0;
  runCacheMonitor(clock, takeWakeUp, waitForWakeUp, [&] {
    if (scans() > before) scanTimes.push_back(clock.steady()), before = scans();
    return clock.steady() < Clock::Steady{} + seconds(95);
  });
  // No scan at start; 10 s (wake-up), 30 s (tick and wake-up: two scans), 60 s, 90 s.
  std::vector<Clock::Steady> expected;
  for (int s : {10, 30, 30, 60, 90}) expected.push_back(Clock::Steady{} + seconds(s));
  EXPECT_EQ(scanTimes, expected);
}

TEST_F(CacheMonitorTest, ReplaysJsonFilesInNameOrderAndDropsWhatCannotBeReplayed) {
  put("1000000000000000002.json", R"({"device":"AB","data":"0202","time":2000,"snr":""})");
  put("1000000000000000001.json", R"({"device":"AB","data":"0201","time":1000,"snr":"1.5"})");
  put("1000000000000000003.json", "not json");
  put("1000000000000000004.json", R"({"device":"","data":"0201","time":1,"snr":""})");
  put("1000000000000000005.tmp", R"({"device":"AB","data":"0201","time":1,"snr":""})");
  put("1000000000000000006.JSON", R"({"device":"AB","data":"0201","time":1,"snr":""})");
  fs::create_directory(dir / "sub.json");
  checkForCacheMessages();

  const auto uploads = platform.requestsTo("/orvoservice/iot/update");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_NE(uploads[0].body.find(R"("received":"1000","snr":1.5)"), std::string::npos);
  EXPECT_NE(uploads[1].body.find(R"("received":"2000")"), std::string::npos);
  const auto lookups = platform.requestsTo("/orvoservice/iot/device");
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[0].query, "euid=AB&offset=0&limit=1");
  EXPECT_TRUE(has("Ignoring empty message"));
  const std::string notJson = "Could not parse JSON data out of [" +
                              (dir / "1000000000000000003.json").string() +
                              "]. Deleting cached file. ";
  EXPECT_TRUE(hasStartingWith(notJson));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"1000000000000000005.tmp", "1000000000000000006.JSON",
                                         "sub.json"}));
}

TEST_F(CacheMonitorTest, FailedLookupsKeepTheFile) {
  const std::string record = R"({"device":"A B&c","data":"0201","time":1,"snr":""})";
  struct Case {
    Answer answer;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {Answer::json(200, R"({"rc":0})"), "Orvo result empty, something went wrong"},
           {Answer::json(200, R"({"result":{"count":1}})"),
            "Orvo pagination frame has no device list"},
           {Answer::of(502, "<html/>"), "Could not parse Orvo generic result frame. ["},
           {Answer::close(), "Could not request devices from Orvo. ["},
       }) {
    log.clear();
    put("1.json", record);
    platform.answer("GET", "/orvoservice/iot/device", c.answer);
    checkForCacheMessages();
    EXPECT_TRUE(fs::exists(dir / "1.json")) << c.error;
    EXPECT_TRUE(hasStartingWith(c.error)) << c.error;
  }
  EXPECT_EQ(platform.requestsTo("/orvoservice/iot/device").back().query,
            "euid=A%20B%26c&offset=0&limit=1");

  // A device the platform does not list is dropped with its file.
  platform.answer("GET", "/orvoservice/iot/device", Answer::json(200, R"({"result":{"list":[]}})"));
  checkForCacheMessages();
  EXPECT_FALSE(fs::exists(dir / "1.json"));
  EXPECT_TRUE(has("Data callback received on a device [A B&c] that does NOT exist on this Orvo."));
}

TEST_F(CacheMonitorTest, AnUnlistableDirectoryIsReported) {
  config->CallbackCachePath = (dir / "gone").string();
  checkForCacheMessages();
  EXPECT_TRUE(hasStartingWith("Could not check cached messages. "));
}

}  // namespace
}  // namespace orvo
