#include "sigfox/cacheMonitor.h"

#include "peers/peers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "decoding/decodingSettings.h"
#include "support/fakeClock.h"
#include "support/logCapture.h"
#include "support/scopedProcessState.h"
#include "support/standIn.h"
#include "support/tempDir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr const char* kLookupPath = "/orvoservice/iot/device";
constexpr const char* kUpdatePath = "/orvoservice/iot/update";

Clock::Steady at(int s) { return Clock::Steady{} + seconds(s); }

// Wake-ups that arrive at given times on a fake clock, as the callback server posts them.
class ScriptedWakeUps {
 public:
  ScriptedWakeUps(FakeClock& clock, std::vector<Clock::Steady> times)
      : clock_(clock), times_(std::move(times)) {}

  bool take() {
    if (times_.empty() || times_.front() > clock_.steady()) return false;
    times_.erase(times_.begin());
    return true;
  }
  bool waitUntil(Clock::Steady deadline) {
    if (!times_.empty() && times_.front() <= deadline) {
      clock_.sleepUntil(times_.front());
      return take();
    }
    clock_.sleepUntil(deadline);
    return false;
  }

 private:
  FakeClock& clock_;
  std::vector<Clock::Steady> times_;
};

// Runs the monitor on a fake clock until `until`, with scans that report the platform
// unavailable while `down` says so, and returns the times of the scans.
std::vector<Clock::Steady> runMonitor(std::vector<Clock::Steady> wakeUps, int until,
                                      const std::function<bool(Clock::Steady)>& down) {
  FakeClock clock;
  ScriptedWakeUps scripted(clock, std::move(wakeUps));
  std::vector<Clock::Steady> scans;
  runCacheMonitor(clock, {.takeWakeUp = [&] { return scripted.take(); },
                          .waitForWakeUp = [&](Clock::Steady d) { return scripted.waitUntil(d); },
                          .keepGoing = [&] { return clock.steady() < at(until); },
                          .scan =
                              [&] {
                                scans.push_back(clock.steady());
                                ScanOutcome outcome;
                                outcome.platformUnavailable = down(clock.steady());
                                outcome.reason = "no answer to the lookup";
                                return outcome;
                              }});
  return scans;
}

std::vector<Clock::Steady> times(std::initializer_list<int> offsets) {
  std::vector<Clock::Steady> out;
  for (int s : offsets) out.push_back(at(s));
  return out;
}

TEST(CacheMonitorLoop, ScansEveryThirtySecondsAndOnEachWakeUp) {
  LogCapture log;
  // Wake-ups arrive at 10 s and at 30 s, the second while a tick is also due.
  const auto scans = runMonitor(times({10, 30}), 95, [](Clock::Steady) { return false; });
  // No scan at start; 10 s (wake-up), 30 s (tick and wake-up: two scans), 60 s, 90 s.
  EXPECT_EQ(scans, times({10, 30, 30, 60, 90}));
}

TEST(CacheMonitorLoop, BacksOffWhileThePlatformCannotTakeDataAndIgnoresWakeUpsMeanwhile) {
  LogCapture log;
  // Down from the first scan until 400 s; a wake-up every second the whole time.
  std::vector<Clock::Steady> wakeUps;
  for (int s = 5; s < 700; ++s) wakeUps.push_back(at(s));
  const auto scans = runMonitor(wakeUps, 700, [](Clock::Steady t) { return t < at(400); });
  // Pauses of 1, 2, 4, ... 256 s; wake-ups between the scans start nothing.
  const auto expected = times({5, 6, 8, 12, 20, 36, 68, 132, 260, 516});
  ASSERT_GE(scans.size(), expected.size());
  EXPECT_EQ(std::vector<Clock::Steady>(scans.begin(), scans.begin() + 10), expected);
  // Back at 516 s: every wake-up scans again.
  const std::set<Clock::Steady> later(scans.begin() + 10, scans.end());
  for (int s = 517; s < 700; ++s) EXPECT_TRUE(later.count(at(s))) << s;
  // One warning per failed scan, naming the pause.
  const auto warnings = log.messages("warn");
  ASSERT_EQ(warnings.size(), 9u);
  EXPECT_EQ(warnings[0],
            "Replay paused for [1s]: the platform could not take data. [no answer to the lookup]");
  EXPECT_EQ(warnings[8].substr(0, 23), "Replay paused for [256s");
}

