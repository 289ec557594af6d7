// Faults caused on purpose against the real binary: hostile peers, a flood of idle
// connections, bodies held back, requests of unsure framing, a Sigfox API that hangs under
// event callbacks, a stop signal while callbacks arrive, kill -9 at random moments, a full disk.
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include <csignal>
#include <future>
#include <iostream>
#include <mutex>
#include <random>

#include "callbackFixture.h"

namespace orvo::e2e {
namespace {

// A data callback of the reading named `id`: the same id, the same body, as a network's retry.
std::string callbackBody(const std::string& id) {
  return fmt::format(R"({{"device":"{}","data":"0201","time":1,"snr":""}})", id);
}

// Sends callbacks over several connections, each a reading of its own or one given to send again,
// until told to stop or the list is sent, and remembers which were answered 201 and which not.
class CallbackSender {
 public:
  CallbackSender(std::uint16_t port, std::string prefix, int connections)
      : CallbackSender(port, connections, {}, [prefix = std::move(prefix)](int c, int n) {
          return std::optional<std::string>(fmt::format("{}-{}-{}", prefix, c, n));
        }) {}
  // Sends each of `ids` once, then stops.
  CallbackSender(std::uint16_t port, std::vector<std::string> ids, int connections)
      : CallbackSender(port, connections, std::move(ids),
                       [this](int, int) { return nextGiven(); }) {}
  ~CallbackSender() { finish(); }

  void finish() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::set<std::string> stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
  }
  // Sent and answered otherwise, or not answered at all: the network sends these again.
  std::set<std::string> unanswered() const {
    std::lock_guard lock(mutex_);
    return unanswered_;
  }
  int otherAnswers() const {
    std::lock_guard lock(mutex_);
    return otherAnswers_;
  }
  // Sent and never answered: the connection refused, reset or closed without an answer.
  std::set<std::string> noAnswer() const {
    std::lock_guard lock(mutex_);
    return noAnswer_;
  }

 private:
  CallbackSender(std::uint16_t port, int connections, std::vector<std::string> given,
                 std::function<std::optional<std::string>(int, int)> next)
      : port_(port), next_(std::move(next)), given_(std::move(given)) {
    for (int c = 0; c < connections; ++c) {
      threads_.emplace_back([this, c] {
        for (int n = 0; !stop_; ++n) {
          const std::optional<std::string> id = next_(c, n);
          if (!id) return;
          http::Request r;
          r.method = "POST";
          r.url = fmt::format("http://127.0.0.1:{}/sigfox/data", port_);
          r.body = callbackBody(*id);
          const http::Result answer = http::send(http::Client::PerRequest, r);
          std::lock_guard lock(mutex_);
          if (answer && answer.response().code == 201) {
            stored_.insert(*id);
          } else {
            unanswered_.insert(*id);
            ++(answer ? otherAnswers_ : failed_);
            if (!answer) noAnswer_.insert(*id);
          }
          if (!answer) return;  // the service is gone
        }
      });
    }
  }
  std::optional<std::string> nextGiven() {
    std::lock_guard lock(mutex_);
    if (nextGiven_ >= given_.size()) return std::nullopt;
    return given_[nextGiven_++];
  }

