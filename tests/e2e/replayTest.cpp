// The replay of stored callbacks, and what counts as an answer, with the real binary: uploads
// the platform did not take, an outage ridden out with back-off, files that can never be
// delivered, answers whose body breaks off after the status line, answers that say the service
// is pointed or logged in wrongly, documents the platform refuses, and a device that always
// fails beside healthy ones.
#include <csignal>
#include <map>

#include "callbackFixture.h"

namespace orvo::e2e {
namespace {

// An answer whose status line and headers arrive, and whose body breaks off.
Answer cutAfterHeaders(int status, const std::string& reason) {
  return Answer::raw(
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\n"
                  "Content-Length: 200\r\n\r\n{{\"res",
                  status, reason));
}

std::string record(const std::string& device, const std::string& data, std::int64_t time) {
  return fmt::format(R"({{"device":"{}","data":"{}","time":{},"snr":""}})", device, data, time);
}

// Every device the platform is asked about is known to it.
Answer knownAny(const RecordedRequest& r) {
  const std::string euid = r.query.substr(5, r.query.find('&') - 5);
  return Answer::json(200, R"({"result":{"list":[{"DeviceId":1,"euid":")" + euid + R"("}]}})");
}

class ReplayTest : public CallbackTest {
 protected:
  // The uploads the platform received: device and time (ms) of each, in arrival order.
  std::vector<std::pair<std::string, std::int64_t>> uploads() const {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const RecordedRequest& r : platform.requestsTo(kUpdatePath)) {
      const Json doc = *parseJson(r.body).value;
      out.emplace_back(doc["meta_info"]["serial"].get<std::string>(),
                       std::stoll(doc["meta_info"]["received"].get<std::string>()));
    }
    return out;
  }
};

TEST_F(ReplayTest, AFileStaysUntilThePlatformTakesItsFrames) {
  platform.answer("GET", kLookupPath, Answer::json(200, knownDevice()));
  platform.answerInTurn("POST", kUpdatePath, {Answer::of(503), Answer::json(200, "{}")});
  auto service = startService();

  // 503: kept, then taken once the device's wait of a second is over.
  ASSERT_EQ(data(record("1A2B3C", "0201", 1)).response().code, 201);
  ASSERT_TRUE(service->waitForErr("The platform did not take the frames of [", 10s));
  ASSERT_TRUE(service->waitForErr("Replay of device [1A2B3C] paused for [1s]", 5s));
  EXPECT_EQ(cacheFiles().size(), 1u);
  ASSERT_TRUE(eventually([&] { return cacheFiles().empty(); }, 10s)) << service->err();
  EXPECT_EQ(platform.requestsTo(kUpdatePath).size(), 2u);

  // 400: the platform's word on the document; the file is set aside.
  platform.clearRequests();
  platform.answer("POST", kUpdatePath, Answer::of(400, "bad document"));
  ASSERT_EQ(data(record("1A2B3C", "0201", 2)).response().code, 201);
  ASSERT_TRUE(platform.waitForRequestsTo(kUpdatePath, 1, 10s));
  EXPECT_TRUE(eventually([&] { return cacheFiles().empty(); }, 10s));
  EXPECT_EQ(cacheFiles("rejected").size(), 1u);

  // 200 whose body breaks off: taken once, the file goes, and the read error is recorded.
  platform.clearRequests();
  platform.answer("POST", kUpdatePath, cutAfterHeaders(200, "OK"));
  ASSERT_EQ(data(record("1A2B3C", "0201", 3)).response().code, 201);
  ASSERT_TRUE(service->waitForErr("Could not read response from Orvo. [", 10s));
  EXPECT_TRUE(eventually([&] { return cacheFiles().empty(); }, 10s));
  EXPECT_EQ(platform.requestsTo(kUpdatePath).size(), 1u);
}