TEST(CacheMonitorLoop, ThePauseNeverExceedsFiveMinutes) {
  LogCapture log;
  const auto scans = runMonitor({}, 2000, [](Clock::Steady) { return true; });
  ASSERT_GE(scans.size(), 3u);
  // The first scan is the tick at 30 s; then 1, 2, 4 ... 256 s, then 300 s each.
  for (std::size_t i = 1; i < scans.size(); ++i) {
    EXPECT_LE(scans[i] - scans[i - 1], seconds(300));
  }
  EXPECT_EQ(scans.back() - scans[scans.size() - 2], seconds(300));
}

// One scan against a stand-in platform that knows the device "AB".
class Replay : public ::testing::Test {
 protected:
  void SetUp() override {
    configuration.CallbackCachePath = dir.str();
    configuration.OrvoURL = platform.url();
    configuration.ReplayConcurrency = 1;
    platform.answer("GET", kLookupPath,
                    Answer::json(200, R"({"result":{"list":[{"DeviceId":1,"euid":"AB"}]}})"));
    platform.answer("POST", kUpdatePath, Answer::json(200, "{}"));
  }
  void put(const std::string& name, const std::string& device, const std::string& data,
           int time = 1) {
    dir.write(name, fmt::format(R"({{"device":"{}","data":"{}","time":{},"snr":""}})", device, data,
                                time));
  }
  // One scan of the replay, built from the configuration at its first scan and kept, with
  // what it remembers, for the test's later scans.
  ScanOutcome scan() {
    if (!replay_) {
      peers_ = std::make_unique<Peers>(configuration);
      replay_ = std::make_unique<CacheReplay>(
          ReplaySettings{configuration.CallbackCachePath,
                         static_cast<std::size_t>(configuration.ReplayConcurrency)},
          peers_->platform, decoding);
    }
    return replay_->scan();
  }
  std::set<std::string> left(const fs::path& folder) const {
    std::set<std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename());
    return out;
  }
  std::set<std::string> left() const { return left(dir.path()); }
  bool logged(const std::string& prefix) const {
    const auto all = log.messages();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& m) { return m.starts_with(prefix); });
  }

  ScopedProcessState processState;
  Configuration configuration;
  // As an empty configuration gives them, with the formula: no file to read.
  const DecodingSettings decoding =
      buildDecodingSettings(Configuration{}, {ConversionMethod::Algorithm, {}});
  TempDir dir;
  StandIn platform;
  LogCapture log;
  std::unique_ptr<Peers> peers_;
  std::unique_ptr<CacheReplay> replay_;
};

TEST_F(Replay, JsonFilesInNameOrderWhatCannotBeReplayedDroppedOrRejected) {
  dir.write("1000000000000000002.json", R"({"device":"AB","data":"0202","time":2000,"snr":""})");
  dir.write("1000000000000000001.json", R"({"device":"AB","data":"0201","time":1000,"snr":"1.5"})");
  dir.write("1000000000000000003.json", "not json");
  put("1000000000000000004.json", "", "0201");
  put("1000000000000000005.tmp", "AB", "0201");
  put("1000000000000000006.JSON", "AB", "0201");
  fs::create_directory(dir / "sub.json");
  const ScanOutcome outcome = scan();

  const auto uploads = platform.requestsTo(kUpdatePath);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_NE(uploads[0].body.find(R"("received":"1000","snr":1.5)"), std::string::npos);
  EXPECT_NE(uploads[1].body.find(R"("received":"2000")"), std::string::npos);
  // One lookup for the device's two files.
  const auto lookups = platform.requestsTo(kLookupPath);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].query, "euid=AB&offset=0&limit=1");
  EXPECT_TRUE(log.has("error", "Ignoring empty message"));
  EXPECT_TRUE(logged("Could not parse JSON data out of [" +
                     (dir / "1000000000000000003.json").string() + "]. Moved it to [" +
                     (dir / "rejected/1000000000000000003.json").string() + "]. "));
  // A folder named like a callback is set aside unread.
  EXPECT_TRUE(logged("Cached Sigfox file [" + (dir / "sub.json").string() +
                     "] is a folder, no callback file; moved it unread to [" +
                     (dir / "rejected/sub.json").string() + "]."));
  EXPECT_EQ(left(), (std::set<std::string>{"1000000000000000005.tmp", "1000000000000000006.JSON",
                                           "rejected"}));
  EXPECT_EQ(left(dir / "rejected"),
            (std::set<std::string>{"1000000000000000003.json", "sub.json"}));
  EXPECT_EQ(dir.read("rejected/1000000000000000003.json"), "not json");
  EXPECT_FALSE(outcome.platformUnavailable);
  EXPECT_EQ(outcome.delivered, 2u);
  EXPECT_EQ(outcome.dropped, 1u);
  EXPECT_EQ(outcome.rejected, 2u);
}

