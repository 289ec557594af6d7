#include "sigfox/cacheMonitor.h"

#include "peers/peers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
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

// Runs the monitor on a fake clock until `until`, with scans whose outcome `scan` gives, and
// returns the times of the scans.
std::vector<Clock::Steady> runMonitorWith(std::vector<Clock::Steady> wakeUps, int until,
                                          const std::function<ScanOutcome(Clock::Steady)>& scan) {
  FakeClock clock;
  ScriptedWakeUps scripted(clock, std::move(wakeUps));
  std::vector<Clock::Steady> scans;
  runCacheMonitor(clock, {.takeWakeUp = [&] { return scripted.take(); },
                          .waitForWakeUp = [&](Clock::Steady d) { return scripted.waitUntil(d); },
                          .keepGoing = [&] { return clock.steady() < at(until); },
                          .scan =
                              [&] {
                                scans.push_back(clock.steady());
                                return scan(clock.steady());
                              }});
  return scans;
}

// The same with scans that report the platform unavailable while `down` says so.
std::vector<Clock::Steady> runMonitor(std::vector<Clock::Steady> wakeUps, int until,
                                      const std::function<bool(Clock::Steady)>& down) {
  return runMonitorWith(std::move(wakeUps), until, [&](Clock::Steady now) {
    ScanOutcome outcome;
    outcome.platformUnavailable = down(now);
    outcome.reason = "no answer to the lookup";
    return outcome;
  });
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

TEST(CacheMonitorLoop, ScansWhenADevicePausedOnItsOwnMayGoAgain) {
  LogCapture log;
  // The tick at 30 s leaves a device paused until 33 s; the scan at 33 s leaves none.
  const auto scans = runMonitorWith({}, 95, [](Clock::Steady now) {
    ScanOutcome outcome;
    if (now == at(30)) outcome.nextDeviceDue = at(33);
    return outcome;
  });
  EXPECT_EQ(scans, times({30, 33, 60, 90}));
}

TEST(CacheMonitorLoop, APauseLastsAsLongAsThePlatformAsksUpToFiveMinutes) {
  LogCapture log;
  const auto scans = runMonitorWith(times({1}), 1000, [](Clock::Steady now) {
    ScanOutcome outcome;
    outcome.platformUnavailable = now < at(500);
    outcome.reason = "upload answered 503 Service Unavailable";
    // Asks for 20 s, then for an hour.
    outcome.retryAfter = std::chrono::seconds(now < at(100) ? 20 : 3600);
    return outcome;
  });
  // 20 s while the doubling is shorter (1, 2, 4, 8, 16); then an hour asked: 5 minutes. Back
  // at 701 s, the ticks every 30 s again.
  ASSERT_GE(scans.size(), 10u);
  EXPECT_EQ(std::vector<Clock::Steady>(scans.begin(), scans.begin() + 10),
            times({1, 21, 41, 61, 81, 101, 401, 701, 720, 750}));
  EXPECT_EQ(log.messages("warn")[0],
            "Replay paused for [20s]: the platform could not take data. [upload answered 503 "
            "Service Unavailable]");
}

TEST(CacheMonitorLoop, AServicePointedOrLoggedInWronglyIsAnErrorAtEachPause) {
  LogCapture log;
  const auto scans = runMonitorWith(times({1}), 10, [](Clock::Steady) {
    ScanOutcome outcome;
    outcome.platformUnavailable = true;
    outcome.misdirected = true;
    outcome.reason = "upload answered 401 Unauthorized";
    return outcome;
  });
  EXPECT_EQ(scans, times({1, 2, 4, 8}));
  const auto errors = log.messages("error");
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0],
            "Replay paused for [1s]: the platform answered as if the service were pointed or "
            "logged in wrongly; check OrvoURL, OrvoUsername and OrvoPassword. [upload answered "
            "401 Unauthorized]");
  EXPECT_TRUE(errors[3].starts_with("Replay paused for [8s]: ")) << errors[3];
  EXPECT_TRUE(log.messages("warn").empty());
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
          peers_->platform, decoding, clock);
    }
    return replay_->scan();
  }
  // The hidden records of why a file was rejected are not counted.
  std::set<std::string> left(const fs::path& folder) const {
    std::set<std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename();
      if (!name.starts_with(".")) out.insert(name);
    }
    return out;
  }
  std::set<std::string> left() const { return left(dir.path()); }
  bool logged(const std::string& prefix) const {
    const auto all = log.messages();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& m) { return m.starts_with(prefix); });
  }

  // The euids of the lookups the platform received, each once, in order of their first.
  std::vector<std::string> lookedUp() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : platform.requestsTo(kLookupPath)) {
      const std::string euid = r.query.substr(5, r.query.find('&') - 5);
      if (std::find(out.begin(), out.end(), euid) == out.end()) out.push_back(euid);
    }
    return out;
  }
  // The serials of the uploads the platform received, in arrival order.
  std::vector<std::string> uploaded() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : platform.requestsTo(kUpdatePath)) {
      out.push_back((*parseJson(r.body).value)["meta_info"]["serial"].get<std::string>());
    }
    return out;
  }

  ScopedProcessState processState;
  FakeClock clock;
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

