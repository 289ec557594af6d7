#include "delivery/deliveryRoad.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/metrics.h"
#include "decoding/decodingSettings.h"
#include "peers/peers.h"
#include "support/eventually.h"
#include "support/failingFileSystem.h"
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

// What one pass of the road did: from a read of the directory until nothing may go now.
struct Pass {
  bool platformUnavailable = false;  // the whole road paused
  bool misdirected = false;          // ... as the service were pointed or logged in wrongly
  std::string reason;                // of the pause
  std::size_t delivered = 0;
  std::size_t dropped = 0;
  std::size_t rejected = 0;
};

// The road against a stand-in platform that knows the device "AB".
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
  void TearDown() override {
    if (road_) road_->stop();
  }
  // A stored callback: handed to the road as the writer does, once the road runs.
  void put(const std::string& name, const std::string& device, const std::string& data,
           int time = 1) {
    const std::string content =
        fmt::format(R"({{"device":"{}","data":"{}","time":{},"snr":""}})", device, data, time);
    dir.write(name, content);
    if (!road_ || name.find('/') != std::string::npos) return;
    // With the record the file holds, as the writer hands it over; one that holds no device or
    // data is handed without a device.
    SigfoxMessage record;
    ASSERT_TRUE(readCacheFile(content, record));
    road_->offer({name, data.empty() ? std::string() : device, std::move(record)});
  }
  // The callback a file of the directory holds, handed to the road as the writer does.
  void handOver(const std::string& name) {
    SigfoxMessage record;
    ASSERT_TRUE(readCacheFile(dir.read(name), record));
    std::string device = record.Data.empty() ? std::string() : record.Device.ID;
    road_->offer({name, std::move(device), std::move(record)});
  }
  // One pass: the road built from the configuration and started at the first (which reads the
  // directory); at the later ones the clock moves on past a pause of the whole road the pass
  // before made (or by `advance`), and the road's timers run. Then until nothing may go now.
  Pass scan(std::optional<Clock::Steady::duration> advance = std::nullopt) {
    if (!road_) {
      peers_ = std::make_unique<Peers>(configuration, clock);
      gate_ =
          std::make_unique<PlatformGate>(peers_->engine, peers_->platform, peers_->platformLimit);
      road_ = std::make_unique<DeliveryRoad>(configuration.CallbackCachePath, *fileSystem, *gate_,
                                             decoding);
      // As the service's stop does, before the road could begin anything.
      if (interruptedAtStart_) road_->interrupt();
      // Stored between the callback server's start and the road's.
      for (const std::string& name : handedBeforeStart_) handOver(name);
      road_->start();
    } else {
      clock.advance(advance.value_or(pausedLast_ ? Clock::Steady::duration(kLongestBackOff)
                                                 : Clock::Steady::duration::zero()));
      peers_->engine.wake();
    }
    const DeliveryTally tally = road_->waitUntilIdle();
    Pass pass;
    pass.platformUnavailable = tally.pauses > last_.pauses;
    pass.delivered = tally.delivered - last_.delivered;
    pass.dropped = tally.dropped - last_.dropped;
    pass.rejected = tally.rejected - last_.rejected;
    last_ = tally;
    pausedLast_ = pass.platformUnavailable;
    if (pass.platformUnavailable) {
      for (const std::string& m : log.messages()) {
        if (!m.starts_with("Replay paused for [")) continue;
        pass.misdirected = m.find("pointed or logged in wrongly") != std::string::npos;
        const auto open = m.find(". [");
        pass.reason = m.substr(open + 3, m.size() - open - 4);
      }
    }
    return pass;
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
  // A lookup answered by the platform's list holding the device asked about.
  static Answer listed(const RecordedRequest& r) {
    const std::string euid = r.query.substr(5, r.query.find('&') - 5);
    return Answer::json(200, R"({"result":{"list":[{"euid":")" + euid + R"("}]}})");
  }
  // The times of the messages the uploads carried, in arrival order.
  std::vector<std::string> receivedTimes() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : platform.requestsTo(kUpdatePath)) {
      out.push_back((*parseJson(r.body).value)["meta_info"]["received"].get<std::string>());
    }
    return out;
  }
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
  FileSystem* fileSystem = &systemFileSystem();
  std::unique_ptr<Peers> peers_;
  std::unique_ptr<PlatformGate> gate_;
  std::unique_ptr<DeliveryRoad> road_;
  DeliveryTally last_;
  bool pausedLast_ = false;
  bool interruptedAtStart_ = false;
  std::vector<std::string> handedBeforeStart_;
};