TEST_F(Replay, UploadsThePlatformDidNotTakeKeepTheirFile) {
  struct Case {
    Answer answer;
    bool taken;
  };
  const Case cases[] = {
      {Answer::json(200, "{}"), true},
      {Answer::of(201), true},
      {Answer::of(400, "bad document"), true},
      {Answer::of(404), true},
      {Answer::of(408), false},
      {Answer::of(429), false},
      {Answer::of(500), false},
      {Answer::of(502, "<html>"), false},
      {Answer::of(503), false},
      {Answer::of(504), false},
      {Answer::close(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.answer.status << " taken " << c.taken);
    log.clear();
    platform.answer("POST", kUpdatePath, c.answer);
    // A combined frame: the first of its two documents decides, the second is not sent.
    put("1.json", "AB", "0300001E1E1E");
    const ScanOutcome outcome = scan();
    EXPECT_EQ(fs::exists(dir / "1.json"), !c.taken);
    EXPECT_EQ(outcome.platformUnavailable, !c.taken);
    if (!c.taken) {
      const auto warnings = log.messages("warn");
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].starts_with("The platform did not take the frames of [" +
                                          (dir / "1.json").string() + "] for device [AB]. ["))
          << warnings[0];
    }
    fs::remove(dir / "1.json");
  }
}

TEST_F(Replay, AScanStopsAtAnUnavailablePlatformAndKeepsEveryFile) {
  // Devices D1 to D3 in name order; the platform fails the first lookup.
  for (int i = 1; i <= 3; ++i) put(fmt::format("{}.json", i), fmt::format("D{}", i), "0201");
  for (const Answer& failure : {Answer::of(503, "<html>"), Answer::close()}) {
    platform.clearRequests();
    platform.answer("GET", kLookupPath, failure);
    const ScanOutcome outcome = scan();
    EXPECT_TRUE(outcome.platformUnavailable);
    // Only the first device was asked for (libcurl may send a request again once on a kept
    // connection that the peer closed).
    for (const RecordedRequest& r : platform.requestsTo(kLookupPath)) {
      EXPECT_EQ(r.query, "euid=D1&offset=0&limit=1");
    }
    EXPECT_EQ(left().size(), 3u);
  }
  // Other failed lookups keep their file, and the scan goes on.
  platform.clearRequests();
  platform.answer("GET", kLookupPath, Answer::json(200, R"({"rc":0})"));
  const ScanOutcome outcome = scan();
  EXPECT_FALSE(outcome.platformUnavailable);
  EXPECT_EQ(platform.requestsTo(kLookupPath).size(), 3u);
  EXPECT_EQ(log.count("Orvo result empty, something went wrong"), 3u);
  EXPECT_EQ(left().size(), 3u);
}

TEST_F(Replay, FailedLookupsKeepTheFileAndUnknownDevicesAreDropped) {
  struct Case {
    Answer answer;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {Answer::json(200, R"({"rc":0})"), "Orvo result empty, something went wrong"},
           {Answer::json(200, R"({"result":{"count":1}})"),
            "Orvo pagination frame has no device list"},
           {Answer::of(200, "<html/>"), "Could not parse Orvo generic result frame. ["},
           {Answer::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\""),
            "Could not read response from Orvo. ["},
           {Answer::close(), "Could not request devices from Orvo. ["},
       }) {
    log.clear();
    put("1.json", "A B&c", "0201");
    platform.answer("GET", kLookupPath, c.answer);
    scan();
    EXPECT_TRUE(fs::exists(dir / "1.json")) << c.error;
    EXPECT_TRUE(logged(c.error)) << c.error;
  }
  EXPECT_EQ(platform.requestsTo(kLookupPath).back().query, "euid=A%20B%26c&offset=0&limit=1");

  // A list that cannot be read at all says nothing of the device: the file stays.
  platform.answer("GET", kLookupPath, Answer::json(200, R"({"result":{"list":"AB"}})"));
  scan();
  EXPECT_TRUE(fs::exists(dir / "1.json"));
  EXPECT_TRUE(logged("Could not parse Orvo body. ["));

  platform.answer("GET", kLookupPath, Answer::json(200, R"({"result":{"list":[]}})"));
  scan();
  EXPECT_FALSE(fs::exists(dir / "1.json"));
  EXPECT_TRUE(log.has("warn",
                      "Data callback received on a device [A B&c] that does NOT exist on this "
                      "Orvo."));
}

