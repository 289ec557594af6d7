#include <fmt/format.h>

#include <csignal>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "cache/callbackCache.h"
#include "cache/rejectedRecord.h"
#include "callbackFixture.h"

namespace orvo::e2e {
namespace {

// The value of one sample line of /metrics, or -1 when it is not there.
double metricsSample(std::uint16_t metricsPort, const std::string& series) {
  http::Request r;
  r.url = fmt::format("http://127.0.0.1:{}/metrics", metricsPort);
  const auto text = http::send(http::Client::PerRequest, r);
  for (const std::string& line : lines(text.response().body)) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

TEST_F(CallbackTest, ADataCallbackIsStoredBeforeItIsAnswered) {
  auto service = startService();
  const auto r = data(R"({"device":"1A2B3C","data":"0102","time":1,"snr":"12.50"})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.response().status, "201 Created");
  EXPECT_EQ(http::findHeader(r.response().headers, "Content-Type"), "application/json");
  EXPECT_EQ(r.response().body, kStored);
  const auto files = cacheFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string name = *files.begin();
  EXPECT_EQ(name.size(), 19u + 5u);
  EXPECT_EQ(name.substr(19), ".json");
  EXPECT_EQ(content(name), R"({"device":"1A2B3C","data":"0102","time":1000,"snr":"12.50"})");
}

// The network fills in the customer's template as it is: another field may hold Latin-1, a lone
// surrogate, a raw tab or a deep value, or be of the wrong type. Device, data and time are sound,
// so each is delivered.
TEST_F(CallbackTest, BodiesAsTheNetworkWritesThemAreDelivered) {
  platform.handle("GET", kLookupPath, [](const RecordedRequest& r) {
    const std::string euid = r.query.substr(5, r.query.find('&') - 5);
    return Answer::json(200, R"({"result":{"list":[{"DeviceId":1,"euid":")" + euid + "\"}]}}");
  });
  auto service = startService();
  auto body = [](const std::string& device, const std::string& other) {
    return fmt::format(R"({{"device":"{}","data":"0201","time":1700000000,{}}})", device, other);
  };
  auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"LATIN1", body("LATIN1", "\"country\":\"C\xf4te d'Ivoire\"")},
      {"SURROGATE", body("SURROGATE", R"("city":"\ud800")")},
      {"DEEP300", body("DEEP300", "\"x\":" + nested(300))},
      {"DEEP20000", body("DEEP20000", "\"x\":" + nested(20000))},
      {"SNRNUMBER", body("SNRNUMBER", R"("snr":12.5)")},
      {"TAB", body("TAB", "\"note\":\"a\tb\"")},
  };
  for (const auto& [device, text] : cases) {
    const auto r = data(text);
    ASSERT_TRUE(r.ok()) << device;
    EXPECT_EQ(r.response().code, 201) << device;
  }
  ASSERT_TRUE(eventually([&] { return cacheFiles().empty(); }, 20s)) << service->err();
  const std::set<std::string> delivered = uploadedDevices();
  for (const auto& [device, text] : cases) EXPECT_EQ(delivered.count(device), 1u) << device;
  for (const RecordedRequest& r : platform.requestsTo(kUpdatePath)) {
    EXPECT_NE(r.body.find(R"("received":"1700000000000")"), std::string::npos) << r.body;
  }
  EXPECT_EQ(messageCount(service->err(), "Ignoring empty message"), 0);
  EXPECT_TRUE(cacheFiles(kRejectedFolder).empty());
}

TEST_F(CallbackTest, BodiesThatHoldNoRecordAreKeptAsTheyCameAndBigOnesRefused) {
  auto service = startService();
  // A time beyond any clock is stored as it comes, without harm to the service.
  const std::vector<std::string> unreadable = {"not json", "", R"([{"device":"1A2B3C"}])",
                                               "{\"device\":\"1A2B3C\",\"data\":\"01"};
  std::vector<std::string> bodies = unreadable;
  bodies.emplace_back(R"({"time":9300000000000000})");
  for (const std::string& body : bodies) {
    const auto r = data(body);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.response().code, 201);
    EXPECT_EQ(r.response().body, kStored);
  }
  EXPECT_NE(service->err().find("Data Callback - Error with JSON conversion: ["),
            std::string::npos);
  // The record without device or data is stored, then dropped by the replay.
  EXPECT_TRUE(
      eventually([&] { return messageCount(service->err(), "Ignoring empty message") == 1; }));
  // The others are kept byte for byte (the dropped one goes on the file thread, shortly after
  // its line); the replay's next read of the directory sets them aside into rejected/, each with
  // the reason beside it.
  const std::multiset<std::string> asSent(unreadable.begin(), unreadable.end());
  std::multiset<std::string> kept;
  EXPECT_TRUE(eventually([&] {
    kept.clear();
    for (const std::string& name : cacheFiles()) kept.insert(content(name));
    return kept == asSent;
  }));
  EXPECT_EQ(kept, asSent);
  const fs::path folder = fs::path(cachePath()) / kRejectedFolder;
  const auto setAside = [&] {
    std::size_t withReason = 0;
    for (const std::string& name : cacheFiles(kRejectedFolder)) {
      withReason += fs::exists(folder / rejectionRecordName(name));
    }
    return withReason;
  };
  ASSERT_TRUE(eventually([&] { return setAside() == unreadable.size(); }, 45s)) << service->err();
  EXPECT_TRUE(cacheFiles().empty());
  std::multiset<std::string> rejected;
  for (const std::string& name : cacheFiles(kRejectedFolder)) {
    rejected.insert(content(std::string(kRejectedFolder) + "/" + name));
  }
  EXPECT_EQ(rejected, kept);
  EXPECT_EQ(messageCount(service->err(), "Ignoring empty message"), 1);
  const auto m = messages(service->err());
  EXPECT_EQ(std::count_if(m.begin(), m.end(),
                          [](const std::string& text) {
                            return text.starts_with("Could not parse JSON data out of [");
                          }),
            static_cast<long>(unreadable.size()));