TEST_F(Replay, JsonFilesInNameOrderWhatCannotBeReplayedDroppedOrRejected) {
  dir.write("1000000000000000002.json", R"({"device":"AB","data":"0202","time":2000,"snr":""})");
  dir.write("1000000000000000001.json", R"({"device":"AB","data":"0201","time":1000,"snr":"1.5"})");
  dir.write("1000000000000000003.json", "not json");
  put("1000000000000000004.json", "", "0201");
  put("1000000000000000005.tmp", "AB", "0201");
  put("1000000000000000006.JSON", "AB", "0201");
  fs::create_directory(dir / "sub.json");
  const Pass outcome = scan();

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

// A file copied in by hand, still half there, is not judged at once: a young file that does not
// read is left for the next read of the directory; once it is older, it is set aside.
TEST_F(Replay, AFileStillBeingCopiedInIsLeftForTheNextRead) {
  dir.write("1000000000000000009.json", R"({"device":"AB","da)");
  const auto stamp = [&] {
    const auto at =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall().time_since_epoch());
    const timespec t{static_cast<time_t>(at.count() / 1'000'000'000),
                     static_cast<long>(at.count() % 1'000'000'000)};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "1000000000000000009.json").c_str(), times, 0), 0);
  };
  stamp();
  scan();
  EXPECT_TRUE(fs::exists(dir / "1000000000000000009.json"));
  EXPECT_TRUE(logged("Cached Sigfox file [" + (dir / "1000000000000000009.json").string() +
                     "] does not read as a callback yet"));
  // The next read of the directory comes 30 s later: it is no copy in progress any more.
  scan(kCacheScanPeriod);
  EXPECT_EQ(left(dir / "rejected"), (std::set<std::string>{"1000000000000000009.json"}));
}

// "Changed less than 2 seconds before" is judged on the file's time to the nanosecond: a file
// changed 1.1 s before the read, at 0.9 s past a whole second, is still young.
TEST_F(Replay, AFileChangedLessThanTwoSecondsBeforeIsYoungWhateverItsFraction) {
  const std::string name = "1000000000000000009.json";
  dir.write(name, R"({"device":"AB","da)");
  const auto changed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall().time_since_epoch()) +
      std::chrono::milliseconds(900);
  const timespec t{static_cast<time_t>(changed.count() / 1'000'000'000),
                   static_cast<long>(changed.count() % 1'000'000'000)};
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
  clock.advance(std::chrono::milliseconds(2000));  // 1.1 s after the change
  scan();
  EXPECT_TRUE(fs::exists(dir / name));
  EXPECT_TRUE(left(dir / "rejected").empty());
}

// Each answer's outcome for one device: what becomes of its file, and how the device waits. One
// device's answers, whatever they are, hold that device alone: the breaker never opens on them.
TEST_F(Replay, EveryAnswerToALookupOrAnUploadHasItsOutcome) {
  enum class Then { Deleted, Kept, KeptMisdirected, KeptDeviceHeld, Rejected };
  struct Case {
    const char* path;
    Answer answer;
    Then then;
  };
  const Answer elsewhere = Answer::of(302, "", {{"Location", platform.url() + "/elsewhere"}});
  const Case cases[] = {
      {kUpdatePath, Answer::json(200, "{}"), Then::Deleted},
      {kUpdatePath, Answer::of(201), Then::Deleted},
      // The platform's word on this device, in its own envelope.
      {kUpdatePath, Answer::json(403, R"({"rc":3,"rm":"moved"})"), Then::KeptDeviceHeld},
      {kUpdatePath, Answer::json(410, R"({"rc":3})"), Then::KeptDeviceHeld},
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
      // The platform's own empty list: no such device, on a 2xx, 404 or 410 only; a failing
      // status or a refused login with it deletes nothing.
      {kLookupPath, Answer::json(404, R"({"result":{"list":[]}})"), Then::Deleted},
      {kLookupPath, Answer::json(503, R"({"result":{"list":[]}})"), Then::Kept},
      {kLookupPath, Answer::json(401, R"({"result":{"list":[]}})"), Then::KeptDeviceHeld},
      {kLookupPath, Answer::json(403, R"({"rc":1,"rm":"not yours"})"), Then::KeptDeviceHeld},
      {kLookupPath, Answer::of(404, "<html>Not Found</html>"), Then::KeptMisdirected},
      // A lookup is refused for good only in the platform's own envelope, never by a gateway.
      {kLookupPath, Answer::of(400, "bad euid"), Then::KeptMisdirected},
      {kLookupPath, Answer::json(400, R"({"rc":4,"rm":"bad euid"})"), Then::Rejected},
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
    // Past the wait the case before left.
    const Pass outcome = scan(kLongestBackOff);
    const std::string file = (dir / "1.json").string();
    const bool kept =
        c.then == Then::Kept || c.then == Then::KeptMisdirected || c.then == Then::KeptDeviceHeld;
    EXPECT_EQ(fs::exists(dir / "1.json"), kept);
    EXPECT_EQ(fs::exists(dir / "rejected/1.json"), c.then == Then::Rejected);
    EXPECT_FALSE(outcome.platformUnavailable) << fmt::format("{}", fmt::join(log.messages(), "\n"));
    EXPECT_TRUE(platform.requestsTo("/elsewhere").empty());
    const std::string status = fmt::format("{} ", c.answer.status);
    const std::string asked = c.path == kLookupPath ? "lookup answered " : "upload answered ";
    if (kept) {
      // The device waits alone, one record naming it and the answer.
      const char* said = c.then == Then::Kept ? "s]: the platform could not take its data. ["
                         : c.then == Then::KeptDeviceHeld
                             ? "s]: the platform refused it as it stands. ["
                             : "s]: the answer did not come from the platform; check OrvoURL and "
                               "any proxy or gateway in front of it. [";
      const auto records = log.messages(c.then == Then::Kept ? "warn" : "error");
      const auto record = std::find_if(records.begin(), records.end(), [&](const std::string& m) {
        return m.starts_with("Replay of device [AB] paused for [") &&
               m.find(said) != std::string::npos;
      });
      ASSERT_NE(record, records.end()) << said;
      if (c.answer.kind == Answer::Kind::Respond) {
        EXPECT_NE(record->find("[" + asked + status), std::string::npos) << *record;
      }
      if (c.answer.status == 302) {
        EXPECT_NE(record->find(", Location [" + platform.url() + "/elsewhere]"), std::string::npos)
            << *record;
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
      // The frames not taken, then the device's wait.
      ASSERT_EQ(warnings.size(), 2u);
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
  Pass outcome = scan();
  EXPECT_TRUE(outcome.platformUnavailable);
  EXPECT_EQ(outcome.reason, "lookup answered 503 Service Unavailable");
  EXPECT_EQ(left().size(), 10u);
  const auto first = lookedUp();
  // The limit starts at one request and shrinks on the 503s: two devices in a row suffice.
  EXPECT_GE(first.size(), 2u);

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
  platform.handle("GET", kLookupPath, listed);
  outcome = scan();
  EXPECT_FALSE(outcome.platformUnavailable);
  EXPECT_EQ(outcome.delivered, 10u);
  EXPECT_TRUE(left().empty());
}

TEST_F(Replay, ADeviceThatAlwaysFailsIsPausedOnItsOwnFromOneSecondDoublingToFiveMinutes) {
  configuration.ReplayConcurrency = 1;
  platform.handle("GET", kLookupPath, listed);
  std::atomic<bool> poisoned{true};
  platform.handle("POST", kUpdatePath, [&](const RecordedRequest& r) {
    const bool p = r.body.find(R"("serial":"P")") != std::string::npos;
    return p && poisoned ? Answer::of(500) : Answer::json(200, "{}");
  });
  // P's file is the oldest; two healthy devices behind it.
  put("1.json", "P", "0201");
  put("2.json", "H1", "0201");
  put("3.json", "H2", "0201");
  Pass outcome = scan();
  EXPECT_FALSE(outcome.platformUnavailable);
  EXPECT_EQ(outcome.delivered, 2u);
  EXPECT_EQ(left(), (std::set<std::string>{"1.json"}));
  EXPECT_TRUE(log.has("warn",
                      "Replay of device [P] paused for [1s]: the platform could not take its "
                      "data. [upload answered 500 Internal Server Error]"));
  const std::vector<int> expected = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  for (std::size_t n = 0; n < expected.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(log.has("warn", fmt::format("Replay of device [P] paused for [{}s]: the platform "
                                            "could not take its data. [upload answered 500 "
                                            "Internal Server Error]",
                                            expected[n])));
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
    EXPECT_EQ(uploaded(), std::vector<std::string>{"P"}) << [&] {
      std::string out;
      const auto all = log.messages();
      for (std::size_t i = all.size() > 12 ? all.size() - 12 : 0; i < all.size(); ++i)
        if (!all[i].starts_with("Response") && !all[i].starts_with("P")) out += all[i] + "\n";
      return out;
    }();
    EXPECT_FALSE(outcome.platformUnavailable);
  }
  // Taken at last: the device goes with the others again.
  poisoned = false;
  clock.advance(seconds(300));
  outcome = scan();
  EXPECT_TRUE(left().empty());
}

// Many devices each hold one file the platform answers 500 to (a frame its own code cannot take),
// older than a healthy device's file. The failures of the first eight pause the whole road; the
// probe after it is the device with the newest callback, not the next poisoned one, so the
// healthy device does not wait behind a pause for each of them. A device that always fails must
// not hold the road, and neither may many.
TEST_F(Replay, ManyDevicesWithOnePoisonedFileEachDoNotHoldAHealthyDeviceBack) {
  configuration.ReplayConcurrency = 1;
  platform.handle("GET", kLookupPath, listed);
  platform.handle("POST", kUpdatePath, [](const RecordedRequest& r) {
    return r.body.find(R"("serial":"P)") != std::string::npos ? Answer::of(500)
                                                              : Answer::json(200, "{}");
  });
  constexpr int kPoisoned = 30;
  for (int i = 1; i <= kPoisoned; ++i) {
    put(fmt::format("{:03}.json", i), fmt::format("P{:02}", i), "0201");
  }
  put("999.json", "H", "0201");
  std::chrono::seconds paused{0};
  for (int pass = 0; pass < 3 * kPoisoned && fs::exists(dir / "999.json"); ++pass) {
    log.clear();
    scan(seconds(0));
    for (const std::string& m : log.messages()) {
      if (!m.starts_with("Replay paused for [")) continue;
      const std::chrono::seconds pause{std::stoi(m.substr(19))};
      paused += pause;
      clock.advance(pause);
    }
  }
  EXPECT_FALSE(fs::exists(dir / "999.json"));
  // Two of the longest pauses at the most before the healthy device's file goes.
  EXPECT_LE(paused, 2 * kLongestBackOff) << "the road stood still for " << paused.count() << " s";
}

// Two devices moved to another tenant (403 in the platform's envelope) beside a healthy device
// whose callbacks keep coming. The first time the two fail one after the other the whole road
// pauses as if the service were pointed wrongly; once the healthy device went through beside
// them, each backs off on its own (1 s doubling), and the road does not stand still again.
TEST_F(Replay, TwoHeldDevicesBackOffOnTheirOwnBesideAHealthyOne) {
  configuration.ReplayConcurrency = 1;
  platform.handle("GET", kLookupPath, listed);
  platform.handle("POST", kUpdatePath, [](const RecordedRequest& r) {
    return r.body.find(R"("serial":"M)") != std::string::npos
               ? Answer::json(403, R"({"rc":3,"rm":"moved"})")
               : Answer::json(200, "{}");
  });
  put("1.json", "M1", "0201");
  put("2.json", "M2", "0201");
  scan();
  // A minute: the healthy device sends a callback every second.
  for (int second = 0; second < 60; ++second) {
    put(fmt::format("{}.json", 100 + second), "H", "0201", second);
    scan(seconds(1));
  }
  std::size_t heldAttempts = 0;
  for (const std::string& serial : uploaded()) heldAttempts += serial.starts_with("M");
  // 1 + 2 + 4 + 8 + 16 + 32 s: about six attempts each in a minute.
  EXPECT_LE(heldAttempts, 2u * 7u);
  std::size_t roadPauses = 0;
  for (const std::string& m : log.messages()) roadPauses += m.starts_with("Replay paused for [");
  EXPECT_LE(roadPauses, 2u);
}

// The platform asked one device to wait two minutes (429, Retry-After: 120); then the platform
// fails for the others and the breaker opens for a second. That opening must not cut the
// device's asked-for wait short: it is not asked again a second later.
TEST_F(Replay, AnOpeningOfTheBreakerDoesNotCutShortTheWaitThePlatformAskedOfADevice) {
  configuration.ReplayConcurrency = 1;
  platform.handle("GET", kLookupPath, [](const RecordedRequest& r) {
    return r.query.starts_with("euid=A&") ? Answer::of(429, "", {{"Retry-After", "120"}})
                                          : Answer::of(503);
  });
  put("1.json", "A", "0201");
  for (int d = 1; d <= 7; ++d) put(fmt::format("{}.json", 1 + d), fmt::format("D{}", d), "0201");
  EXPECT_TRUE(scan().platformUnavailable);
  for (int second = 1; second < 110; ++second) scan(seconds(1));
  const auto asked = lookedUp();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "A"), 1);
  EXPECT_EQ(platform.requestsTo(kLookupPath).front().query.substr(0, 7), "euid=A&");
}

// An outage: eight devices fail in a row and the road pauses. While it waits, the files of the
// device that would probe next are taken away. Another device probes alone, and on its failure
// the road pauses again (2 s): the others do not all go at once while the platform is down.
TEST_F(Replay, AProbeWhoseFilesVanishedHandsTheProbeToAnotherDevice) {
  configuration.ReplayConcurrency = 1;
  platform.answer("GET", kLookupPath, Answer::of(503));
  for (int d = 1; d <= 8; ++d) put(fmt::format("{}.json", d), fmt::format("D{}", d), "0201");
  ASSERT_TRUE(scan().platformUnavailable);
  ASSERT_EQ(lookedUp().front(), "D1");
  fs::remove(dir / "1.json");
  platform.clearRequests();
  const Pass outcome = scan();
  EXPECT_EQ(platform.requestsTo(kLookupPath).size(), 1u);
  EXPECT_TRUE(outcome.platformUnavailable);
}

// Thirty devices that each hold a file the platform answers 500 to (its lookup, or its upload),
// beside a healthy device that sends a callback a minute, for ten minutes. While nothing tells
// them from an outage they may open the breaker, in the first two minutes only; every healthy
// callback goes within two minutes of its arrival.
TEST_F(Replay, ThirtyPoisonedDevicesBesideASparseHealthyOneOpenTheBreakerOnlyAtFirst) {
  configuration.ReplayConcurrency = 1;
  for (const char* poisoned : {kLookupPath, kUpdatePath}) {
    SCOPED_TRACE(poisoned);
    platform.handle("GET", kLookupPath, [poisoned](const RecordedRequest& r) {
      return poisoned == kLookupPath && r.query.starts_with("euid=P") ? Answer::of(500) : listed(r);
    });
    platform.handle("POST", kUpdatePath, [](const RecordedRequest& r) {
      return r.body.find(R"("serial":"P)") != std::string::npos ? Answer::of(500)
                                                                : Answer::json(200, "{}");
    });
    for (int i = 1; i <= 30; ++i) {
      put(fmt::format("{:03}.json", i), fmt::format("P{:02}", i), "0201");
    }
    scan();
    std::vector<int> openedAt;
    std::vector<int> lateAt;
    std::map<std::string, int> arrived;
    for (int second = 0; second < 600; ++second) {
      if (second % 60 == 0) {
        const std::string healthy = fmt::format("{}.json", 1000 + second);
        put(healthy, "H", "0201", second);
        arrived[healthy] = second;
      }
      log.clear();
      scan(seconds(1));
      for (const std::string& m : log.messages()) {
        if (m.starts_with("Replay paused for [")) openedAt.push_back(second);
      }
      for (auto it = arrived.begin(); it != arrived.end();) {
        if (!fs::exists(dir / it->first)) {
          it = arrived.erase(it);
        } else {
          if (second - it->second >= 120) lateAt.push_back(it->second);
          ++it;
        }
      }
    }
    EXPECT_TRUE(std::all_of(openedAt.begin(), openedAt.end(), [](int s) { return s < 120; }))
        << fmt::format("{}", fmt::join(openedAt, " "));
    EXPECT_TRUE(lateAt.empty()) << fmt::format("{}", fmt::join(lateAt, " "));
    for (int i = 1; i <= 30; ++i) fs::remove(dir / fmt::format("{:03}.json", i));
    scan(kLongestBackOff);
    platform.clearRequests();
  }
}

// A device that always fails has backed off to 64 s alone. A healthy device's upload fails once
// (a hiccup) with nothing else to try, and the road pauses a second: that pause neither lifts the
// failing device's own nor forgets its failures, so it is not asked again before its 64 s.
TEST_F(Replay, AHiccupOfAHealthyDeviceDoesNotCutShortTheBackOffOfADeviceThatAlwaysFails) {
  configuration.ReplayConcurrency = 1;
  platform.handle("GET", kLookupPath, listed);
  std::atomic<bool> hiccup{false};
  platform.handle("POST", kUpdatePath, [&](const RecordedRequest& r) {
    if (r.body.find(R"("serial":"P")") != std::string::npos) return Answer::of(500);
    return hiccup.exchange(false) ? Answer::of(503) : Answer::json(200, "{}");
  });
  put("1.json", "P", "0201");
  put("2.json", "H", "0201");
  scan();
  for (const int pause : {1, 2, 4, 8, 16, 32}) scan(seconds(pause));
  ASSERT_TRUE(log.has("warn",
                      "Replay of device [P] paused for [64s]: the platform could not take its "
                      "data. [upload answered 500 Internal Server Error]"));
  platform.clearRequests();
  hiccup = true;
  put("3.json", "H", "0201");
  for (int second = 0; second < 50; ++second) scan(seconds(1));
  EXPECT_EQ(uploaded(), std::vector<std::string>({"H", "H"}));
}

// A long outage with fifty devices: the breaker's wait has grown to 5 minutes and every device
// has probed once and failed. In the ten minutes measured the platform takes one file in the
// middle (a moment up) and fails again: the moment up closes the breaker, the next failures open
// it again, and the platform is asked a few times in all, not once per device.
TEST_F(Replay, ALongOutageWithAMomentUpCostsAFewRequestsNotOnePerDevice) {
  configuration.ReplayConcurrency = 8;
  std::atomic<bool> upOnce{false};
  platform.handle("GET", kLookupPath, [&](const RecordedRequest& r) {
    return upOnce.exchange(false) ? listed(r) : Answer::of(503);
  });
  for (int d = 0; d < 50; ++d) put(fmt::format("{:03}.json", d), fmt::format("D{:02}", d), "0201");
  scan();
  // Five hours: one probe each five minutes, each device in turn.
  for (int second = 0; second < 5 * 3600; ++second) scan(seconds(1));
  ASSERT_EQ(lookedUp().size(), 50u);
  platform.clearRequests();
  for (int second = 0; second < 300; ++second) scan(seconds(1));
  upOnce = true;
  for (int second = 0; second < 300; ++second) scan(seconds(1));
  ASSERT_FALSE(upOnce);
  const std::size_t requests =
      platform.requestsTo(kLookupPath).size() + platform.requestsTo(kUpdatePath).size();
  EXPECT_GE(requests, 2u);
  EXPECT_LE(requests, 20u);
}

// The poll's uploads share the limit: a device that became ready while one of them held the only
// room goes as soon as it frees, not at the road's next read of the directory.
TEST_F(Replay, ADeviceWaitingForTheRoomAPollUploadHoldsGoesWhenItFrees) {
  configuration.ReplayConcurrency = 1;
  platform.handle("GET", kLookupPath, listed);
  platform.handle("POST", kUpdatePath, [](const RecordedRequest& r) {
    Answer taken = Answer::json(200, "{}");
    if (r.body.find("POLL") != std::string::npos) taken.delay = std::chrono::milliseconds(300);
    return taken;
  });
  scan();
  std::thread poll(
      [&] { (void)peers_->platform.uploadFrame(R"({"meta_info":{"serial":"POLL"}})"); });
  ASSERT_TRUE(eventually([&] { return !platform.requestsTo(kUpdatePath).empty(); }));
  put("1.json", "A", "0201");
  // The read finds A while the poll's upload holds the room; without a word when it frees, the
  // road would wait for its next event.
  scan(kCacheScanPeriod);
  poll.join();
  EXPECT_EQ(uploaded(), (std::vector<std::string>{"POLL", "A"}));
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
    // Past the wait of the device the case before left.
    scan(kLongestBackOff);
    EXPECT_TRUE(fs::exists(dir / "1.json")) << c.error;
    EXPECT_TRUE(logged(c.error)) << c.error;
  }
  EXPECT_EQ(platform.requestsTo(kLookupPath).back().query, "euid=A%20B%26c&offset=0&limit=1");

  // A list that cannot be read at all says nothing of the device: the file stays.
  platform.answer("GET", kLookupPath, Answer::json(200, R"({"result":{"list":"AB"}})"));
  scan(kLongestBackOff);
  EXPECT_TRUE(fs::exists(dir / "1.json"));
  EXPECT_TRUE(logged("Could not parse Orvo body. ["));

  platform.answer("GET", kLookupPath, Answer::json(200, R"({"result":{"list":[]}})"));
  scan(kLongestBackOff);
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
  const Pass outcome = scan();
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
  scan(kCacheScanPeriod);
  EXPECT_EQ(left(dir / "rejected"), (std::set<std::string>{"2.json", "2-1.json", "3.json"}));
}

TEST_F(Replay, SeveralDevicesAtOnceEachDevicesFilesInNameOrder) {
  configuration.ReplayConcurrency = 8;
  platform.handle("GET", kLookupPath, listed);
  Answer slow = Answer::json(200, "{}");
  slow.delay = std::chrono::milliseconds(5);
  platform.answer("POST", kUpdatePath, slow);
  // 16 devices with 5 files each, interleaved in name order; the time says which file it is.
  for (int n = 0; n < 80; ++n) {
    put(fmt::format("{:03}.json", n), fmt::format("D{}", n % 16), "0201", n);
  }
  const Pass outcome = scan();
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

// A file taken out of the cache by hand while its upload runs (and put back later, or never)
// is gone when the road comes to remove it: that is no failure to delete, and the road keeps no
// entry of it for the rest of the run, nor does it refuse the name when the file comes back.
// The removal of a delivered file runs off the engine's thread; until it is done the file is still
// the road's: a read of the directory meanwhile does not queue it again, and it is posted once.
TEST_F(Replay, AFileBeingRemovedIsNotQueuedAgainByAReadOfTheDirectory) {
  test::FailingFileSystem slow;
  fileSystem = &slow;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  slow.failWhen([released](std::string_view call) {
    if (call == "unlinkAt") released.wait();
    return 0;
  });
  platform.handle("GET", kLookupPath, listed);
  scan();
  put("1.json", "AB", "0201");
  ASSERT_TRUE(eventually([&] { return platform.requestsTo(kUpdatePath).size() == 1; }));
  // The read every 30 s comes while the removal is held back.
  clock.advance(kCacheScanPeriod);
  peers_->engine.wake();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release.set_value();
  const Pass pass = scan();
  EXPECT_EQ(uploaded(), std::vector<std::string>{"AB"});
  EXPECT_TRUE(left().empty());
  EXPECT_EQ(last_.delivered, 1u);
  EXPECT_GE(last_.directoryReads, 2u);
  (void)pass;
  // Gone before the file system it was given.
  road_.reset();
}

// A callback handed over while the files found at start are still being read waits for that
// read: its device's older files go first.
TEST_F(Replay, ACallbackHandedOverDuringTheReadAtStartGoesAfterItsDevicesOlderFiles) {
  dir.write("1000000000000000001.json", R"({"device":"AB","data":"0201","time":1000,"snr":""})");
  test::FailingFileSystem slow;
  fileSystem = &slow;
  std::promise<void> reading;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag once;
  slow.failWhen([&, released](std::string_view call) {
    if (call == "read") {
      std::call_once(once, [&] { reading.set_value(); });
      released.wait();
    }
    return 0;
  });
  auto first = std::async(std::launch::async, [&] { return scan(); });
  reading.get_future().wait();
  put("1000000000000000002.json", "AB", "0202", 2000);
  // Time for the road to take it up, as it would were it not held.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.set_value();
  EXPECT_EQ(first.get().delivered, 2u);
  EXPECT_EQ(receivedTimes(), (std::vector<std::string>{"1000", "2000"}));
  road_.reset();
}

// A callback stored as the road starts is handed over, and its file is in the directory's
// listing too. Read in the first of three rounds, it is delivered (or, holding no data, dropped)
// and removed while the later rounds are read: what was handed over of it queues it no second
// time once the read is over, whether it came before the start or once its file was read.
TEST_F(Replay, ACallbackHandedOverAndFoundAtStartIsDealtWithOnce) {
  struct Case {
    const char* data;
    bool beforeStart;
    std::size_t uploads;
    std::size_t dropped;  // besides the backlog's
  };
  const Case cases[] = {{"0201", true, 1, 0}, {"0201", false, 1, 0}, {"", true, 0, 1}};
  const std::string first = "1000000000000000001.json";
  // The files delivered so far in this process, as /metrics counts them.
  const auto delivered = [] {
    const std::string all = metrics::exposition();
    const std::string sample = R"(orvo_replay_files_total{outcome="delivered"} )";
    const auto at = all.find(sample);
    return at == std::string::npos ? 0.0 : std::stod(all.substr(at + sample.size()));
  };
  test::FailingFileSystem slow;
  fileSystem = &slow;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "data [" << c.data << "], handed over "
                                    << (c.beforeStart ? "before the start" : "once read"));
    dir.write(first, fmt::format(R"({{"device":"AB","data":"{}","time":1,"snr":""}})", c.data));
    // Files that hold no data, two rounds and one more: dropped as they are read, nothing asked.
    for (int n = 2; n <= 513; ++n) {
      dir.write(fmt::format("{}.json", 1000000000000000000 + n),
                R"({"device":"AB","data":"","time":1,"snr":""})");
    }
    handedBeforeStart_.clear();
    if (c.beforeStart) handedBeforeStart_.push_back(first);
    // The second round waits until the first file is dealt with: its removal then goes with the
    // last round.
    const double before = delivered();
    std::atomic<int> opened{0};
    slow.failWhen([&](std::string_view call) {
      if (call == "openAt" && ++opened == 300) {
        EXPECT_TRUE(eventually([&] { return c.uploads == 0 || delivered() > before; }));
        if (!c.beforeStart) handOver(first);
      }
      return 0;
    });
    const Pass pass = scan();
    EXPECT_EQ(platform.requestsTo(kUpdatePath).size(), c.uploads);
    EXPECT_EQ(pass.dropped, 512 + c.dropped);
    EXPECT_TRUE(left().empty());
    platform.clearRequests();
    road_.reset();
    gate_.reset();
    peers_.reset();
    last_ = {};
  }
  fileSystem = &systemFileSystem();
}

// A file put into the cache by hand under a name of its own is read in name order with the
// writer's: its device's later file, read in an earlier round and sent, does not go before it.
TEST_F(Replay, AFileOfANameOfItsOwnIsReadInNameOrderWithTheWritersFiles) {
  dir.write("1.json", R"({"device":"AB","data":"0201","time":1000,"snr":""})");
  dir.write("1000000000000000001.json", R"({"device":"AB","data":"0202","time":2000,"snr":""})");
  // A round and more of files that hold no data: dropped as they are read, nothing asked.
  for (int n = 2; n <= 300; ++n) {
    dir.write(fmt::format("{}.json", 1000000000000000000 + n),
              R"({"device":"AB","data":"","time":1,"snr":""})");
  }
  // The second round waits until the device's turn that began with the first has sent a file.
  test::FailingFileSystem slow;
  fileSystem = &slow;
  std::atomic<int> opened{0};
  slow.failWhen([&](std::string_view call) {
    if (call == "openAt" && ++opened == 280) {
      EXPECT_TRUE(eventually([&] { return !platform.requestsTo(kUpdatePath).empty(); }));
    }
    return 0;
  });
  EXPECT_EQ(scan().delivered, 2u);
  EXPECT_EQ(receivedTimes(), (std::vector<std::string>{"1000", "2000"}));
  // Gone before the file system it was given.
  road_.reset();
}

// Two devices whose lookups the platform fails (503) are found at start, and a healthy one only
// in a later round of the read: while the read goes on more devices are to come, and the two
// alone do not pause the whole road.
TEST_F(Replay, TwoFailingDevicesDoNotPauseTheRoadWhileTheReadAtStartGoesOn) {
  platform.handle("GET", kLookupPath, [](const RecordedRequest& r) {
    return r.query.starts_with("euid=AB&") ? listed(r) : Answer::of(503);
  });
  dir.write("1000000000000000001.json", R"({"device":"P1","data":"0201","time":1,"snr":""})");
  dir.write("1000000000000000002.json", R"({"device":"P2","data":"0201","time":1,"snr":""})");
  // A round and more of files that hold no data: dropped as they are read, nothing asked.
  for (int n = 3; n <= 300; ++n) {
    dir.write(fmt::format("{}.json", 1000000000000000000 + n),
              R"({"device":"AB","data":"","time":1,"snr":""})");
  }
  dir.write("1000000000000000301.json", R"({"device":"AB","data":"0201","time":1,"snr":""})");
  // The second round waits until both failing devices were tried and wait.
  test::FailingFileSystem slow;
  fileSystem = &slow;
  std::atomic<int> opened{0};
  slow.failWhen([&](std::string_view call) {
    if (call == "openAt" && ++opened == 280) {
      EXPECT_TRUE(eventually([&] {
        return logged("Replay of device [P1] paused for [") &&
               logged("Replay of device [P2] paused for [");
      }));
    }
    return 0;
  });
  const Pass pass = scan();
  EXPECT_FALSE(pass.platformUnavailable) << pass.reason;
  EXPECT_EQ(pass.delivered, 1u);
  // Gone before the file system it was given.
  road_.reset();
}

// The writer hands a callback over once its name is durable, after the sync of the directory;
// a read of the directory (at start, every 30 s) may find the file before. Where that sync is
// slow, the road reads, delivers and removes the file before the hand-over comes: that file is
// gone, and is not delivered again. Nor is a file handed over and then taken away by hand while
// its device waits.
TEST_F(Replay, AHandedOverFileThatIsGoneIsNotDelivered) {
  const std::string content = R"({"device":"AB","data":"0201","time":1,"snr":""})";
  dir.write("1.json", content);
  EXPECT_EQ(scan().delivered, 1u);
  ASSERT_TRUE(left().empty());
  SigfoxMessage record;
  ASSERT_TRUE(readCacheFile(content, record));
  road_->offer({"1.json", "AB", std::move(record)});
  EXPECT_EQ(scan().delivered, 0u);
  EXPECT_EQ(platform.requestsTo(kUpdatePath).size(), 1u);

  platform.answer("GET", kLookupPath, Answer::of(500));
  put("2.json", "AB", "0201");
  scan();
  ASSERT_EQ(left(), std::set<std::string>{"2.json"});
  fs::remove(dir / "2.json");
  platform.answer("GET", kLookupPath,
                  Answer::json(200, R"({"result":{"list":[{"DeviceId":1,"euid":"AB"}]}})"));
  scan(kLongestBackOff);
  EXPECT_EQ(platform.requestsTo(kUpdatePath).size(), 1u);
}

// The cache directory is put in its place by another (moved aside and made again, a volume
// mounted again): from the next read of the directory on, the files of the new one are read,
// sent and removed there, each once.
TEST_F(Replay, ADirectoryPutInItsPlaceIsTheOneReadAndRemovedFrom) {
  put("1.json", "AB", "0201");
  EXPECT_EQ(scan().delivered, 1u);
  TempDir aside;
  fs::rename(dir.path(), aside / "cache");
  fs::create_directory(dir.path());
  // Found by the next read, then one handed over.
  dir.write("2.json", R"({"device":"AB","data":"0201","time":2,"snr":""})");
  EXPECT_EQ(scan(kCacheScanPeriod).delivered, 1u);
  put("3.json", "AB", "0201", 3);
  EXPECT_EQ(scan().delivered, 1u);
  EXPECT_TRUE(left().empty());
  scan(kCacheScanPeriod);
  EXPECT_EQ(platform.requestsTo(kUpdatePath).size(), 3u);
}

TEST_F(Replay, AFileGoneBeforeItsRemovalLeavesNothingBehindAndIsTakenWhenItComesBack) {
  put("1.json", "AB", "0201");
  const std::string kept = dir.read("1.json");
  platform.handle("POST", kUpdatePath, [&](const RecordedRequest&) {
    fs::remove(dir / "1.json");
    return Answer::json(200, "{}");
  });
  EXPECT_EQ(scan().delivered, 1u);
  EXPECT_FALSE(logged("Could not delete cached Sigfox file"));
  EXPECT_NE(metrics::exposition().find(R"(orvo_delivery_road_entries{kind="left_alone"} 0)"),
            std::string::npos);
  // Put back by hand: a new file of that name, delivered at the next read of the directory.
  platform.answer("POST", kUpdatePath, Answer::json(200, "{}"));
  dir.write("1.json", kept);
  scan(seconds(31));
  EXPECT_EQ(platform.requestsTo(kUpdatePath).size(), 2u);
  EXPECT_TRUE(left().empty());
}

// The breaker opens, and while it waits every file is taken away (purged by hand): half-open,
// nothing is left to probe. A file requeued into the directory then is read within 30 s, as
// every file the road does not know is, and probes: the breaker does not stay half-open until a
// callback happens to come.
TEST_F(Replay, AFileRequeuedWhileNothingIsLeftToProbeIsReadAndProbes) {
  configuration.ReplayConcurrency = 1;
  platform.answer("GET", kLookupPath, Answer::of(503));
  for (int d = 1; d <= 10; ++d) put(fmt::format("{}.json", d), fmt::format("D{}", d), "0201");
  ASSERT_TRUE(scan().platformUnavailable);
  for (int d = 1; d <= 10; ++d) fs::remove(dir / fmt::format("{}.json", d));
  scan();
  platform.clearRequests();
  platform.handle("GET", kLookupPath, listed);
  dir.write("20.json", R"({"device":"AB","data":"0201","time":1,"snr":""})");
  const Pass outcome = scan(kCacheScanPeriod);
  EXPECT_EQ(outcome.delivered, 1u);
  EXPECT_TRUE(left().empty());
}

// A service that only polls has a road it never starts. The poll's uploads open the breaker and,
// as the probe, close it again: the closing must not set that road reading the cache directory
// (another instance's, or none), neither then nor every 30 s after.
TEST_F(Replay, ARoadNeverStartedStaysIdleWhenThePollClosesTheBreaker) {
  dir.write("1.json", R"({"device":"AB","data":"0201","time":1,"snr":""})");
  std::atomic<bool> down{true};
  platform.handle("POST", kUpdatePath, [&](const RecordedRequest&) {
    return down ? Answer::of(503) : Answer::json(200, "{}");
  });
  peers_ = std::make_unique<Peers>(configuration, clock);
  gate_ = std::make_unique<PlatformGate>(peers_->engine, peers_->platform, peers_->platformLimit);
  road_ = std::make_unique<DeliveryRoad>(configuration.CallbackCachePath, systemFileSystem(),
                                         *gate_, decoding);
  for (int d = 0; d < 10; ++d) {
    EXPECT_EQ(gate_->uploadForPoll(fmt::format("P{}", d), "{}").verdict,
              PlatformAnswer::Verdict::NotNow);
  }
  ASSERT_EQ(gate_->uploadForPoll("P", "{}").verdict, PlatformAnswer::Verdict::Withheld);
  down = false;
  clock.advance(kLongestBackOff);
  peers_->engine.wake();
  ASSERT_TRUE(eventually(
      [&] { return gate_->uploadForPoll("P", "{}").verdict == PlatformAnswer::Verdict::Taken; }));
  for (int i = 0; i < 3; ++i) {
    clock.advance(kCacheScanPeriod);
    peers_->engine.wake();
    road_->waitUntilIdle();
  }
  EXPECT_TRUE(platform.requestsTo(kLookupPath).empty());
  EXPECT_EQ(left(), (std::set<std::string>{"1.json"}));
}

TEST_F(Replay, AnUnlistableDirectoryIsReported) {
  configuration.CallbackCachePath = (dir / "gone").string();
  scan();
  EXPECT_TRUE(logged("Could not check cached messages. "));
}

TEST_F(Replay, AStopWithFilesQueuedEndsTheRoadWithoutATurn) {
  for (int i = 0; i < 5; ++i) put(fmt::format("{}.json", i), fmt::format("D{}", i), "0201");
  interruptedAtStart_ = true;
  scan();
  road_->stop();
  EXPECT_TRUE(platform.requestsTo(kLookupPath).empty());
  EXPECT_EQ(left().size(), 5u);
}

}  // namespace
}  // namespace orvo