TEST_F(Replay, AFileThatCanNeverBeDeliveredMovesToRejectedAfterItsOtherFrames) {
  // A Brenlo frame gives two documents; with a trend frame of type 2 first in the directory.
  put("1.json", "AB", "0201");
  // A Nelva frame reading 0 under the algorithm method: -Inf dBm cannot be written.
  put("2.json", "AB", "050000");
  put("3.json", "AB", "zz");
  put("4.json", "AB", "0202");
  const ScanOutcome outcome = scan();
  EXPECT_EQ(left(), (std::set<std::string>{"rejected"}));
  EXPECT_EQ(left(dir / "rejected"), (std::set<std::string>{"2.json", "3.json"}));
  EXPECT_EQ(outcome.rejected, 2u);
  EXPECT_EQ(outcome.delivered, 2u);
  EXPECT_EQ(platform.requestsTo(kUpdatePath).size(), 2u);
  EXPECT_TRUE(logged("Cached Sigfox file [" + (dir / "2.json").string() +
                     "] of device [AB] can never be delivered; moved it to [" +
                     (dir / "rejected/2.json").string() + "]. [a frame cannot be serialised: "));

  // Moved back by an operator and still undeliverable: kept apart under another name.
  fs::rename(dir / "rejected/2.json", dir / "2.json");
  put("rejected/2.json", "AB", "0201");
  scan();
  EXPECT_EQ(left(dir / "rejected"), (std::set<std::string>{"2.json", "2-1.json", "3.json"}));
}

TEST_F(Replay, SeveralDevicesAtOnceEachDevicesFilesInNameOrder) {
  configuration.ReplayConcurrency = 8;
  platform.handle("GET", kLookupPath, [](const RecordedRequest& r) {
    const std::string euid = r.query.substr(5, r.query.find('&') - 5);
    return Answer::json(200, R"({"result":{"list":[{"euid":")" + euid + R"("}]}})");
  });
  Answer slow = Answer::json(200, "{}");
  slow.delay = std::chrono::milliseconds(5);
  platform.answer("POST", kUpdatePath, slow);
  // 16 devices with 5 files each, interleaved in name order; the time says which file it is.
  for (int n = 0; n < 80; ++n) {
    put(fmt::format("{:03}.json", n), fmt::format("D{}", n % 16), "0201", n);
  }
  const ScanOutcome outcome = scan();
  EXPECT_EQ(outcome.delivered, 80u);
  EXPECT_TRUE(left().empty());
  std::map<std::string, std::vector<int>> received;
  std::set<int> seen;
  for (const RecordedRequest& r : platform.requestsTo(kUpdatePath)) {
    const Json doc = *parseJson(r.body).value;
    const int time = std::stoi(doc["meta_info"]["received"].get<std::string>());
    received[doc["meta_info"]["serial"].get<std::string>()].push_back(time);
    seen.insert(time);
  }
  EXPECT_EQ(seen.size(), 80u);
  ASSERT_EQ(received.size(), 16u);
  for (const auto& [device, order] : received) {
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << device;
  }
  // More than one device was in flight at a time.
  EXPECT_GT(platform.connections(), 1u);
}

TEST_F(Replay, ADeliveredFileThatCannotBeRemovedIsNotPostedAgain) {
  // A file that is a mount point cannot be removed (EBUSY): a bind mount of another file over
  // it, where the system lets this test mount.
  put("1.json", "AB", "0201");
  dir.write("source.json", dir.read("1.json"));
  if (::mount((dir / "source.json").c_str(), (dir / "1.json").c_str(), nullptr, MS_BIND, nullptr) !=
      0) {
    GTEST_SKIP() << "cannot bind-mount here (" << std::strerror(errno) << "); run as root";
  }
  fs::remove(dir / "source.json");
  scan();
  scan();
  ::umount2((dir / "1.json").c_str(), MNT_DETACH);
  EXPECT_EQ(platform.requestsTo(kUpdatePath).size(), 1u);
  EXPECT_EQ(log.count("Could not delete cached Sigfox file [" + (dir / "1.json").string() +
                      "]\n. Device or resource busy"),
            1u);
}

TEST_F(Replay, AnUnlistableDirectoryIsReported) {
  configuration.CallbackCachePath = (dir / "gone").string();
  scan();
  EXPECT_TRUE(logged("Could not check cached messages. "));
}

}  // namespace
}  // namespace orvo