  std::uint16_t port_;
  std::function<std::optional<std::string>(int, int)> next_;
  std::vector<std::string> given_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  mutable std::mutex mutex_;
  std::size_t nextGiven_ = 0;
  std::set<std::string> stored_;
  std::set<std::string> unanswered_;
  std::set<std::string> noAnswer_;
  int otherAnswers_ = 0;
  int failed_ = 0;
};

class FaultTest : public CallbackTest {
 protected:
  bool noTmp() const {
    for (const std::string& name : cacheFiles()) {
      if (name.ends_with(".tmp")) return false;
    }
    return true;
  }
};

TEST_F(FaultTest, DeeplyNestedJsonFromThePlatformCrashesNothing) {
  platform.answer("GET", kLookupPath, Answer::json(200, std::string(200000, '[')));
  auto service = startService();
  ASSERT_EQ(data(R"({"device":"1A2B3C","data":"0201","time":1})").response().code, 201);
  ASSERT_TRUE(
      service->waitForErr("Could not parse Orvo generic result frame. [json: nesting "
                          "deeper than",
                          10s))
      << service->err();
  // Still up, the file waiting for a platform that answers sensibly.
  EXPECT_EQ(call("GET", "/sigfox/ping", "").response().code, 201);
  EXPECT_TRUE(service->running());
  EXPECT_EQ(cacheFiles().size(), 1u);
  platform.answer("GET", kLookupPath, Answer::json(200, knownDevice()));
  ASSERT_EQ(data(R"({"device":"1A2B3C","data":"0201","time":2})").response().code, 201);
  EXPECT_TRUE(eventually([&] { return cacheFiles().empty(); }, 40s));
}

TEST_F(FaultTest, HostilePeersHoldNothingForLong) {
  struct Case {
    const char* what;
    Answer answer;
    const char* record;
  };
  const Case cases[] = {
      {"drips",
       Answer::drip("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + knownDevice(), 200ms),
       "Could not request devices from Orvo. ["},
      {"never answers", Answer::hang(), "Could not request devices from Orvo. ["},
      // The body cap ends it, or on a busy machine the stall limit first (the cap itself is
      // proven by HttpClient.limitsEndDrippingFloodingAndGivenUpRequests); either way after the
      // status line, so an answer whose body broke off.
      // Just past the 16 MiB an answer may hold: a larger one only makes the stand-in slower to
      // send its status line on a busy machine, past the stall limit.
      {"floods", Answer::json(200, std::string(20 * 1024 * 1024, ' ')),
       "Could not read response from Orvo. ["},
      {"nests", Answer::json(200, std::string(200000, '{')), "nesting deeper than"},
  };
  auto service = startService("RequestStallSeconds: 1\nRequestLimitSeconds: 2\n");
  for (int n = 0; const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The platform misbehaves: the request ends at a limit, the service stays up and the file
    // stays for later.
    platform.answer("GET", kLookupPath, c.answer);
    const auto started = std::chrono::steady_clock::now();
    // Records of this case only: an earlier case may have written the same one.
    const auto seen = [&] {
      const std::string err = service->err();
      std::size_t count = 0;
      for (auto at = err.find(c.record); at != std::string::npos; at = err.find(c.record, at + 1)) {
        ++count;
      }
      return count;
    };
    const std::size_t before = seen();
    ASSERT_EQ(
        data(fmt::format(R"({{"device":"1A2B3C","data":"0201","time":{}}})", ++n)).response().code,
        201);
    EXPECT_TRUE(eventually([&] { return seen() > before; }, 20s)) << service->err();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(service->running());
    EXPECT_EQ(cacheFiles().size(), 1u);
    // It behaves again: the loop went on, and the file is delivered.
    platform.release();
    platform.answer("GET", kLookupPath, Answer::json(200, knownDevice()));
    ASSERT_EQ(
        data(fmt::format(R"({{"device":"1A2B3C","data":"0201","time":{}}})", ++n)).response().code,
        201);
    EXPECT_TRUE(eventually([&] { return cacheFiles().empty(); }, 20s)) << service->err();
    platform.clearRequests();
  }
}

TEST_F(FaultTest, AFloodOfIdleConnectionsLocksNoCallerOut) {
  // This test holds 1,100 connections itself.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 1300) GTEST_SKIP() << "needs 1,300 descriptors, the hard limit is lower";
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  // The service under the usual limit of 1,024 descriptors; 1,100 connections that never send
  // a byte, then a real callback.
  ProcessOptions o = options({"-config", write("config.yaml", configText()), "-format", "json"});
  o.argv.insert(o.argv.begin(), {"prlimit", "--nofile=1024:1024"});
  Process service(o);
  port = listeningPort(service);
  ASSERT_NE(port, 0) << service.err();

  std::vector<int> idle;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 1100; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);  // let the service accept what it can

  const auto started = std::chrono::steady_clock::now();
  const auto r = data(R"({"device":"1A2B3C","data":"0201","time":1})");
  const auto took = std::chrono::steady_clock::now() - started;
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.response().code, 201);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(cacheFiles().size(), 1u);
  EXPECT_TRUE(service.running());
}