TEST_F(ReplayTest, AnOutageIsRiddenOutWithBackOffAndEveryCallbackIsDeliveredOnce) {
  // 50 callbacks of five devices wait from an earlier run; the platform refuses connections.
  constexpr int kDevices = 5;
  for (int n = 0; n < 50; ++n) {
    write(fmt::format("cache/10000000000000{:05}.json", n),
          record(fmt::format("D{}", n % kDevices), "0201", n * 1000));
  }
  platform.stop();
  platform.handle("GET", kLookupPath, knownAny);
  auto service = startService();
  // 20 more arrive during the outage, each waking the monitor.
  for (int n = 50; n < 70; ++n) {
    ASSERT_EQ(data(record(fmt::format("D{}", n % kDevices), "0201", n)).response().code, 201);
    std::this_thread::sleep_for(100ms);
  }
  // Two seconds of outage and 20 wake-ups: the pauses of 1 and 2 s allow three scans at most.
  const auto pauses = messageCount(service->err(),
                                   "Replay paused for [1s]: the platform could "
                                   "not take data. [no answer to the lookup]");
  EXPECT_EQ(pauses, 1);
  std::size_t failedScans = 0;
  for (const std::string& m : messages(service->err())) {
    failedScans += m.starts_with("Replay paused for [");
  }
  EXPECT_GE(failedScans, 1u);
  EXPECT_LE(failedScans, 3u);
  EXPECT_EQ(cacheFiles().size(), 70u);

  platform.restart();
  ASSERT_TRUE(eventually([&] { return cacheFiles().empty(); }, 20s)) << cacheFiles().size();
  const auto received = uploads();
  ASSERT_EQ(received.size(), 70u);
  std::map<std::string, std::vector<std::int64_t>> byDevice;
  std::set<std::int64_t> times;
  for (const auto& [device, time] : received) {
    byDevice[device].push_back(time);
    times.insert(time);
  }
  EXPECT_EQ(times.size(), 70u);  // each once
  ASSERT_EQ(byDevice.size(), static_cast<std::size_t>(kDevices));
  for (const auto& [device, order] : byDevice) {
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << device;
  }
}

TEST_F(ReplayTest, AFileThatCanNeverBeDeliveredIsRejectedNotDeleted) {
  platform.answer("GET", kLookupPath, Answer::json(200, knownDevice()));
  auto service = startService();
  // A Nelva frame reading 0 under the algorithm method: -Inf dBm, which JSON cannot hold.
  ASSERT_EQ(data(record("1A2B3C", "050000", 1)).response().code, 201);
  ASSERT_TRUE(eventually([&] { return cacheFiles("rejected").size() == 1; }, 10s))
      << service->err();
  EXPECT_TRUE(cacheFiles().empty());
  const std::string name = *cacheFiles("rejected").begin();
  EXPECT_EQ(content("rejected/" + name), record("1A2B3C", "050000", 1000));
  EXPECT_TRUE(service->waitForErr("can never be delivered; moved it to [", 5s));
  EXPECT_TRUE(platform.requestsTo(kUpdatePath).empty());
}

