// The callback and metrics servers' caps against hostile callers, with the real binary: a holder
// of bodies that replaces each connection before it is 10 s old and a churner of TLS handshakes
// keep no caller of another address out; event callbacks waiting on a hanging Sigfox API give
// way to data callbacks; the probes are answered in time whatever holds the metrics address or
// however long its status page takes.
#include <algorithm>
#include <atomic>
#include <future>
#include <map>

#include "callbackFixture.h"
#include "hostileCallers.h"
#include "support/testCertificates.h"
#include "support/tlsCaller.h"

namespace orvo::e2e {
namespace {

// The Sigfox network's real caller, from another address than the hostile ones and 50 ms away
// each way: a TLS handshake and a callback keep its connection open about 150 ms.
constexpr const char* kCaller = "127.0.0.2";
constexpr auto kAway = 50ms;

std::string dataRequest(int time) {
  const std::string body =
      fmt::format(R"({{"device":"1A2B3C","data":"0102","time":{}}})", 1700000000 + time);
  return fmt::format(
      "POST /sigfox/data HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      body.size(), body);
}

class ConnectionCapTest : public CallbackTest {
 protected:
  void SetUp() override {
    CallbackTest::SetUp();
    fs::create_directories(dir / "pki");
    pair = ca.issue("server", 0x1001);
  }
  std::string tlsKeys() const {
    return fmt::format("TLSCertificateFile: {}\nTLSKeyFile: {}\n", pair.certificateFile,
                       pair.keyFile);
  }
  std::uint16_t metricsPort(const Process& service) const {
    return listeningPort(service, "Serving /metrics and /health on [");
  }

  TestAuthority ca{dir / "pki", "orvo-test"};
  TestPair pair;
  int time = 0;
};

struct Attack {
  const char* name;
  bool churn;  // TLS ClientHellos; otherwise held bodies over plain HTTP
  int cap;
};

class HostileCallerTest : public ConnectionCapTest, public ::testing::WithParamInterface<Attack> {};

TEST_P(HostileCallerTest, ACallerFromAnotherAddressIsAnsweredEverySecond) {
  const Attack& attack = GetParam();
  auto service = startService(
      fmt::format("Roles: callbacks\nMaxConnections: {}\nMetricsAddress: 127.0.0.1:0\n{}",
                  attack.cap, attack.churn ? tlsKeys() : ""));
  ASSERT_NE(port, 0);
  const std::uint16_t metrics = metricsPort(*service);
  DistantRelay relay(port, kCaller, kAway);
  std::unique_ptr<HelloChurner> churner;
  std::unique_ptr<BodyHolder> holder;
  if (attack.churn) {
    // Faster than that, every connection waiting at the cap is replaced (100 ms at 100).
    churner = std::make_unique<HelloChurner>(port, 1000, static_cast<std::size_t>(attack.cap) * 2);
  } else {
    // 50 new connections a second, each closed when 8 s old: the cap is always full of them.
    holder = std::make_unique<BodyHolder>(port, "/sigfox/data", 20ms, 8s);
  }
  ASSERT_TRUE(eventually(
      [&] { return static_cast<int>(churner ? churner->sent() : holder->opened()) >= attack.cap; },
      5s));

  const auto started = std::chrono::steady_clock::now();
  const std::vector<int> answers = everySecond(10, [&] {
    // Time enough for a loaded machine: the promise is an answer, every time.
    if (!attack.churn) return statusFrom("127.0.0.1", relay.port(), dataRequest(++time), 10s);
    TlsCallerOptions o;
    o.caFile = ca.certificateFile();
    o.limit = 10s;
    TlsCaller caller(relay.port(), o);
    return caller
        .request("POST", "/sigfox/data",
                 fmt::format(R"({{"device":"1A2B3C",)"
                             R"("data":"0102","time":{}}})",
                             1700000000 + ++time))
        .status;
  });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(answers, std::vector<int>(10, 201));
  // The attack kept its pace meanwhile: the test shows nothing otherwise.
  if (churner) {
    EXPECT_GT(static_cast<double>(churner->sent()) / seconds, 250) << churner->sent();
  } else {
    EXPECT_GT(static_cast<double>(holder->opened()) / seconds, 25) << holder->opened();
  }
  EXPECT_TRUE(service->running());
  EXPECT_EQ(cacheFiles().size(), 10u);
  // The attacker's connections made room (for its own at its share, or at the cap) or were
  // refused, and /metrics counted them by reason.
  http::Request r;
  r.url = fmt::format("http://127.0.0.1:{}/metrics", metrics);
  const std::string text = http::send(http::Client::PerRequest, r).response().body;
  double counted = 0;
  for (const char* family : {"evicted", "refused"}) {
    for (const char* reason : {"share", "cap"}) {
      const std::string series =
          fmt::format("orvo_callback_connections_{}_total{{reason=\"{}\"}} ", family, reason);
      if (const auto at = text.find(series); at != std::string::npos) {
        counted += std::stod(text.substr(at + series.size()));
      }
    }
  }
  EXPECT_GT(counted, 0) << text;
}

INSTANTIATE_TEST_SUITE_P(Caps, HostileCallerTest,
                         ::testing::Values(Attack{"HeldBodiesAt50", false, 50},
                                           Attack{"HeldBodiesAt100", false, 100},
                                           Attack{"HandshakeChurnAt50", true, 50},
                                           Attack{"HandshakeChurnAt100", true, 100}),
                         [](const auto& attack) { return std::string(attack.param.name); });

// Behind a balancer that is not in TrustedProxies every callback comes from one address: with
// room to spare, that source is no reason to refuse any of them.
TEST_F(ConnectionCapTest, ABurstFromOneAddressIsTakenWholeWhileThereIsRoom) {
  auto service = startService("MetricsAddress: 127.0.0.1:0\n");
  const std::uint16_t metrics = metricsPort(*service);
  ASSERT_NE(metrics, 0) << service->err();
  constexpr int kCallers = 150;
  constexpr int kEach = 4;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::future<std::vector<int>>> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.push_back(std::async(std::launch::async, [&, c] {
      ++ready;
      while (!go) std::this_thread::yield();
      std::vector<int> answers;
      // Each on a new connection, from 127.0.0.1 as every other caller.
      for (int k = 0; k < kEach; ++k) {
        answers.push_back(statusFrom("127.0.0.1", port, dataRequest(c * kEach + k), 20s));
      }
      return answers;
    }));
  }
  while (ready < kCallers) std::this_thread::yield();
  go = true;
  std::map<int, int> byStatus;
  for (auto& caller : callers) {
    for (const int status : caller.get()) ++byStatus[status];
  }
  EXPECT_EQ(byStatus, (std::map<int, int>{{201, kCallers * kEach}}));
  EXPECT_EQ(cacheFiles().size(), static_cast<std::size_t>(kCallers * kEach));
  // Nothing refused or closed to make room.
  const std::string text = [&] {
    http::Request r;
    r.url = fmt::format("http://127.0.0.1:{}/metrics", metrics);
    return http::send(http::Client::PerRequest, r).response().body;
  }();
  EXPECT_EQ(text.find("orvo_callback_connections_refused_total{"), std::string::npos) << text;
  EXPECT_NE(text.find("orvo_callback_connections_evicted_total{reason=\"share\"} 0"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("orvo_callback_connections_evicted_total{reason=\"cap\"} 0"),
            std::string::npos)
      << text;
}

TEST_F(ConnectionCapTest, EventCallbacksWaitingOnAHangingSigfoxApiGiveWayToDataCallbacks) {
  sigfox.answerOthers(Answer::hang());
  auto service = startService("MaxConnections: 30\n");
  std::vector<std::future<void>> events;
  for (int i = 0; i < 30; ++i) {
    events.push_back(std::async(std::launch::async, [this, i] {
      http::Request r;
      r.method = "POST";
      r.url = fmt::format("http://127.0.0.1:{}/sigfox", port);
      r.body = fmt::format(R"({{"sourceId":"D{}"}})", i);
      (void)http::send(http::Client::PerRequest, r);
    }));
  }
  ASSERT_TRUE(eventually(
      [&] {
        const auto m = messages(service->err());
        return std::count_if(m.begin(), m.end(), [](const std::string& text) {
                 return text.starts_with("Received message from Sigfox. SourceId: [");
               }) == 30;
      },
      10s));
  // The cap is full of event callbacks that wait; a data callback takes the place of one.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(statusFrom(kCaller, port, dataRequest(1), 5s), 201);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(cacheFiles().size(), 1u);
  sigfox.answerOthers(Answer::of(204));
  sigfox.release();
  for (auto& e : events) e.wait();
}

TEST_F(ConnectionCapTest, ReadyzIsAnsweredWithinASecondWhileAHolderFillsTheMetricsAddress) {
  auto service = startService("Roles: callbacks\nMetricsAddress: 127.0.0.1:0\n");
  const std::uint16_t metrics = metricsPort(*service);
  ASSERT_NE(metrics, 0) << service->err();
  // The metrics address holds 64 connections at the most.
  BodyHolder holder(metrics, "/metrics", 20ms, 8s);
  ASSERT_TRUE(eventually([&] { return holder.opened() >= 64; }, 5s));

  const std::string probe = "GET /readyz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::vector<std::string> late;
  const auto end = std::chrono::steady_clock::now() + 10s;
  int probes = 0;
  while (std::chrono::steady_clock::now() < end) {
    const auto started = std::chrono::steady_clock::now();
    const int status = statusFrom(kCaller, metrics, probe, 2s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    ++probes;
    if (status != 200 || took >= 1s) {
      late.push_back(fmt::format("{} after {} ms", status, took.count()));
    }
    std::this_thread::sleep_until(started + 250ms);
  }
  EXPECT_TRUE(late.empty()) << late.size() << " of " << probes << " probes, the first "
                            << late.front();
  EXPECT_GT(holder.opened(), 64u + 250u) << "the holder kept its pace";
}

TEST_F(ConnectionCapTest, LivezIsAnsweredInATenthOfASecondWhileEightClientsFetchTheStatusPage) {
  // 100,000 callbacks of 500 devices wait for a platform that is away. Each device's files
  // are names of one record: a disk that discards every freed block takes minutes to remove
  // 100,000 of them.
  const fs::path cache = cachePath();
  for (int i = 0; i < 100'000; ++i) {
    const fs::path name = cache / fmt::format("{}.json", 1'000'000'000'000'000'000LL + i);
    if (i < 500) {
      std::ofstream(name) << fmt::format(
          R"({{"device":"D{}","data":"0102","time":1700000000,"snr":""}})", i);
    } else {
      fs::create_hard_link(cache / fmt::format("{}.json", 1'000'000'000'000'000'000LL + i % 500),
                           name);
    }
  }
  auto service = startService("MetricsAddress: 127.0.0.1:0\n");
  const std::uint16_t metrics = metricsPort(*service);
  ASSERT_NE(metrics, 0) << service->err();

  std::atomic<int> pages{0};
  std::vector<std::unique_ptr<Background>> readers;
  for (int i = 0; i < 8; ++i) {
    readers.push_back(std::make_unique<Background>([&](const std::atomic<bool>& stop) {
      while (!stop) {
        if (statusFrom("127.0.0.1", metrics,
                       "GET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                       10s) == 200) {
          ++pages;
        }
      }
    }));
  }
  std::vector<std::chrono::milliseconds> took;
  const auto end = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < end) {
    const auto started = std::chrono::steady_clock::now();
    const int status = statusFrom(
        kCaller, metrics, "GET /livez HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5s);
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started));
    EXPECT_EQ(status, 200);
    std::this_thread::sleep_until(started + 100ms);
  }
  readers.clear();
  EXPECT_GT(pages.load(), 8) << "the status page was fetched meanwhile";
  std::sort(took.begin(), took.end());
  // Within a tenth of a second; a loaded machine may stretch a rare one, never to the second
  // a probe waits.
  const auto median = took[took.size() / 2];
  const auto ninetieth = took[took.size() * 9 / 10];
  EXPECT_LT(ninetieth, 100ms) << "median " << median.count() << " ms, slowest "
                              << took.back().count() << " ms";
  EXPECT_LT(took.back(), 1s);
}

}  // namespace
}  // namespace orvo::e2e