TEST_F(FaultTest, IdleConnectionsThatSendNothingAreClosedAfterTenSeconds) {
  auto service = startService();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Half a header, then nothing.
  ASSERT_GT(::send(fd, "POST /sigfox/data HTTP/1.1\r\n", 28, MSG_NOSIGNAL), 0);
  const auto started = std::chrono::steady_clock::now();
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed by the service
  const auto took = std::chrono::steady_clock::now() - started;
  ::close(fd);
  EXPECT_GT(took, 9s);
  EXPECT_LT(took, 13s);
}

TEST_F(FaultTest, HeldBodiesLockNoCallerOut) {
  auto service = startService("MaxConnections: 50\n");
  std::vector<std::unique_ptr<RawCaller>> holders;
  for (int i = 0; i < 50; ++i) {
    holders.push_back(std::make_unique<RawCaller>(port));
    ASSERT_TRUE(holders.back()->send(
        "POST /sigfox/data HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n{\"dev"));
  }
  // Held back past their first second, the bodies count as idle: there is no event to wait for.
  std::this_thread::sleep_for(11s);
  const auto started = std::chrono::steady_clock::now();
  const auto r = data(R"({"device":"1A2B3C","data":"0201","time":1})");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.response().code, 201);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(cacheFiles().size(), 1u);
}