// Answers that do not come from the platform (a redirect, a bare 401) keep the file and hold its
// device, 1 s then 2 s, each wait with an error record naming the answer; one device never holds
// the others.
TEST_F(ReplayTest, AnswersNotFromThePlatformKeepTheFileAndHoldItsDevice) {
  // Another place, which takes whatever comes, or wants a login of its own.
  StandIn elsewhere;
  elsewhere.answer(StandIn::kAnyMethod, "/taken", Answer::json(200, "{}"));
  elsewhere.answer(StandIn::kAnyMethod, "/login", Answer::of(401));
  struct Case {
    Answer answer;
    std::string detail;  // in the error record
  };
  const Case cases[] = {
      {Answer::of(302, "", {{"Location", elsewhere.url() + "/taken"}}),
       "upload answered 302 Found, Location [" + elsewhere.url() + "/taken]"},
      {Answer::of(307, "", {{"Location", elsewhere.url() + "/login"}}),
       "upload answered 307 Temporary Redirect, Location [" + elsewhere.url() + "/login]"},
      {Answer::of(304), "upload answered 304 Not Modified"},
      {Answer::of(401, "password?"), "upload answered 401 Unauthorized"},
  };
  platform.answer("GET", kLookupPath, Answer::json(200, knownDevice()));
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    platform.answer("POST", kUpdatePath, c.answer);
    auto service = startService();
    // A reading of its own each round: the same one again would be answered as a retry.
    ASSERT_EQ(data(record("1A2B3C", "0201", ++round)).response().code, 201);
    // An error record at each wait of the device, naming the answer.
    const auto paused = [&](int seconds) {
      return fmt::format(
          "Replay of device [1A2B3C] paused for [{}s]: the answer did not come from the "
          "platform; check OrvoURL and any proxy or gateway in front of it. [{}]",
          seconds, c.detail);
    };
    ASSERT_TRUE(service->waitForErr(paused(2), 10s)) << service->err();
    service->signal(SIGTERM);
    ASSERT_TRUE(service->wait(10s));
    const std::string err = service->err();
    int pauses = 0;
    int errors = 0;
    for (const Json& r : records(err)) {
      const std::string message = r["message"].get<std::string>();
      pauses += message.starts_with("Replay of device [");
      EXPECT_FALSE(message.starts_with("Replay paused for [")) << message;
      errors += r["level"] == "error";
    }
    EXPECT_EQ(pauses, 2) << err;
    EXPECT_EQ(errors, pauses) << err;
    EXPECT_EQ(messageCount(err, paused(1)), 1);
    // Kept; nothing set aside, nothing sent anywhere else.
    EXPECT_EQ(cacheFiles().size(), 1u);
    EXPECT_TRUE(cacheFiles("rejected").empty());
    EXPECT_TRUE(elsewhere.requests().empty());
    for (const std::string& name : cacheFiles()) fs::remove(fs::path(cachePath()) / name);
  }
}

TEST_F(ReplayTest, ADocumentThePlatformRefusesIsSetAsideWithItsAnswer) {
  platform.answer("GET", kLookupPath, Answer::json(200, knownDevice()));
  platform.answer("POST", kUpdatePath,
                  Answer::json(422, R"({"rc":17,"rm":"field 'temperature' out of range"})"));
  auto service = startService();
  ASSERT_EQ(data(record("1A2B3C", "0201", 1)).response().code, 201);
  ASSERT_TRUE(eventually([&] { return cacheFiles("rejected").size() == 1; }, 10s))
      << service->err();
  EXPECT_TRUE(cacheFiles().empty());
  const std::string name = *cacheFiles("rejected").begin();
  EXPECT_EQ(content("rejected/" + name), record("1A2B3C", "0201", 1000));
  // The error record names the file, the status and the start of the answer.
  const std::string reason =
      R"(. [the platform refused it: upload answered 422 Unprocessable Entity: )"
      R"({"rc":17,"rm":"field 'temperature' out of range"}])";
  EXPECT_TRUE(eventually(
      [&] {
        for (const Json& r : records(service->err())) {
          const std::string m = r["message"].get<std::string>();
          if (r["level"] == "error" && m.starts_with("Cached Sigfox file [") &&
              m.find(name) != std::string::npos && m.ends_with(reason)) {
            return true;
          }
        }
        return false;
      },
      5s))
      << service->err();
  // The platform works: no pause.
  EXPECT_EQ(service->err().find("Replay paused for ["), std::string::npos);
}

TEST_F(ReplayTest, AnUploadWhoseAnswerStallsAfterItsStatusLineIsDeliveredOnce) {
  platform.answer("GET", kLookupPath, Answer::json(200, knownDevice()));
  platform.answer("POST", kUpdatePath,
                  Answer::stall("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"rc\""));
  auto service = startService("RequestStallSeconds: 2\n");
  ASSERT_EQ(data(record("1A2B3C", "0201", 1)).response().code, 201);
  ASSERT_TRUE(eventually([&] { return cacheFiles().empty(); }, 15s)) << service->err();
  EXPECT_TRUE(service->waitForErr("Could not read response from Orvo. [", 1s));
  EXPECT_EQ(platform.requestsTo(kUpdatePath).size(), 1u);
  platform.release();
}