  // Over the limit: 413 every time, also when far more than the socket buffers is sent.
  for (const std::size_t size : {65u * 1024, 2u * 1024 * 1024, 2u * 1024 * 1024}) {
    const auto big = data(std::string(size, 'x'));
    ASSERT_TRUE(big.ok()) << big.error();
    EXPECT_EQ(big.response().code, 413);
  }
  EXPECT_TRUE(cacheFiles().empty());
}

TEST_F(CallbackTest, ConcurrentCallbacksGetFilesOfTheirOwn) {
  auto service = startService();
  std::vector<std::future<int>> answers;
  for (int i = 0; i < 16; ++i) {
    answers.push_back(std::async(std::launch::async, [this, i] {
      const auto r = data(fmt::format(R"({{"device":"D{}","data":"0201","time":{}}})", i, i));
      return r.ok() ? r.response().code : 0;
    }));
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), 201);
  const auto files = cacheFiles();
  EXPECT_EQ(files.size(), 16u);
  for (const auto& f : files) EXPECT_EQ(fs::path(f).extension(), ".json");
}

TEST_F(CallbackTest, AMissingCacheDirectoryAnswers500) {
  auto service = startService();
  fs::remove_all(cachePath());
  const auto r = data(R"({"device":"1A2B3C","data":"0102","time":1})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response().code, 500);
  EXPECT_EQ(r.response().body,
            R"({"message":"could not save callback data","code":"ERR_SAVE_CALLBACK_DATA"})");
}

TEST_F(CallbackTest, ATokenGuardsTheDataAndEventRoutes) {
  auto service = startService("CallbackToken: s3cret-token\nMetricsAddress: 127.0.0.1:0\n");
  const std::uint16_t metricsPort = listeningPort(*service, "Serving /metrics and /health on [");
  ASSERT_NE(metricsPort, 0) << service->err();
  const std::string event = R"({"sourceId":"1A2B3C"})";
  for (const http::Headers& headers :
       {http::Headers{}, http::Headers{{"Authorization", "Bearer wrong"}},
        http::Headers{{"Authorization", "Bearer s3cret-token-and-more"}},
        http::Headers{{"Authorization", "Basic s3cret-token"}}}) {
    const auto d = data(R"({"device":"1A2B3C","data":"0102","time":1})", headers);
    const auto e = call("POST", "/sigfox", event, headers);
    ASSERT_TRUE(d.ok() && e.ok());
    EXPECT_EQ(d.response().code, 401);
    EXPECT_EQ(e.response().code, 401);
    EXPECT_EQ(http::findHeader(d.response().headers, "Content-Type"), "application/json");
  }
  EXPECT_TRUE(cacheFiles().empty());
  EXPECT_TRUE(sigfox.requests().empty());
  // Each refusal counts under the route called.
  EXPECT_EQ(metricsSample(metricsPort, R"(orvo_callbacks_total{code="401",route="data"})"), 4);
  EXPECT_EQ(metricsSample(metricsPort, R"(orvo_callbacks_total{code="401",route="event"})"), 4);
  EXPECT_EQ(metricsSample(metricsPort, R"(orvo_callbacks_total{code="401",route="other"})"), -1);

  const http::Headers good{{"Authorization", "Bearer s3cret-token"}};
  EXPECT_EQ(data(R"({"device":"1A2B3C","data":"0102","time":1})", good).response().code, 201);
  EXPECT_EQ(call("POST", "/sigfox", event, good).response().code, 201);
  EXPECT_EQ(call("GET", "/sigfox/ping", "").response().code, 201);
  EXPECT_EQ(cacheFiles().size(), 1u);
  EXPECT_EQ(sigfox.requests().size(), 1u);
  EXPECT_EQ(service->err().find("s3cret-token"), std::string::npos);
  EXPECT_EQ(service->err().find("accepted without authentication"), std::string::npos);
}

TEST_F(CallbackTest, AWrongRouteOrAMissingTokenIsAnsweredBeforeTheBody) {
  auto service = startService("CallbackToken: s3cret-token\n");
  struct Case {
    const char* path;
    int code;
  };
  for (const Case& c : {Case{"/sigfox/data", 401}, Case{"/sigfox", 401}, Case{"/elsewhere", 404}}) {
    SCOPED_TRACE(c.path);
    // A body announced and never sent: the answer comes without it, and the connection closes.
    RawCaller caller(port);
    ASSERT_TRUE(caller.send(fmt::format(
        "POST {} HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n{{\"device\"", c.path)));
    const std::string answer = caller.receive(5s);
    EXPECT_EQ(answerCodes(answer), std::vector<int>{c.code}) << answer;
    EXPECT_TRUE(caller.closed());
  }
  EXPECT_TRUE(cacheFiles().empty());
}

TEST_F(CallbackTest, WithoutATokenStartUpWarns) {
  auto service = startService();
  EXPECT_NE(service->err().find("accepted without authentication"), std::string::npos);
}

TEST_F(CallbackTest, EventsDisengageOnlyANamedDevice) {
  auto service = startService();
  const std::string ok = R"({"message":"disengage handled successfully","code":"SUCCESS"})";
  for (const std::string body : {"{}", R"({"sourceId":""})", "garbage"}) {
    const auto r = call("POST", "/sigfox", body);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.response().code, 201);
    EXPECT_EQ(r.response().body, ok);
  }
  EXPECT_TRUE(sigfox.requests().empty());
  const auto r = call("PUT", "/sigfox", R"({"sourceId":"1A2B3C"})");
  EXPECT_EQ(r.response().body, ok);
  ASSERT_EQ(sigfox.requests().size(), 1u);
  EXPECT_EQ(sigfox.requests()[0].method, "POST");
  EXPECT_EQ(sigfox.requests()[0].path, "/devices/1A2B3C/disengage");
  EXPECT_TRUE(service->waitForErr("v2 - Successfully disengaged sequence number", 5s));
}