TEST_F(FaultTest, RequestsOfUnsureFramingAreRefusedAndClosed) {
  auto service = startService();
  const std::string head = "POST /sigfox/data HTTP/1.1\r\nHost: a\r\n";
  const std::string smuggled =
      "POST /sigfox/data HTTP/1.1\r\nHost: a\r\nContent-Length: 44\r\n\r\n"
      R"({"device":"SMUGGLED","data":"0201","time":1})";
  struct Case {
    const char* what;
    std::string bytes;
    int code;
  };
  const Case cases[] = {
      {"an unknown coding hiding a second request",
       head + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, 501},
      {"a coding after chunked", head + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled,
       501},
      {"two codings",
       head + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"a length beside chunked",
       head + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
      {"a length beside an unknown coding",
       head + "Transfer-Encoding: xchunked\r\nContent-Length: 2\r\n\r\n{}" + smuggled, 400},
      {"two lengths", head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}" + smuggled, 400},
      {"a bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400},
      {"an oversized header", head + "X-Filler: " + std::string(16 * 1024, 'x') + "\r\n\r\n", 431},
      {"no request line", "GARBAGE\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawCaller caller(port);
    ASSERT_TRUE(caller.send(c.bytes));
    const std::string answer = caller.receive(3s);
    EXPECT_EQ(answerCodes(answer), std::vector<int>{c.code}) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(caller.closed());
  }
  EXPECT_TRUE(cacheFiles().empty());

  // A chunked body of sure framing is taken.
  RawCaller caller(port);
  const std::string body = R"({"device":"CHUNKED","data":"0201","time":1})";
  ASSERT_TRUE(caller.send(fmt::format(
      "{}Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", head,
      body.size(), body)));
  const std::string answer = caller.receive(5s);
  EXPECT_EQ(answerCodes(answer), std::vector<int>{201}) << answer;
  const auto files = cacheFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(content(*files.begin()).find("CHUNKED"), std::string::npos);
}

TEST_F(FaultTest, EventCallbacksAreAnsweredInTimeWhileTheSigfoxApiHangs) {
  sigfox.answerOthers(Answer::hang());
  // 75 connections at once from this one address: more than a source's share of 64, which
  // ConnectionCapTest looks at. Here the disengage queue is judged, over every connection.
  auto service = startService("MaxConnectionsPerSource: 0\n");
  // Every event callback has its answer within 10 s, or 503 at once when too many disengages
  // wait (4 running and 64 waiting at the most): 30 first, then 40 more.
  struct Outcome {
    int code = 0;
    std::string body;
    std::chrono::steady_clock::duration took{};
  };
  auto sendEvents = [this](int from, int count) {
    std::vector<std::future<Outcome>> out;
    for (int i = from; i < from + count; ++i) {
      out.push_back(std::async(std::launch::async, [this, i] {
        http::Request r;
        r.method = "POST";
        r.url = fmt::format("http://127.0.0.1:{}/sigfox", port);
        r.body = fmt::format(R"({{"sourceId":"D{}"}})", i);
        r.limits = http::Limits{};
        r.limits->total = 20s;  // not the 120 s a hanging disengage took
        const auto started = std::chrono::steady_clock::now();
        const auto answer = http::send(http::Client::PerRequest, r);
        return Outcome{answer.response().code, answer.response().body,
                       std::chrono::steady_clock::now() - started};
      }));
    }
    return out;
  };
  auto first = sendEvents(0, 30);
  const auto received = [&] {
    const auto m = messages(service->err());
    return std::count_if(m.begin(), m.end(), [](const std::string& text) {
      return text.starts_with("Received message from Sigfox. SourceId: [");
    });
  };
  ASSERT_TRUE(eventually([&] { return received() == 30; }, 10s));
  // Data callbacks meanwhile are answered at once.
  for (int i = 0; i < 5; ++i) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(
        data(fmt::format(R"({{"device":"1A2B3C","data":"0201","time":{}}})", i)).response().code,
        201);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
  auto more = sendEvents(30, 40);
  const std::string handled = R"({"message":"disengage handled successfully","code":"SUCCESS"})";
  int refused = 0;
  for (auto* batch : {&first, &more}) {
    for (auto& f : *batch) {
      const Outcome o = f.get();
      EXPECT_LT(o.took, 11s);
      if (o.code == 503 && batch == &more) {
        ++refused;
        EXPECT_EQ(o.body, R"({"message":"too many disengages waiting","code":"ERR_BUSY"})");
        continue;
      }
      EXPECT_EQ(o.code, 201);
      EXPECT_EQ(o.body, handled);
    }
  }
  EXPECT_GE(refused, 2);
  EXPECT_LE(refused, 10);  // only what the queue cannot hold
  EXPECT_NE(service->err().find("Too many disengages waiting: event callback for Sigfox device ["),
            std::string::npos);
  EXPECT_EQ(cacheFiles().size(), 5u);  // nothing stored for events
  sigfox.release();
}

TEST_F(FaultTest, AStopSignalAnswersWhatArrivedAndEndsCleanly) {
  // A platform that hangs holds the replay in the middle of a file.
  platform.answer("GET", kLookupPath, Answer::hang());
  auto service = startService();
  CallbackSender sender(port, "stop", 16);
  std::this_thread::sleep_for(300ms);
  const auto signalled = std::chrono::steady_clock::now();
  service->signal(SIGTERM);
  const auto status = service->wait(15s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  sender.finish();
  platform.release();
  ASSERT_TRUE(status) << "still running after SIGTERM";
  EXPECT_TRUE(status->exited() && status->code == 0) << status->describe();
  EXPECT_LT(took, 10s);
  EXPECT_NE(service->err().find("Stopping on signal [SIGTERM]"), std::string::npos);
  EXPECT_NE(service->err().find("\"message\":\"Stopped\""), std::string::npos);
  // Every callback answered 201 has its file; nothing half-written is left.
  const auto stored = sender.stored();
  EXPECT_GT(stored.size(), 0u);
  EXPECT_EQ(sender.otherAnswers(), 0);
  EXPECT_TRUE(noTmp());
  std::set<std::string> onDisk;
  for (const std::string& name : cacheFiles()) {
    onDisk.insert((*parseJson(content(name)).value)["device"].get<std::string>());
  }
  for (const std::string& id : stored) EXPECT_TRUE(onDisk.count(id)) << id;
}

// A stop at any moment of a steady stream: the service ends within 2 s, every callback it read
// (its debug record names the device) is answered, and every one answered 201 has its file.
TEST_F(FaultTest, AStopAtAnyMomentAnswersEveryCallbackItReadWithinTwoSeconds) {
  std::mt19937 random(20261218);
  std::vector<long long> stops;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto service = startService();
    const std::string prefix = fmt::format("t{}", round);
    CallbackSender sender(port, prefix, 16);
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 500));
    const auto signalled = std::chrono::steady_clock::now();
    service->signal(SIGTERM);
    const auto status = service->wait(15s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - signalled);
    sender.finish();
    ASSERT_TRUE(status) << "still running 15 s after SIGTERM";
    EXPECT_TRUE(status->exited() && status->code == 0) << status->describe();
    stops.push_back(took.count());
    EXPECT_LT(took, 2s);
    // The callbacks the service read, by their debug record "Sigfox device message: [{id ...".
    std::set<std::string> read;
    const std::string record = "Sigfox device message: [{";
    for (const std::string& m : messages(service->err())) {
      if (m.starts_with(record + prefix + "-")) {
        read.insert(m.substr(record.size(), m.find(' ', record.size()) - record.size()));
      }
    }
    EXPECT_GT(read.size(), 0u);
    const auto unanswered = sender.noAnswer();
    for (const std::string& id : read)
      EXPECT_EQ(unanswered.count(id), 0u) << id << " got no answer";
    std::set<std::string> onDisk;
    for (const std::string& name : cacheFiles()) {
      onDisk.insert((*parseJson(content(name)).value)["device"].get<std::string>());
    }
    for (const std::string& id : sender.stored()) EXPECT_TRUE(onDisk.count(id)) << id;
    EXPECT_TRUE(noTmp());
  }
  std::sort(stops.begin(), stops.end());
  std::cout << "stops (ms): " << fmt::format("{}", fmt::join(stops, " ")) << "\n";
}

TEST_F(FaultTest, KillNineAtRandomMomentsLosesNoAnsweredCallback) {
  platform.handle("GET", kLookupPath, [](const RecordedRequest& r) {
    const std::string euid = r.query.substr(5, r.query.find('&') - 5);
    return Answer::json(200, R"({"result":{"list":[{"DeviceId":1,"euid":")" + euid + "\"}]}}");
  });
  std::mt19937 random(20261215);
  std::set<std::string> answered;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto service = startService();
    // What a crash left half-written is gone before the first callback is taken.
    EXPECT_TRUE(noTmp());
    CallbackSender sender(port, fmt::format("r{}", round), 16);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 400));
    service->signal(SIGKILL);
    service->wait(5s);
    sender.finish();
    const auto stored = sender.stored();
    answered.insert(stored.begin(), stored.end());
  }
  ASSERT_GT(answered.size(), 100u);
  // A last run delivers what waits.
  auto service = startService();
  EXPECT_TRUE(noTmp());
  ASSERT_EQ(data(R"({"device":"last","data":"0201","time":1})").response().code, 201);
  ASSERT_TRUE(eventually([&] { return cacheFiles().empty(); }, 60s)) << cacheFiles().size();
  const auto delivered = uploadedDevices();
  std::size_t missing = 0;
  for (const std::string& id : answered) missing += delivered.count(id) == 0;
  EXPECT_EQ(missing, 0u) << "of " << answered.size() << " callbacks answered 201";
}

