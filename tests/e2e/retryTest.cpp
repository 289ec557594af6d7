#include <fmt/format.h>

#include <csignal>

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

}  // namespace
}  // namespace orvo::e2e