TEST_F(Replay, EveryAnswerToALookupOrAnUploadHasItsOutcome) {
  enum class Then { Deleted, Kept, KeptMisdirected, Rejected };
  struct Case {
    const char* path;
    Answer answer;
    Then then;
  };
  const Answer elsewhere = Answer::of(302, "", {{"Location", platform.url() + "/elsewhere"}});
  const Case cases[] = {
      {kUpdatePath, Answer::json(200, "{}"), Then::Deleted},
      {kUpdatePath, Answer::of(201), Then::Deleted},
      {kUpdatePath, Answer::of(400, "bad document"), Then::Rejected},
      {kUpdatePath, Answer::of(413), Then::Rejected},
      {kUpdatePath, Answer::of(422, R"({"error":"no serial"})"), Then::Rejected},
      {kUpdatePath, elsewhere, Then::KeptMisdirected},
      {kUpdatePath, Answer::of(304), Then::KeptMisdirected},
      {kUpdatePath, Answer::of(401), Then::KeptMisdirected},
      {kUpdatePath, Answer::of(403), Then::KeptMisdirected},
      {kUpdatePath, Answer::of(404), Then::KeptMisdirected},
      {kUpdatePath, Answer::of(405), Then::KeptMisdirected},
      {kUpdatePath, Answer::of(408), Then::Kept},
      {kUpdatePath, Answer::of(429), Then::Kept},
      {kUpdatePath, Answer::of(500), Then::Kept},
      {kUpdatePath, Answer::of(502, "<html>"), Then::Kept},
      {kUpdatePath, Answer::of(503), Then::Kept},
      {kUpdatePath, Answer::of(504), Then::Kept},
      {kUpdatePath, Answer::close(), Then::Kept},
      {kLookupPath, elsewhere, Then::KeptMisdirected},
      {kLookupPath, Answer::of(401), Then::KeptMisdirected},
      {kLookupPath, Answer::json(404, R"({"result":{"list":[]}})"), Then::KeptMisdirected},
      {kLookupPath, Answer::of(400, "bad euid"), Then::Rejected},
      {kLookupPath, Answer::of(503), Then::Kept},
  };
  const Answer lookup = Answer::json(200, R"({"result":{"list":[{"DeviceId":1,"euid":"AB"}]}})");
  platform.answer(StandIn::kAnyMethod, "/elsewhere", Answer::json(200, "{}"));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " " << c.answer.status);
    log.clear();
    platform.answer("GET", kLookupPath, c.path == kLookupPath ? c.answer : lookup);
    platform.answer("POST", kUpdatePath, c.path == kUpdatePath ? c.answer : Answer::of(200));
    // A combined frame: the first of its two documents decides, the second is not sent unless
    // the first was taken or refused.
    put("1.json", "AB", "0300001E1E1E");
    const ScanOutcome outcome = scan();
    const std::string file = (dir / "1.json").string();
    EXPECT_EQ(fs::exists(dir / "1.json"), c.then == Then::Kept || c.then == Then::KeptMisdirected);
    EXPECT_EQ(fs::exists(dir / "rejected/1.json"), c.then == Then::Rejected);
    EXPECT_EQ(outcome.platformUnavailable, c.then == Then::Kept || c.then == Then::KeptMisdirected);
    EXPECT_EQ(outcome.misdirected, c.then == Then::KeptMisdirected);
    EXPECT_TRUE(platform.requestsTo("/elsewhere").empty());
    const std::string status = fmt::format("{} ", c.answer.status);
    if (c.then == Then::KeptMisdirected) {
      EXPECT_TRUE(outcome.reason.starts_with(
          (c.path == kLookupPath ? "lookup answered " : "upload answered ") + status))
          << outcome.reason;
      if (c.answer.status == 302) {
        EXPECT_NE(outcome.reason.find(", Location [" + platform.url() + "/elsewhere]"),
                  std::string::npos)
            << outcome.reason;
      }
    }
    if (c.then == Then::Rejected) {
      const auto errors = log.messages("error");
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].starts_with("Cached Sigfox file [" + file + "] of device [AB]"));
      EXPECT_NE(errors[0].find("the platform refused"), std::string::npos) << errors[0];
      EXPECT_NE(errors[0].find(status), std::string::npos) << errors[0];
      if (!c.answer.body.empty()) {
        EXPECT_NE(errors[0].find(c.answer.body), std::string::npos) << errors[0];
      }
      // Refused documents do not hold the platform's other documents back.
      if (c.path == kUpdatePath) {
        EXPECT_EQ(platform.requestsTo(kUpdatePath).size(), 2u);
      }
    }
    if (c.then == Then::Kept && c.path == kUpdatePath) {
      const auto warnings = log.messages("warn");
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].starts_with("The platform did not take the frames of [" + file +
                                          "] for device [AB]. ["))
          << warnings[0];
    }
    fs::remove(dir / "1.json");
    fs::remove_all(dir / "rejected");
    platform.clearRequests();
  }
}