// A kill may fall between the steps of a batch: files written, not yet renamed. Whatever the
// service remembers of a callback it had not answered 201 must not make it answer the network's
// resend as a retry of something stored. The platform takes nothing, so the files are the whole
// record of what was stored.
TEST_F(FaultTest, KillNineBetweenTheStepsOfABatchLosesNoCallbackSentAgain) {
  std::mt19937 random(20261217);
  std::set<std::string> answered;
  std::set<std::string> toSendAgain;
  auto storedDevices = [&] {
    std::set<std::string> out;
    for (const std::string& name : cacheFiles()) {
      if (!name.ends_with(".json")) continue;
      out.insert((*parseJson(content(name)).value)["device"].get<std::string>());
    }
    return out;
  };
  // A start, the network's retries of what the last run did not answer 201, and the check.
  auto restart = [&] {
    auto service = startService();
    CallbackSender resend(port, std::vector<std::string>(toSendAgain.begin(), toSendAgain.end()),
                          16);
    resend.finish();
    for (const std::string& id : resend.stored()) {
      answered.insert(id);
      toSendAgain.erase(id);
    }
    const std::set<std::string> onDisk = storedDevices();
    std::size_t lost = 0;
    for (const std::string& id : answered) lost += onDisk.count(id) == 0;
    EXPECT_EQ(lost, 0u) << "of " << answered.size() << " callbacks answered 201 have no file";
    return service;
  };
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    auto service = restart();
    CallbackSender sender(port, fmt::format("r{}", round), 16);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 400));
    service->signal(SIGKILL);
    service->wait(5s);
    sender.finish();
    const auto stored = sender.stored();
    answered.insert(stored.begin(), stored.end());
    const auto unanswered = sender.unanswered();
    toSendAgain.insert(unanswered.begin(), unanswered.end());
  }
  restart();
  ASSERT_GT(answered.size(), 1000u);
}

