// The delivery road with the real binary: a stored backlog and steady callbacks delivered once
// each, in name order per device, without rereading the directory on every callback; a
// platform that takes few requests at once and asks to be left alone; the probe after a pause.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "callbackFixture.h"
#include "support/eventually.h"
#include "support/json.h"

namespace orvo::e2e {
namespace {

using namespace std::chrono_literals;

std::string record(const std::string& device, std::int64_t time) {
  return fmt::format(R"({{"device":"{}","data":"0201","time":{},"snr":""}})", device, time);
}

// The value of a metric without labels in a /metrics text, or -1.
double metricValue(const std::string& text, const std::string& name) {
  const std::regex line("(^|\n)" + name + " ([0-9.e+-]+)");
  std::smatch m;
  return std::regex_search(text, m, line) ? std::stod(m[2]) : -1;
}

class DeliveryTest : public CallbackTest {
 protected:
  std::string metrics() const {
    http::Request r;
    r.url = fmt::format("http://127.0.0.1:{}/metrics", metricsPort);
    const auto got = http::send(http::Client::PerRequest, r);
    return got.ok() ? got.response().body : "";
  }
  std::unique_ptr<Process> startWithMetrics(const std::string& extra = "") {
    auto service = startService("MetricsAddress: 127.0.0.1:0\n" + extra);
    metricsPort = listeningPort(*service, "Serving /metrics and /health on [");
    EXPECT_NE(metricsPort, 0) << service->err();
    return service;
  }
  // Every device the platform is asked about is known to it.
  static Answer known(const RecordedRequest& r) {
    const std::string euid = r.query.substr(5, r.query.find('&') - 5);
    return Answer::json(200, R"({"result":{"list":[{"DeviceId":1,"euid":")" + euid + R"("}]}})");
  }
  // The times of the uploads by device, in arrival order.
  std::map<std::string, std::vector<std::int64_t>> uploadTimes() const {
    std::map<std::string, std::vector<std::int64_t>> out;
    for (const RecordedRequest& r : platform.requestsTo(kUpdatePath)) {
      const Json doc = *parseJson(r.body).value;
      out[doc["meta_info"]["serial"].get<std::string>()].push_back(
          std::stoll(doc["meta_info"]["received"].get<std::string>()));
    }
    return out;
  }

