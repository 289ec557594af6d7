#include "sigfox/cacheMonitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "service/configuration.h"
#include "service/logger.h"
#include "support/json.h"
#include "support/standIn.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class FakeClock final : public Clock {
 public:
  Steady steady() override { return now; }
  Wall wall() override { return Wall{} + (now - Steady{}); }
  void sleepUntil(Steady when) override { now = std::max(now, when); }
  Steady now{};
};

class CacheMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = ConfigFile;
    dir = fs::temp_directory_path() /
          ("orvo-monitor-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    ConfigFile.CallbackCachePath = dir.string();
    ConfigFile.OrvoURL = platform.url();
    platform.answer("GET", "/orvoservice/iot/device",
                    Answer::json(200, R"({"result":{"list":[{"DeviceId":1,"euid":"AB"}]}})"));
    platform.answer("POST", "/orvoservice/iot/update", Answer::json(200, "{}"));
    logging::setup("debug", "json");
    logging::setSink([this](std::string_view line) {
      const Json r = *parseJson(line).value;
      if (r.contains("message")) messages.push_back(r["message"].get<std::string>());
    });
  }
  void TearDown() override {
    logging::setSink(nullptr);
    logging::reset();
    fs::remove_all(dir);
    ConfigFile = saved;
  }
  void put(const std::string& name, const std::string& content) {
    std::ofstream(dir / name) << content;
  }
  int scans() const {
    return static_cast<int>(
        std::count(messages.begin(), messages.end(), "Checking for cached messages"));
  }
  bool has(const std::string& m) const {
    return std::find(messages.begin(), messages.end(), m) != messages.end();
  }

  Configuration saved;
  fs::path dir;
  StandIn platform;
  std::vector<std::string> messages;
};

TEST_F(CacheMonitorTest, ScansEveryThirtySecondsAndOnEachWakeUp) {
  FakeClock clock;
  // Wake-ups arrive at 10 s and at 40 s, the second while a tick is also due.
  std::vector<Clock::Steady> wakeUps{Clock::Steady{} + seconds(10), Clock::Steady{} + seconds(30)};
  std::vector<Clock::Steady> scanTimes;
  auto takeWakeUp = [&] {
    if (wakeUps.empty() || wakeUps.front() > clock.now) return false;
    wakeUps.erase(wakeUps.begin());
    return true;
  };
  auto waitForWakeUp = [&](Clock::Steady deadline) {
    if (!wakeUps.empty() && wakeUps.front() <= deadline) {
      clock.now = std::max(clock.now, wakeUps.front());
      return takeWakeUp();
    }
    clock.now = deadline;
    return false;
  };
  int before = 0;
  runCacheMonitor(clock, takeWakeUp, waitForWakeUp, [&] {
    if (scans() > before) scanTimes.push_back(clock.now), before = scans();
    return clock.now < Clock::Steady{} + seconds(95);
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
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                          [&](const std::string& m) { return m.rfind(notJson, 0) == 0; }));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename());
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
    messages.clear();
    put("1.json", record);
    platform.answer("GET", "/orvoservice/iot/device", c.answer);
    checkForCacheMessages();
    EXPECT_TRUE(fs::exists(dir / "1.json")) << c.error;
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
      return m.rfind(c.error, 0) == 0;
    })) << c.error;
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
  ConfigFile.CallbackCachePath = (dir / "gone").string();
  checkForCacheMessages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.rfind("Could not check cached messages. ", 0) == 0;
  }));
}

}  // namespace
}  // namespace orvo