// A file system of 256 KiB mounted at `path` for the test's life; where it cannot be (not root),
// `problem` says why.
struct SmallDisk {
  explicit SmallDisk(fs::path at) : path(std::move(at)) {
    fs::create_directories(path);
    if (::mount("orvo-test", path.c_str(), "tmpfs", 0, "size=256k") != 0) {
      problem = std::string("cannot mount a small file system here (") + std::strerror(errno) +
                "); run as root to try a full disk";
    }
  }
  ~SmallDisk() {
    if (problem.empty()) ::umount2(path.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  fs::path path;
  std::string problem;
};

TEST_F(FaultTest, AFullDiskRefusesCallbacksUntilThereIsRoomAgain) {
  const SmallDisk disk(dir / "small");
  if (!disk.problem.empty()) GTEST_SKIP() << disk.problem;
  const fs::path& small = disk.path;
  fs::create_directories(small / "cache");
  // Room for the service's files, then none: a filler takes the rest.
  {
    std::ofstream filler(small / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  cacheDirectory = (small / "cache").string();
  // The callbacks stored there, not the service's own files (".lock", ".retry-window").
  auto stored = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(small / "cache")) {
      n += !e.path().filename().string().starts_with(".");
    }
    return n;
  };
  auto service = startService();
  const auto full = data(R"({"device":"1A2B3C","data":"0201","time":1})");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full.response().code, 500);
  EXPECT_EQ(full.response().body,
            R"({"message":"could not save callback data","code":"ERR_SAVE_CALLBACK_DATA"})");
  EXPECT_EQ(stored(), 0u);

  fs::remove(small / "filler");
  EXPECT_EQ(data(R"({"device":"1A2B3C","data":"0201","time":2})").response().code, 201);
  EXPECT_EQ(stored(), 1u);
}

// A balancer sends callbacks only to an instance whose /readyz answers 200: while its disk is
// full, each would be answered 500.
TEST_F(FaultTest, ReadinessFollowsAFillingDisk) {
  const SmallDisk disk(dir / "small");
  if (!disk.problem.empty()) GTEST_SKIP() << disk.problem;
  const fs::path& small = disk.path;
  fs::create_directories(small / "cache");
  // Room to free later, twice.
  for (const char* filler : {"filler1", "filler2"}) {
    std::ofstream(small / filler, std::ios::binary) << std::string(32 * 1024, 'x');
  }
  cacheDirectory = (small / "cache").string();
  auto service = startService("MetricsAddress: 127.0.0.1:0\n");
  const std::uint16_t metrics = listeningPort(*service, "Serving /metrics and /health on [");
  ASSERT_NE(metrics, 0) << service->err();
  auto get = [&](const std::string& path) {
    http::Request r;
    r.url = fmt::format("http://127.0.0.1:{}{}", metrics, path);
    return http::send(http::Client::PerRequest, r);
  };
  // How long until /readyz answers `status`, looked at every 20 ms for 3 s at the most.
  auto readyzBecomes = [&](int status, std::chrono::steady_clock::time_point since) {
    for (;;) {
      const auto answer = get("/readyz");
      const auto now = std::chrono::steady_clock::now();
      if (answer.ok() && answer.response().code == status) return now - since;
      if (now - since > 3s) return std::chrono::steady_clock::duration::max();
      std::this_thread::sleep_for(20ms);
    }
  };
  std::set<std::string> answered;
  int sent = 0;
  // Callbacks until one is answered 500: the disk is full. When it was.
  auto fill = [&] {
    for (int i = 0; i < 200; ++i) {
      const std::string device = fmt::format("FILL{}", ++sent);
      const auto r = data(fmt::format(R"({{"device":"{}","data":"0201","time":1}})", device));
      if (!r.ok()) continue;
      if (r.response().code == 201) answered.insert(device);
      if (r.response().code == 500) return std::chrono::steady_clock::now();
    }
    ADD_FAILURE() << "the disk never filled";
    return std::chrono::steady_clock::now();
  };
  EXPECT_EQ(get("/readyz").response().code, 200);

  auto full = fill();
  auto took = readyzBecomes(503, full);
  EXPECT_LT(took, 1s) << "503 after the first failed store";
  const auto firstFull = took;
  const std::string problem = "cannot store callbacks: No space left on device";
  EXPECT_NE(get("/readyz").response().body.find(problem), std::string::npos);
  EXPECT_NE(get("/health").response().body.find(problem), std::string::npos);
  EXPECT_NE(get("/metrics").response().body.find("\norvo_cache_store_failing 1\n"),
            std::string::npos);
  // Room again, and a store that succeeds.
  fs::remove(small / "filler1");
  const auto r = data(R"({"device":"ROOM","data":"0201","time":1})");
  const auto stored = std::chrono::steady_clock::now();
  ASSERT_EQ(r.response().code, 201);
  answered.insert("ROOM");
  took = readyzBecomes(200, stored);
  EXPECT_LT(took, 1s) << "200 after a store that succeeds";
  const auto afterStore = took;
  EXPECT_NE(get("/metrics").response().body.find("\norvo_cache_store_failing 0\n"),
            std::string::npos);

  // Full again; room comes back while no callback arrives (none would, to an instance that is
  // not ready): the probe write finds it.
  full = fill();
  EXPECT_LT(readyzBecomes(503, full), 1s);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(get("/readyz").response().code, 503) << "still full";
  fs::remove(small / "filler2");
  const auto freed = std::chrono::steady_clock::now();
  took = readyzBecomes(200, freed);
  EXPECT_LT(took, 1s) << "200 once there is room";
  const auto ms = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::cout << "readyz: 503 " << ms(firstFull) << " ms after the first failed store, 200 "
            << ms(afterStore) << " ms after a store, " << ms(took)
            << " ms after room came back without one\n";

  // Every callback answered 201 has its file.
  std::set<std::string> onDisk;
  for (const std::string& name : cacheFiles()) {
    onDisk.insert((*parseJson(content(name)).value)["device"].get<std::string>());
  }
  for (const std::string& device : answered) EXPECT_EQ(onDisk.count(device), 1u) << device;
  EXPECT_GT(answered.size(), 20u);
}

}  // namespace
}  // namespace orvo::e2e
