#include <fmt/format.h>

#include <csignal>

#include <map>

#include "callbackFixture.h"

namespace orvo::e2e {
namespace {

class RetryTest : public CallbackTest {
 protected:
  double duplicates(std::uint16_t metricsPort) const {
    http::Request r;
    r.url = fmt::format("http://127.0.0.1:{}/metrics", metricsPort);
    const auto text = http::send(http::Client::PerRequest, r);
    for (const std::string& line : lines(text.response().body)) {
      if (line.starts_with("orvo_callback_duplicates_total ")) return std::stod(line.substr(31));
    }
    return -1;
  }
  void post(const std::string& body) const {
    const auto r = data(body);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.response().code, 201);
    EXPECT_EQ(r.response().body, kStored);
  }
};

// The network sends a callback again when our answer was late: three copies within a minute,
// and one more after a restart (the first copy delivered and its file gone by then), reach the
// platform once. Another payload or another time of the same device is a reading of its own.
TEST_F(RetryTest, ACallbackSentAgainReachesThePlatformOnce) {
  platform.answer("GET", kLookupPath, Answer::json(200, knownDevice()));
  const std::string callback =
      R"({"device":"1A2B3C","data":"0201","time":1700000000,"snr":"12.50"})";
  {
    auto service = startService("MetricsAddress: 127.0.0.1:0\n");
    const std::uint16_t metricsPort = listeningPort(*service, "Serving /metrics and /health on [");
    for (int i = 0; i < 3; ++i) post(callback);
    ASSERT_TRUE(platform.waitForRequestsTo(kUpdatePath, 1, 10s)) << service->err();
    ASSERT_TRUE(eventually([&] { return cacheFiles().empty(); })) << service->err();
    EXPECT_EQ(duplicates(metricsPort), 2);
    EXPECT_EQ(messageCount(service->err(),
                           "Sigfox device message [{1A2B3C 0201 1700000000000 12.50}] is a retry "
                           "of one stored within the retry window: not stored again"),
              2);
    service->signal(SIGTERM);
    ASSERT_TRUE(service->wait(10s));
  }
  auto service = startService();
  post(callback);
  // Stored after the retry, so replayed after it would have been: once they are delivered and
  // the cache is empty, a stored retry would have been delivered too.
  post(R"({"device":"1A2B3C","data":"0202","time":1700000000,"snr":"12.50"})");
  post(R"({"device":"1A2B3C","data":"0201","time":1700000001,"snr":"12.50"})");
  ASSERT_TRUE(platform.waitForRequestsTo(kUpdatePath, 3, 10s)) << service->err();
  ASSERT_TRUE(eventually([&] { return cacheFiles().empty(); })) << service->err();
  EXPECT_EQ(platform.requestsTo(kUpdatePath).size(), 3u);
}

// Only a reading that its device, data and time tell apart is ever taken for a retry: readings
// whose time is a string (a quoted {time} in the callback's template), a fraction, missing or
// negative, and callbacks without a device or data, are each stored; each reading is then
// delivered (those without device or data dropped); a true repeat is stored once.
TEST_F(RetryTest, OnlyTrueRepeatsAreStoredOnce) {
  struct Case {
    const char* device;
    std::vector<const char*> times;  // the "time" member as sent, or "" for none
    std::size_t stored;
  };
  const std::vector<Case> cases = {
      {"QUOTED", {R"("1700000000")", R"("1700000600")", R"("1700001200")"}, 3},
      {"FRACTION", {"1700000000.0", "1700000600.0"}, 2},
      {"NOTIME", {"", ""}, 2},
      {"NEGATIVE", {"-5", "-5"}, 2},
      {"REPEAT", {"1700000000", "1700000000"}, 1},
  };
  auto service = startService();
  for (const Case& c : cases) {
    for (const char* time : c.times) {
      post(*time == '\0' ? fmt::format(R"({{"device":"{}","data":"0201","snr":"1.0"}})", c.device)
                         : fmt::format(R"({{"device":"{}","data":"0201","time":{},"snr":"1.0"}})",
                                       c.device, time));
    }
  }
  for (int i = 0; i < 2; ++i) {
    post(R"({"data":"0A01","time":1700000000})");
    post(R"({"device":"NODATA","time":1700000000})");
  }
  // The platform takes nothing yet: the files are what was stored; the road drops those
  // without device or data at once, each with its own record.
  std::map<std::string, std::size_t> stored;
  for (const std::string& name : cacheFiles()) {
    // Those without device or data may be on their way out.
    const auto parsed = parseJson(content(name));
    if (parsed.value && parsed.value->contains("device")) {
      ++stored[(*parsed.value)["device"].get<std::string>()];
    }
  }
  for (const Case& c : cases) EXPECT_EQ(stored[c.device], c.stored) << c.device;
  EXPECT_TRUE(eventually([&] {
    return messageCount(service->err(), "Ignoring empty message") == 4;
  })) << service->err();

  platform.handle("GET", kLookupPath, [](const RecordedRequest& r) {
    const std::string euid = r.query.substr(5, r.query.find('&') - 5);
    return Answer::json(200, R"({"result":{"list":[{"DeviceId":1,"euid":")" + euid + "\"}]}}");
  });
  ASSERT_TRUE(eventually([&] { return cacheFiles().empty(); }, 60s)) << service->err();
  std::map<std::string, std::size_t> delivered;
  for (const RecordedRequest& r : platform.requestsTo(kUpdatePath)) {
    ++delivered[(*parseJson(r.body).value)["meta_info"]["serial"].get<std::string>()];
  }
  for (const Case& c : cases) EXPECT_EQ(delivered[c.device], c.stored) << c.device;
  EXPECT_EQ(delivered.count("NODATA"), 0u);
}

}  // namespace
}  // namespace orvo::e2e