TEST_F(CallbackTest, PingAnswersAnyMethodAndOtherPathsAre404) {
  auto service = startService();
  for (const char* method : {"GET", "POST"}) {
    const auto r = call(method, "/sigfox/ping", "");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.response().code, 201);
    EXPECT_EQ(r.response().body, R"({"name":"orvo-zade","version":"1.1.4"})");
    EXPECT_EQ(http::findHeader(r.response().headers, "Content-Type"), "application/json");
  }
  for (const char* path : {"/", "/sigfox/", "/sigfox/data/x", "/sigfox/ping/"}) {
    EXPECT_EQ(call("POST", path, "{}").response().code, 404) << path;
  }
}

TEST_F(CallbackTest, AListenerThatCannotStartEndsTheService) {
  StandIn occupant;
  listenAddress = "127.0.0.1:" + std::to_string(occupant.port());
  const auto r = run({"-config", write("config.yaml", configText()), "-format", "json"});
  EXPECT_EQ(r.status.code, 2);
  EXPECT_NE(r.err.find("Could not start Sigfox callback. ["), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Sigfox callback is required.\n"), std::string::npos);

  listenAddress = "127.0.0.1:0";
  for (const std::string routes : {"SigfoxRoute: \"\"\n", "SigfoxRoute: /sigfox/data\n"}) {
    std::string text = configText();
    text.replace(text.find("SigfoxRoute: /sigfox\n"), 21, routes);
    const auto bad = run({"-config", write("config.yaml", text)});
    EXPECT_EQ(bad.status.code, 2) << routes;
    EXPECT_NE(bad.err.find("Sigfox callback is required."), std::string::npos);
  }
}

TEST_F(CallbackTest, KnownDevicesAreUploadedAndUnknownOnesDropped) {
  platform.handle("GET", kLookupPath, [](const RecordedRequest& r) {
    if (r.query == "euid=1A2B3C&offset=0&limit=1") return Answer::json(200, knownDevice());
    return Answer::json(200, R"({"result":{"list":[]}})");
  });
  auto service = startService();
  ASSERT_EQ(data(R"({"device":"1A2B3C","data":"0201","time":5,"snr":"-7.50"})").response().code,
            201);
  ASSERT_TRUE(platform.waitForRequestsTo(kUpdatePath, 1, 10s));
  EXPECT_EQ(
      platform.requestsTo(kUpdatePath)[0].body,
      R"({"update":{"battery_level":1},"meta_info":{"serial":"1A2B3C","device_type":"Sigfox",)"
      R"("message_type":"Trend Frame","received":"5000","snr":-7.5,"revision":0}})");
  ASSERT_EQ(data(R"({"device":"FFFF","data":"0201","time":6})").response().code, 201);
  EXPECT_TRUE(service->waitForErr(
      "Data callback received on a device [FFFF] that does NOT exist on this Orvo.", 10s));
  ASSERT_TRUE(platform.waitUntil([](const auto&) { return true; }, 1s));
  EXPECT_TRUE(eventually([&] { return cacheFiles().empty(); }));
  EXPECT_EQ(platform.requestsTo(kUpdatePath).size(), 1u);
}

TEST_F(CallbackTest, AFileStaysUntilThePlatformHasAnsweredEveryFrame) {
  platform.answer("GET", kLookupPath, Answer::json(200, knownDevice()));
  platform.answer("POST", kUpdatePath, Answer::close());  // looked up, then no answer
  auto service = startService();
  ASSERT_EQ(data(R"({"device":"1A2B3C","data":"0201","time":5})").response().code, 201);
  ASSERT_TRUE(service->waitForErr("Could not send update to Orvo.", 10s));
  ASSERT_TRUE(platform.waitForRequestsTo(kUpdatePath, 1, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(cacheFiles().size(), 1u);

  platform.answer("POST", kUpdatePath, Answer::json(200, "{}"));
  platform.clearRequests();
  // The next callback wakes the monitor, which now delivers both.
  ASSERT_EQ(data(R"({"device":"1A2B3C","data":"0202","time":6})").response().code, 201);
  ASSERT_TRUE(platform.waitForRequestsTo(kUpdatePath, 2, 10s));
  EXPECT_TRUE(eventually([&] { return cacheFiles().empty(); }));
}

TEST_F(CallbackTest, WithThePlatformDownEveryFileStaysAndIsReplayedInNameOrder) {
  platform.stop();
  // Files that are not ".json" are never touched (numbered ".tmp" files are the service's own,
  // removed at start).
  write("cache/x.tmp", "{}");
  write("cache/2.JSON", "{}");
  auto service = startService();
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(data(fmt::format(R"({{"device":"1A2B3C","data":"020{}","time":{}}})", i, i))
                  .response()
                  .code,
              201);
  }
  ASSERT_TRUE(service->waitForErr("Could not request devices from Orvo. [", 10s));
  EXPECT_EQ(cacheFiles().size(), 5u);
  // A scan running while the platform comes back would upload the rest of its files before
  // the one that just failed; a fresh service replays everything in one scan.
  service->signal(SIGKILL);
  service->wait(5s);

  platform.answer("GET", kLookupPath, Answer::json(200, knownDevice()));
  platform.restart();
  service = startService();
  ASSERT_EQ(data(R"({"device":"1A2B3C","data":"0204","time":4})").response().code, 201);
  ASSERT_TRUE(platform.waitForRequestsTo(kUpdatePath, 4, 10s));
  const auto uploads = platform.requestsTo(kUpdatePath);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(uploads[i].body.find(fmt::format(R"("battery_level":{})", i + 1)), std::string::npos)
        << uploads[i].body;
  }
  EXPECT_TRUE(eventually([&] { return cacheFiles().size() == 2; }));
  EXPECT_EQ(cacheFiles(), (std::set<std::string>{"x.tmp", "2.JSON"}));
}

TEST_F(CallbackTest, AnsweredCallbacksSurviveAKill) {
  platform.stop();
  auto service = startService();
  std::vector<std::future<int>> answers;
  for (int i = 0; i < 40; ++i) {
    answers.push_back(std::async(std::launch::async, [this, i] {
      const auto r = data(fmt::format(R"({{"device":"1A2B3C","data":"0201","time":{}}})", i));
      return r.ok() ? r.response().code : 0;
    }));
  }
  int answered = 0;
  for (auto& a : answers) answered += a.get() == 201;
  service->signal(SIGKILL);
  service->wait(5s);
  EXPECT_EQ(answered, 40);
  std::size_t json = 0;
  for (const auto& f : cacheFiles()) json += fs::path(f).extension() == ".json";
  EXPECT_EQ(json, static_cast<std::size_t>(answered));

  platform.answer("GET", kLookupPath, Answer::json(200, knownDevice()));
  platform.restart();
  auto restarted = startService();
  ASSERT_EQ(data(R"({"device":"1A2B3C","data":"0201","time":99})").response().code, 201);
  EXPECT_TRUE(platform.waitForRequestsTo(kUpdatePath, 41, 20s))
      << platform.requestsTo(kUpdatePath).size();
}

}  // namespace
}  // namespace orvo::e2e
