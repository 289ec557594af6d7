// The delivery road with the real binary: a stored backlog and steady callbacks delivered once
// each, in name order per device, without rereading the directory on every callback; a
// platform that takes few requests at once and asks to be left alone; the probe after a pause.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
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

// The value of a metric in a /metrics text ("name" or "name{labels}" as written), or -1.
double metricValue(const std::string& text, const std::string& name) {
  const std::string escaped = std::regex_replace(name, std::regex(R"([{}])"), R"(\$&)");
  const std::regex line("(^|\n)" + escaped + " ([0-9.e+-]+)");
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

// A 429 says "fewer at once", not "stop": a platform that takes 4 requests at once and answers
// 429 with Retry-After: 1 beyond receives 2,000 callbacks of 2,000 devices, each once, while the
// device refused waits its second and every other goes on.
TEST_F(DeliveryTest, APlatformThatTakesFourAtOnceAndAsksForASecondIsKeptBusy) {
  struct Load {
    std::mutex mutex;
    int inFlight = 0;
    int most = 0;
    std::size_t requests = 0;
    std::map<std::string, std::chrono::steady_clock::time_point> refused;  // by device
    std::size_t refusals = 0;
    std::size_t early = 0;                    // a refused device back within its second
    std::map<std::string, int> uploadsTaken;  // by device
  };
  auto load = std::make_shared<Load>();
  auto admit = [load](const std::string& device, Answer answer, bool upload) {
    std::lock_guard lock(load->mutex);
    ++load->requests;
    const auto now = std::chrono::steady_clock::now();
    if (const auto before = load->refused.find(device);
        before != load->refused.end() && now < before->second + 950ms) {
      ++load->early;
    }
    if (load->inFlight >= 4) {
      ++load->refusals;
      load->refused[device] = now;
      return Answer::of(429, "", {{"Retry-After", "1"}});
    }
    ++load->inFlight;
    load->most = std::max(load->most, load->inFlight);
    if (upload) ++load->uploadsTaken[device];
    answer.delay = 5ms;
    answer.onEnd = [load] {
      std::lock_guard done(load->mutex);
      --load->inFlight;
    };
    return answer;
  };
  platform.handle("GET", kLookupPath, [admit](const RecordedRequest& r) {
    return admit(r.query.substr(5, r.query.find('&') - 5), known(r), false);
  });
  platform.handle("POST", kUpdatePath, [admit](const RecordedRequest& r) {
    const Json doc = *parseJson(r.body).value;
    return admit(doc["meta_info"]["serial"].get<std::string>(), Answer::json(200, "{}"), true);
  });
  for (int n = 0; n < 2000; ++n) {
    write(fmt::format("cache/10000000000{:08}.json", n), record(fmt::format("D{}", n), n));
  }
  auto service = startWithMetrics();
  // The figures of the road, should it not drain.
  ASSERT_TRUE(eventually([&] { return cacheFiles().empty(); }, 60s)) << [&] {
    std::string out;
    std::istringstream in(metrics());
    for (std::string l; std::getline(in, l);) {
      if (l.starts_with("orvo_delivery")) out += l + "\n";
    }
    return out;
  }();
  std::lock_guard lock(load->mutex);
  EXPECT_EQ(load->uploadsTaken.size(), 2000u);
  for (const auto& [device, taken] : load->uploadsTaken) EXPECT_EQ(taken, 1) << device;
  EXPECT_LE(load->most, 4);
  EXPECT_EQ(load->early, 0u) << "requests of a device within the second it was asked to wait";
  EXPECT_LE(static_cast<double>(load->refusals), 0.10 * static_cast<double>(load->requests))
      << load->refusals << " of " << load->requests;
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

// A stop never waits on a wait the platform asked for: 20 files wait behind a Retry-After of two
// minutes; SIGTERM ends the service with 0 within seconds, and every file stays.
TEST_F(DeliveryTest, AStopDuringAWaitThePlatformAskedForEndsAtOnceAndKeepsEveryFile) {
  platform.answer("GET", kLookupPath, Answer::of(429, "", {{"Retry-After", "120"}}));
  for (int n = 0; n < 20; ++n) {
    write(fmt::format("cache/10000000000{:08}.json", n), record(fmt::format("W{}", n), n));
  }
  auto service = startService();
  ASSERT_TRUE(service->waitForErr("Replay paused for [120s]", 20s)) << service->err();
  service->signal(SIGTERM);
  const auto ended = service->wait(6s);
  ASSERT_TRUE(ended && ended->exited()) << service->err();
  EXPECT_EQ(ended->code, 0);
  EXPECT_EQ(cacheFiles().size(), 20u);
}

// The platform's own empty list says there is no such device, whatever the status: the file is
// dropped with the described warning, and the other devices go without a pause.
TEST_F(DeliveryTest, ALookupListingNoSuchDeviceDropsItsFileWhateverTheStatus) {
  platform.handle("GET", kLookupPath, [](const RecordedRequest& r) {
    if (r.query.starts_with("euid=GONE&")) {
      return Answer::json(404, R"({"result":{"list":[],"count":0},"rc":0})");
    }
    return known(r);
  });
  write("cache/1000000000000000000.json", record("GONE", 1));
  for (int n = 1; n <= 20; ++n) {
    write(fmt::format("cache/10000000000{:08}.json", n), record(fmt::format("K{}", n), n));
  }
  auto service = startService();
  ASSERT_TRUE(eventually([&] { return cacheFiles().empty(); }, 20s)) << service->err();
  EXPECT_TRUE(service->waitForErr(
      "Data callback received on a device [GONE] that does NOT exist on this Orvo.", 1s));
  EXPECT_EQ(uploadTimes().size(), 20u);
  EXPECT_EQ(service->err().find("Replay paused for ["), std::string::npos);
}

// The platform's word on one device (403 in its envelope: its documents refused, say moved to
// another tenant) holds that device alone: 60 others all go, the road pauses at most once, and
// the device's files stay.
TEST_F(DeliveryTest, ADeviceThePlatformRefusesHereHoldsOnlyItself) {
  platform.handle("GET", kLookupPath, known);
  platform.handle("POST", kUpdatePath, [](const RecordedRequest& r) {
    if (r.body.find(R"("serial":"MOVED")") != std::string::npos) {
      return Answer::json(403, R"({"rc":403,"rm":"device of another tenant"})");
    }
    return Answer::json(200, "{}");
  });
  for (int n = 0; n < 3; ++n)
    write(fmt::format("cache/100000000000000000{}.json", n), record("MOVED", n));
  for (int n = 10; n < 70; ++n) {
    write(fmt::format("cache/10000000000{:08}.json", n), record(fmt::format("H{}", n), n));
  }
  auto service = startService();
  ASSERT_TRUE(eventually([&] { return cacheFiles().size() == 3; }, 10s))
      << cacheFiles().size() << "\n"
      << service->err();
  EXPECT_EQ(uploadTimes().size(), 61u);  // the 60, and the refused device's one attempt
  EXPECT_LE(messageCount(service->err(), "Replay paused for ["), 1);
  EXPECT_TRUE(
      service->waitForErr("Replay of device [MOVED] paused for [1s]: the platform refused "
                          "it as it stands. [upload answered 403 Forbidden]",
                          1s));
}

// A platform that fails one upload in ten at random, as an overloaded one does every day: each
// failure pauses its device alone, and every callback arrives once.
TEST_F(DeliveryTest, APlatformFailingOneUploadInTenStillTakesEveryCallbackOnce) {
  platform.handle("GET", kLookupPath, known);
  auto taken = std::make_shared<std::pair<std::mutex, std::map<std::string, int>>>();
  auto random = std::make_shared<std::mt19937>(20261217);
  platform.handle("POST", kUpdatePath, [taken, random](const RecordedRequest& r) {
    std::lock_guard lock(taken->first);
    if ((*random)() % 10 == 0) return Answer::of(500, "busy");
    const Json doc = *parseJson(r.body).value;
    ++taken->second[doc["meta_info"]["serial"].get<std::string>() + "@" +
                    doc["meta_info"]["received"].get<std::string>()];
    return Answer::json(200, "{}");
  });
  for (int n = 0; n < 500; ++n) {
    write(fmt::format("cache/10000000000{:08}.json", n), record(fmt::format("F{}", n % 10), n));
  }
  auto service = startService();
  ASSERT_TRUE(eventually([&] { return cacheFiles().empty(); }, 60s))
      << cacheFiles().size() << " left\n"
      << service->err();
  std::lock_guard lock(taken->first);
  EXPECT_EQ(taken->second.size(), 500u);
  for (const auto& [reading, times] : taken->second) EXPECT_EQ(times, 1) << reading;
}

// The cache directory on a file system in memory when there is one: many small files are
// written and removed there in a blink.
std::string memoryDirectory(const TempDir& fallback, const std::string& name) {
  std::error_code error;
  if (fs::is_directory("/dev/shm", error)) {
    const std::string path = fmt::format("/dev/shm/orvo-e2e-{}-{}", ::getpid(), name);
    fs::create_directories(path);
    return path;
  }
  return (fallback / name).string();
}

// 100,000 files of different devices queued, then removed by hand before their turns: the road
// goes through them without a turn starting on another's stack, and ends its run.
TEST_F(DeliveryTest, FilesRemovedBeforeTheirTurnsEndTheRunWithoutACrash) {
  cacheDirectory = memoryDirectory(dir, "vanishing");
  struct Remove {
    std::string path;
    ~Remove() { fs::remove_all(path); }
  } cleanup{cacheDirectory};
  for (int n = 0; n < 100'000; ++n) {
    std::ofstream(fmt::format("{}/10000000000{:08}.json", cacheDirectory, n))
        << record(fmt::format("V{}", n), n);
  }
  std::atomic<bool> down{true};
  platform.handle("GET", kLookupPath,
                  [&down](const RecordedRequest& r) { return down ? Answer::of(503) : known(r); });
  auto service = startWithMetrics();
  ASSERT_TRUE(service->waitForErr("Replay paused for [", 60s)) << service->err();
  for (const auto& e : fs::directory_iterator(cacheDirectory)) fs::remove(e.path());
  down = false;
  ASSERT_TRUE(
      eventually([&] { return metricValue(metrics(), "orvo_delivery_queue_files") == 0; }, 60s))
      << metrics();
  EXPECT_TRUE(service->running());
  EXPECT_TRUE(platform.requestsTo(kUpdatePath).empty());
}

// Whatever one file does, the road keeps no more than the files it knows: a device always
// answered 500 while 20,000 files of other devices are delivered leaves one file and one
// device in the road's books.
TEST_F(DeliveryTest, TheRoadKeepsNoMoreThanTheFilesItKnows) {
  cacheDirectory = memoryDirectory(dir, "bounded");
  struct Remove {
    std::string path;
    ~Remove() { fs::remove_all(path); }
  } cleanup{cacheDirectory};
  std::ofstream(cacheDirectory + "/1000000000000000000.json") << record("POISON", 1);
  for (int n = 1; n <= 20'000; ++n) {
    std::ofstream(fmt::format("{}/10000000000{:08}.json", cacheDirectory, n))
        << record(fmt::format("G{}", n), n);
  }
  platform.handle("GET", kLookupPath, known);
  platform.handle("POST", kUpdatePath, [](const RecordedRequest& r) {
    return r.body.find(R"("serial":"POISON")") != std::string::npos ? Answer::of(500)
                                                                    : Answer::json(200, "{}");
  });
  auto service = startWithMetrics();
  ASSERT_TRUE(eventually([&] { return cacheFiles().size() == 1; }, 120s)) << cacheFiles().size();
  ASSERT_TRUE(eventually(
      [&] {
        const std::string text = metrics();
        return metricValue(text, R"(orvo_delivery_road_entries{kind="files"})") == 1 &&
               metricValue(text, R"(orvo_delivery_road_entries{kind="devices"})") == 1;
      },
      10s))
      << metrics();
}

// Under load nearly every stored callback finds the road still busy with the one before: the
// warning is written at most once a second, and the metric counts every one.
TEST_F(DeliveryTest, TheBusyWarningIsWrittenAtMostOnceASecondAndEveryOccasionCounted) {
  auto service = startWithMetrics();
  const auto started = std::chrono::steady_clock::now();
  std::atomic<int> stored{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 16; ++c) {
    callers.emplace_back([&, c] {
      for (int n = 0; n < 150; ++n) {
        if (data(record(fmt::format("H{}x{}", c, n), 1'700'000'000 + n)).response().code == 201) {
          ++stored;
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(stored.load(), 16 * 150);
  std::size_t warnings = 0;
  for (const std::string& m : messages(service->err())) {
    warnings += m == "Callback handler already busy." ? 1 : 0;
  }
  const double counted = metricValue(metrics(), "orvo_callback_handler_busy_total");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
  EXPECT_LE(warnings, static_cast<std::size_t>(seconds) + 1);
  EXPECT_GT(counted, static_cast<double>(warnings)) << "the callbacks the warnings stand for";
}

}  // namespace
}  // namespace orvo::e2e