TEST_F(Replay, APlatformFailingForEveryDeviceStopsTheScanAndOneDeviceProbesAfterThePause) {
  configuration.ReplayConcurrency = 4;
  for (int i = 1; i <= 10; ++i) put(fmt::format("{:02}.json", i), fmt::format("D{}", i), "0201");
  // As many devices fail in a row as are in flight at once: the platform fails for every
  // device, the scan stops, and no device is blamed for it.
  platform.answer("GET", kLookupPath, Answer::of(503, "<html>"));
  ScanOutcome outcome = scan();
  EXPECT_TRUE(outcome.platformUnavailable);
  EXPECT_EQ(outcome.reason, "lookup answered 503 Service Unavailable");
  EXPECT_FALSE(outcome.nextDeviceDue);
  EXPECT_EQ(left().size(), 10u);
  const auto first = lookedUp();
  EXPECT_GE(first.size(), 4u);

  // After the pause one device goes ahead alone, one that has not failed yet if there is one;
  // it fails too, and the scan stops there.
  platform.clearRequests();
  platform.answer("GET", kLookupPath, Answer::close());
  outcome = scan();
  EXPECT_TRUE(outcome.platformUnavailable);
  EXPECT_EQ(outcome.reason, "no answer to the lookup");
  ASSERT_EQ(lookedUp().size(), 1u);
  const std::string probe = lookedUp()[0];
  if (first.size() < 10) {
    EXPECT_EQ(std::count(first.begin(), first.end(), probe), 0) << probe;
  }
  // Each probe goes to the device that failed longest ago.
  platform.clearRequests();
  platform.answer("GET", kLookupPath, Answer::of(503));
  scan();
  ASSERT_EQ(lookedUp().size(), 1u);
  EXPECT_NE(lookedUp()[0], probe);

  // The platform is back: the probe goes through and the others follow.
  platform.clearRequests();
  platform.handle("GET", kLookupPath, [](const RecordedRequest& r) {
    const std::string euid = r.query.substr(5, r.query.find('&') - 5);
    return Answer::json(200, R"({"result":{"list":[{"euid":")" + euid + R"("}]}})");
  });
  outcome = scan();
  EXPECT_FALSE(outcome.platformUnavailable);
  EXPECT_EQ(outcome.delivered, 10u);
  EXPECT_TRUE(left().empty());
}