TEST_F(ReplayTest, ADeviceThatAlwaysFailsHoldsNoOtherDeviceBack) {
  for (const int concurrency : {1, 8}) {
    SCOPED_TRACE(concurrency);
    // The failing device's file is the oldest; 20 healthy devices with two files each wait
    // behind it, and one more arrives.
    write("cache/1000000000000000000.json", record("BAD", "0201", 1));
    for (int n = 0; n < 40; ++n) {
      write(fmt::format("cache/10000000000000{:05}.json", n + 1),
            record(fmt::format("D{}", n % 20), "0201", 2 + n));
    }
    platform.clearRequests();
    platform.handle("GET", kLookupPath, knownAny);
    platform.handle("POST", kUpdatePath, [](const RecordedRequest& r) {
      return r.body.find(R"("serial":"BAD")") != std::string::npos ? Answer::of(500)
                                                                   : Answer::json(200, "{}");
    });
    auto service = startService(fmt::format("ReplayConcurrency: {}\n", concurrency));
    ASSERT_EQ(data(record("D0", "0201", 100 + concurrency)).response().code, 201);

    // Every healthy file is delivered at the first scan, and only the failing one stays.
    ASSERT_TRUE(eventually([&] { return cacheFiles().size() == 1; }, 10s)) << cacheFiles().size();
    EXPECT_EQ(*cacheFiles().begin(), "1000000000000000000.json");
    // Its device is paused on its own, longer at each attempt; the replay as a whole never.
    ASSERT_TRUE(
        service->waitForErr("Replay of device [BAD] paused for [4s]: the platform could not take "
                            "its data. [upload answered 500 Internal Server Error]",
                            10s))
        << service->err();
    const auto pauses = [&] {
      std::vector<std::string> out;
      for (const std::string& m : messages(service->err())) {
        if (m.starts_with("Replay of device [") || m.starts_with("Replay paused for [")) {
          out.push_back(m.substr(0, m.find(']', m.find("for [")) + 1));
        }
      }
      return out;
    }();
    EXPECT_EQ(pauses, (std::vector<std::string>{"Replay of device [BAD] paused for [1s]",
                                                "Replay of device [BAD] paused for [2s]",
                                                "Replay of device [BAD] paused for [4s]"}));
    std::size_t attempts = 0;
    for (const RecordedRequest& r : platform.requestsTo(kUpdatePath)) {
      attempts += r.body.find(R"("serial":"BAD")") != std::string::npos;
    }
    EXPECT_EQ(attempts, 3u);
    EXPECT_EQ(platform.requestsTo(kUpdatePath).size(), 41u + attempts);
    service.reset();
    fs::remove(fs::path(cachePath()) / "1000000000000000000.json");
  }
}

TEST_F(ReplayTest, AnswersCutAfterTheirStatusLine) {
  // The event route: the disengage answer breaks off.
  sigfox.answer("POST", "/devices/1A2B3C/disengage", cutAfterHeaders(400, "Bad Request"));
  // Polling every 300 ms: a device list that breaks off, then one whose device's message
  // request is answered 500 with a body that breaks off.
  const std::string list =
      R"({"result":{"list":[{"DeviceId":1,"euid":"AB","pac":"P","DeviceLastUpdated":0}]}})";
  platform.answerInTurn("GET", kLookupPath,
                        {cutAfterHeaders(200, "OK"), Answer::json(200, list),
                         Answer::json(200, R"({"result":{"list":[]}})")});
  sigfox.answer("GET", "/devices/AB/messages", cutAfterHeaders(500, "Internal Server Error"));
  auto service = startService("PollFreqMinute: 1\n", {{"ORVO_ZADE_TEST_MINUTE_MS", "300"}});

  EXPECT_EQ(call("POST", "/sigfox", R"({"sourceId":"1A2B3C"})").response().code, 201);
  EXPECT_TRUE(service->waitForErr("Could NOT read response. [", 5s));

  EXPECT_TRUE(service->waitForErr("Could not read response from Orvo. [", 10s));
  // A 500 is retried whatever became of its body: three attempts, a second apart.
  ASSERT_TRUE(service->waitForErr("Retry failed for this device [AB]", 15s)) << service->err();
  EXPECT_EQ(sigfox.requestsTo("/devices/AB/messages").size(), 3u);
  EXPECT_EQ(
      messageCount(service->err(), "Received error response message [500 Internal Server Error]"),
      3);
}

}  // namespace
}  // namespace orvo::e2e