  std::uint16_t metricsPort = 0;
};

TEST_F(DeliveryTest,
       ABacklogAndSteadyCallbacksAreDeliveredOnceInOrderWithoutRereadingTheDirectory) {
  // 2,000 files of 200 devices wait from an earlier run; each device's files in name order are
  // its times in order.
  for (int n = 0; n < 2000; ++n) {
    write(fmt::format("cache/10000000000{:08}.json", n), record(fmt::format("B{}", n % 200), n));
  }
  platform.handle("GET", kLookupPath, known);
  Answer taken = Answer::json(200, "{}");
  taken.delay = 2ms;
  platform.answer("POST", kUpdatePath, taken);
  auto service = startWithMetrics();
  // Steady callbacks meanwhile, some of devices with a backlog.
  for (int n = 0; n < 200; ++n) {
    const std::string device = n % 2 == 0 ? fmt::format("B{}", n) : fmt::format("S{}", n);
    ASSERT_EQ(data(record(device, 100'000 + n)).response().code, 201);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(eventually([&] { return cacheFiles().empty(); }, 60s)) << cacheFiles().size();
  const auto times = uploadTimes();
  std::size_t uploads = 0;
  for (const auto& [device, order] : times) {
    uploads += order.size();
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << device;
    EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end()) << device;
  }
  EXPECT_EQ(uploads, 2200u);
  // Read at start, and perhaps at a 30-second tick: not once per callback.
  const std::string text = metrics();
  EXPECT_GE(metricValue(text, "orvo_cache_directory_reads_total"), 1);
  EXPECT_LE(metricValue(text, "orvo_cache_directory_reads_total"), 3);
  // The queue's gauges follow on the road's next tick.
  EXPECT_TRUE(
      eventually([&] { return metricValue(metrics(), "orvo_delivery_queue_files") == 0; }, 5s));
}

TEST_F(DeliveryTest, APlatformThatTakesFourAtOnceAndAsksForTwoSecondsIsHeard) {
  // Beyond 4 requests at once: 429 with Retry-After: 2. What the platform saw at once, and
  // when each refusal and the next request came.
  struct Load {
    std::mutex mutex;
    int inFlight = 0;
    int most = 0;
    std::vector<std::chrono::steady_clock::time_point> refusals;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
  };
  auto load = std::make_shared<Load>();
  auto admit = [load](Answer answer) {
    std::lock_guard lock(load->mutex);
    load->arrivals.push_back(std::chrono::steady_clock::now());
    if (load->inFlight >= 4) {
      load->refusals.push_back(load->arrivals.back());
      return Answer::of(429, "", {{"Retry-After", "2"}});
    }
    ++load->inFlight;
    load->most = std::max(load->most, load->inFlight);
    answer.delay = 20ms;
    answer.onEnd = [load] {
      std::lock_guard done(load->mutex);
      --load->inFlight;
    };
    return answer;
  };
  platform.handle("GET", kLookupPath,
                  [admit](const RecordedRequest& r) { return admit(known(r)); });
  platform.handle("POST", kUpdatePath,
                  [admit](const RecordedRequest&) { return admit(Answer::json(200, "{}")); });
  for (int n = 0; n < 300; ++n) {
    write(fmt::format("cache/10000000000{:08}.json", n), record(fmt::format("D{}", n), n));
  }
  auto service = startWithMetrics();
  // The figures of the road, should it not drain.
  ASSERT_TRUE(eventually([&] { return cacheFiles().empty(); }, 90s)) << [&] {
    std::string out;
    std::istringstream in(metrics());
    for (std::string l; std::getline(in, l);) {
      if (l.starts_with("orvo_delivery")) out += l + "\n";
    }
    return out;
  }();
  std::set<std::string> delivered;
  for (const auto& [device, order] : uploadTimes()) {
    if (!order.empty()) delivered.insert(device);
  }
  EXPECT_EQ(delivered.size(), 300u);
  EXPECT_LE(metricValue(metrics(), "orvo_delivery_concurrency_limit"), 4);
  // Each wait asked for was honoured: nothing came within 2 s of a refusal but what was in
  // flight already (at most the limit then).
  std::lock_guard lock(load->mutex);
  for (const auto refusal : load->refusals) {
    const auto within = std::count_if(load->arrivals.begin(), load->arrivals.end(), [&](auto at) {
      return at > refusal + 50ms && at < refusal + 1900ms;
    });
    EXPECT_EQ(within, 0) << "requests within the wait asked for";
  }
  EXPECT_LE(load->refusals.size(), 30u);
}

TEST_F(DeliveryTest, AfterAPauseOneRequestProbesAlone) {
  // The platform is down for every device: the road pauses; then it is back.
  std::atomic<bool> down{true};
  struct Load {
    std::mutex mutex;
    int inFlight = 0;
    std::vector<int> seen;  // requests in flight as each arrived
  };
  auto load = std::make_shared<Load>();
  platform.handle("GET", kLookupPath, [&down, load](const RecordedRequest& r) {
    if (down) return Answer::of(503);
    std::lock_guard lock(load->mutex);
    load->seen.push_back(++load->inFlight);
    Answer answer = known(r);
    answer.delay = 50ms;
    answer.onEnd = [load] {
      std::lock_guard done(load->mutex);
      --load->inFlight;
    };
    return answer;
  });
  platform.answer("POST", kUpdatePath, Answer::json(200, "{}"));
  for (int n = 0; n < 20; ++n) {
    write(fmt::format("cache/10000000000{:08}.json", n), record(fmt::format("P{}", n), n));
  }
  auto service = startWithMetrics();
  ASSERT_TRUE(service->waitForErr("Replay paused for [1s]: the platform could not take data.", 10s))
      << service->err();
  down = false;
  ASSERT_TRUE(eventually([&] { return cacheFiles().empty(); }, 30s)) << service->err();
  std::lock_guard lock(load->mutex);
  ASSERT_FALSE(load->seen.empty());
  // The first lookup after the pause went alone, and the others followed it at once.
  EXPECT_EQ(load->seen[0], 1);
  EXPECT_GT(*std::max_element(load->seen.begin(), load->seen.end()), 1);
}

}  // namespace
}  // namespace orvo::e2e