TEST_F(Replay, ADeviceThatAlwaysFailsIsPausedOnItsOwnFromOneSecondDoublingToFiveMinutes) {
  configuration.ReplayConcurrency = 1;
  platform.handle("GET", kLookupPath, [](const RecordedRequest& r) {
    const std::string euid = r.query.substr(5, r.query.find('&') - 5);
    return Answer::json(200, R"({"result":{"list":[{"euid":")" + euid + R"("}]}})");
  });
  std::atomic<bool> poisoned{true};
  platform.handle("POST", kUpdatePath, [&](const RecordedRequest& r) {
    const bool p = r.body.find(R"("serial":"P")") != std::string::npos;
    return p && poisoned ? Answer::of(500) : Answer::json(200, "{}");
  });
  // P's file is the oldest; two healthy devices behind it.
  put("1.json", "P", "0201");
  put("2.json", "H1", "0201");
  put("3.json", "H2", "0201");
  ScanOutcome outcome = scan();
  EXPECT_FALSE(outcome.platformUnavailable);
  EXPECT_EQ(outcome.delivered, 2u);
  EXPECT_EQ(left(), (std::set<std::string>{"1.json"}));
  EXPECT_TRUE(log.has("warn",
                      "Replay of device [P] paused for [1s]: the platform could not take its "
                      "data. [upload answered 500 Internal Server Error]"));
  const std::vector<int> expected = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  for (std::size_t n = 0; n < expected.size(); ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(outcome.nextDeviceDue);
    EXPECT_EQ(*outcome.nextDeviceDue - clock.steady(), seconds(expected[n]));
    // Before its pause ends the device is not asked for, and the others' files go.
    platform.clearRequests();
    put(fmt::format("{}.json", 10 + n), "H1", "0201", static_cast<int>(n));
    clock.advance(seconds(expected[n]) - std::chrono::milliseconds(500));
    outcome = scan();
    EXPECT_EQ(uploaded(), std::vector<std::string>{"H1"});
    EXPECT_FALSE(outcome.platformUnavailable);
    // Once it ends, one attempt, alone: the failure of a device paused before says nothing of
    // the platform, and the pause doubles.
    platform.clearRequests();
    clock.advance(std::chrono::milliseconds(500));
    outcome = scan();
    EXPECT_EQ(uploaded(), std::vector<std::string>{"P"});
    EXPECT_FALSE(outcome.platformUnavailable);
  }
  // Taken at last: the device goes with the others again.
  poisoned = false;
  clock.advance(seconds(300));
  outcome = scan();
  EXPECT_TRUE(left().empty());
  EXPECT_FALSE(outcome.nextDeviceDue);
}

TEST_F(Replay, ADevicesPauseLastsAsLongAsThePlatformAsksUpToFiveMinutes) {
  configuration.ReplayConcurrency = 1;
  struct Case {
    std::string retryAfter;
    int pause;
  };
  // The fake wall clock starts at 2026-12-15 00:00:00 UTC.
  const Case cases[] = {
      {"45", 45}, {"Tue, 15 Dec 2026 00:02:00 GMT", 120}, {"86400", 300}, {"a while", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retryAfter);
    platform.handle("GET", kLookupPath, [](const RecordedRequest& r) {
      const std::string euid = r.query.substr(5, r.query.find('&') - 5);
      return Answer::json(200, R"({"result":{"list":[{"euid":")" + euid + R"("}]}})");
    });
    platform.handle("POST", kUpdatePath, [&](const RecordedRequest& r) {
      return r.body.find(R"("serial":"P")") != std::string::npos
                 ? Answer::of(503, "", {{"Retry-After", c.retryAfter}})
                 : Answer::json(200, "{}");
    });
    put("1.json", "P", "0201");
    put("2.json", "H", "0201");
    const ScanOutcome outcome = scan();
    ASSERT_TRUE(outcome.nextDeviceDue);
    EXPECT_EQ(*outcome.nextDeviceDue - clock.steady(), seconds(c.pause));
    fs::remove(dir / "1.json");
    scan();  // forgets the device, whose files are gone
  }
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
