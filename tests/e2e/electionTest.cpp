// Two instances of the real binary and a real etcd: exactly one polls and runs the work lists,
// a dead or stopped leader is replaced without an operator, a lost etcd stops the singleton
// steps while callbacks go on, and etcd's own authentication is honoured.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <map>

#include "callbackFixture.h"
#include "support/base64.h"

namespace orvo::e2e {
namespace {

constexpr int kTtlSeconds = 3;
constexpr auto kPeriod = 300ms;  // a "minute" of the timers in these tests

// etcd takes no port 0: a port free right now, for it alone.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A single-member etcd on loopback with a data directory of its own.
class EtcdServer {
 public:
  explicit EtcdServer(const fs::path& dir)
      : dir_(dir), clientPort_(freePort()), peerPort_(freePort()) {}

  std::string url() const { return fmt::format("http://127.0.0.1:{}", clientPort_); }

  bool start() {
    ProcessOptions o;
    const std::string peer = fmt::format("http://127.0.0.1:{}", peerPort_);
    o.argv = {"etcd",
              "--name=test",
              "--data-dir=" + (dir_ / "data").string(),
              "--listen-client-urls=" + url(),
              "--advertise-client-urls=" + url(),
              "--listen-peer-urls=" + peer,
              "--initial-advertise-peer-urls=" + peer,
              "--initial-cluster=test=" + peer};
    o.unset = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"};
    process_ = std::make_unique<Process>(o);
    return eventually(
        [&] {
          const auto r = post("/v3/kv/range", R"({"key":"eA=="})");
          return r && (r.response().code == 200 || r.response().code == 401);
        },
        20s);
  }
  void stop() {
    if (!process_) return;
    process_->signal(SIGTERM);
    process_->wait(10s);
    process_.reset();
  }

  http::Result post(const std::string& path, const std::string& body,
                    const std::string& token = "") const {
    http::Request r;
    r.method = "POST";
    r.url = url() + path;
    r.body = body;
    if (!token.empty()) r.headers = {{"Authorization", token}};
    return http::send(http::Client::PerRequest, r);
  }

  // Users root and orvo (password "orvo-pw", allowed the election key alone), then auth on.
  bool enableAuth() {
    const std::string key = base64Encode("orvo-zade");
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/v3/auth/user/add", R"({"name":"root","password":"root-pw"})"},
             {"/v3/auth/user/grant", R"({"user":"root","role":"root"})"},
             {"/v3/auth/role/add", R"({"name":"elector"})"},
             {"/v3/auth/role/grant",
              R"({"name":"elector","perm":{"permType":"READWRITE","key":")" + key + R"("}})"},
             {"/v3/auth/user/add", R"({"name":"orvo","password":"orvo-pw"})"},
             {"/v3/auth/user/grant", R"({"user":"orvo","role":"elector"})"},
             {"/v3/auth/enable", "{}"}}) {
      const auto r = post(path, body);
      if (!r || r.response().code != 200) {
        ADD_FAILURE() << path << ": " << (r ? r.response().body : r.error());
        return false;
      }
    }
    return true;
  }

 private:
  fs::path dir_;
  std::uint16_t clientPort_;
  std::uint16_t peerPort_;
  std::unique_ptr<Process> process_;
};

// One instance: its own cache directory and its own stand-in platform, so that the test sees
// which instance polls and runs the work lists.
struct Instance {
  std::string name;
  fs::path cache;
  StandIn platform;
  std::unique_ptr<Process> process;
  std::uint16_t port = 0;

  std::size_t polls() const {
    return platform.requestsTo("/orvoservice/iot/device").size() - lookups();
  }
  std::size_t lookups() const {
    std::size_t n = 0;
    for (const auto& r : platform.requestsTo("/orvoservice/iot/device"))
      n += r.query.starts_with("euid=");
    return n;
  }
  std::size_t workLists() const { return platform.requestsTo("/orvoservice/iot/register").size(); }
  bool elected() const {
    return process && process->err().find("Elected to run polling") != std::string::npos;
  }
};

class ElectionTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (::system("command -v etcd >/dev/null 2>&1") != 0) GTEST_SKIP() << "no etcd here";
    etcd = std::make_unique<EtcdServer>(dir / "etcd");
    ASSERT_TRUE(etcd->start()) << "etcd did not start";
    for (const char* name : {"a", "b"}) {
      auto instance = std::make_unique<Instance>();
      instance->name = name;
      instance->cache = dir / name;
      fs::create_directories(instance->cache);
      StandIn& p = instance->platform;
      p.handle("GET", "/orvoservice/iot/device", [](const RecordedRequest& r) {
        if (r.query.starts_with("euid=")) {
          return Answer::json(200, R"({"result":{"list":[{"DeviceId":1,"euid":"1A2B3C"}]}})");
        }
        return Answer::json(200, R"({"result":{"list":[]}})");
      });
      p.answer("GET", "/orvoservice/iot/register", Answer::json(200, R"({"result":[]})"));
      p.answer("GET", "/orvoservice/iot/device/deletepanding",
               Answer::json(200, R"({"result":[]})"));
      p.answer("POST", "/orvoservice/iot/update", Answer::json(200, "{}"));
      instances.push_back(std::move(instance));
    }
  }
  void TearDown() override {
    for (auto& i : instances) i->process.reset();
    if (etcd) etcd->stop();
    ServiceTest::TearDown();
  }

  void start(Instance& i, const std::string& extra = "") {
    const std::string config =
        write(i.name + ".yaml",
              fmt::format("IOTPort: 127.0.0.1:0\nSigfoxRoute: /sigfox\nLookupMethod: algorithm\n"
                          "CallbackCachePath: {}\nOrvoURL: {}\nSigfoxURL: http://127.0.0.1:1\n"
                          "PollFreqMinute: 1\nEtcdEndpoints: {}\nElectionTTL: {}\n{}",
                          i.cache.string(), i.platform.url(), etcd->url(), kTtlSeconds, extra));
    i.process = std::make_unique<Process>(
        options({"-config", config, "-format", "json"},
                {{"ORVO_ZADE_TEST_MINUTE_MS", std::to_string(kPeriod.count())}}));
    i.port = listeningPort(*i.process);
    ASSERT_NE(i.port, 0) << i.process->err();
  }

  // The one instance elected, once one is; nullptr when none is within the timeout.
  Instance* leader(std::chrono::milliseconds timeout = 15s) {
    Instance* found = nullptr;
    eventually(
        [&] {
          for (auto& i : instances) {
            if (i->elected()) found = i.get();
          }
          return found != nullptr;
        },
        timeout);
    return found;
  }
  Instance& other(const Instance& one) {
    return instances[0].get() == &one ? *instances[1] : *instances[0];
  }
  static void clear(Instance& i) { i.platform.clearRequests(); }

  http::Result callback(const Instance& i, int time) const {
    http::Request r;
    r.method = "POST";
    r.url = fmt::format("http://127.0.0.1:{}/sigfox/data", i.port);
    r.body = fmt::format(R"({{"device":"1A2B3C","data":"0201","time":{}}})", time);
    return http::send(http::Client::PerRequest, r);
  }

  // How long until the instance polls, from now.
  std::chrono::milliseconds untilPolling(Instance& i, std::chrono::milliseconds timeout) {
    const auto started = std::chrono::steady_clock::now();
    clear(i);
    if (!eventually([&] { return i.polls() > 0; }, timeout)) return timeout;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started);
  }

  std::unique_ptr<EtcdServer> etcd;
  std::vector<std::unique_ptr<Instance>> instances;
};

TEST_F(ElectionTest, OnlyTheLeaderPollsAndRunsTheWorkListsWhileBothTakeCallbacks) {
  for (auto& i : instances) start(*i);
  Instance* first = leader();
  ASSERT_NE(first, nullptr);
  Instance& second = other(*first);
  clear(*first);
  clear(second);
  std::this_thread::sleep_for(kPeriod * 5);  // several timer periods
  EXPECT_GE(first->polls(), 2u);
  EXPECT_GE(first->workLists(), 2u);
  EXPECT_EQ(second.polls(), 0u);
  EXPECT_EQ(second.workLists(), 0u);
  EXPECT_FALSE(second.elected());

  // Callbacks go to whichever instance the network reaches, and each uploads its own.
  for (auto* i : {first, &second}) {
    EXPECT_EQ(callback(*i, 7).response().code, 201);
    EXPECT_TRUE(i->platform.waitForRequestsTo("/orvoservice/iot/update", 1, 10s)) << i->name;
  }
}

TEST_F(ElectionTest, AKilledLeaderIsReplacedWithinTheTtlAndAStoppedOneAtOnce) {
  for (auto& i : instances) start(*i);
  Instance* first = leader();
  ASSERT_NE(first, nullptr);
  Instance& second = other(*first);

  // kill -9: the lease runs out, then the other takes the key.
  first->process->signal(SIGKILL);
  first->process->wait(5s);
  const auto afterKill = untilPolling(second, 20s);
  EXPECT_LT(afterKill, std::chrono::seconds(kTtlSeconds) + kPeriod + 3s);
  std::cout << "takeover after kill -9: " << afterKill.count() << " ms\n";

  // A clean stop resigns: the killed one, started again, takes over at its next round.
  start(*first);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(first->elected());
  second.process->signal(SIGTERM);
  const auto afterStop = untilPolling(*first, 20s);
  EXPECT_LT(afterStop, std::chrono::seconds(kTtlSeconds) / 3 + kPeriod + 2s);
  std::cout << "takeover after a clean stop: " << afterStop.count() << " ms\n";
  const auto status = second.process->wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_NE(second.process->err().find("Resigned from [orvo-zade]"), std::string::npos);
}

TEST_F(ElectionTest, WithoutEtcdTheLeaderStepsDownWhileCallbacksGoOn) {
  for (auto& i : instances) start(*i);
  Instance* first = leader();
  ASSERT_NE(first, nullptr);
  etcd->stop();
  // Within half the TTL (and the run in progress), nobody polls any more.
  ASSERT_TRUE(first->process->waitForErr("Leadership of [orvo-zade] lost", 10s))
      << first->process->err();
  std::this_thread::sleep_for(kPeriod * 2);
  for (auto& i : instances) clear(*i);
  std::this_thread::sleep_for(kPeriod * 5);
  for (auto& i : instances) {
    EXPECT_EQ(i->polls(), 0u) << i->name;
    EXPECT_EQ(i->workLists(), 0u) << i->name;
    // Callbacks never depend on etcd.
    EXPECT_EQ(callback(*i, 9).response().code, 201) << i->name;
    EXPECT_TRUE(i->platform.waitForRequestsTo("/orvoservice/iot/update", 1, 10s)) << i->name;
  }
  // Each failed round warns.
  EXPECT_TRUE(first->process->waitForErr("Could not campaign for [orvo-zade] in etcd: ", 5s));

  // etcd back: exactly one leads again.
  ASSERT_TRUE(etcd->start());
  ASSERT_TRUE(eventually([&] { return instances[0]->polls() + instances[1]->polls() > 0; }, 20s));
  std::this_thread::sleep_for(kPeriod * 3);
  for (auto& i : instances) clear(*i);
  std::this_thread::sleep_for(kPeriod * 5);
  EXPECT_EQ((instances[0]->polls() > 0) + (instances[1]->polls() > 0), 1);
}

TEST_F(ElectionTest, EtcdsOwnAuthenticationIsHonoured) {
  ASSERT_TRUE(etcd->enableAuth());
  start(*instances[0], "EtcdUsername: orvo\nEtcdPassword: orvo-pw\n");
  start(*instances[1], "EtcdUsername: orvo\nEtcdPassword: wrong-pw\n");
  ASSERT_TRUE(instances[0]->process->waitForErr("Elected to run polling", 15s))
      << instances[0]->process->err();
  ASSERT_TRUE(instances[1]->process->waitForErr("etcd refused the user [orvo]", 15s))
      << instances[1]->process->err();
  EXPECT_EQ(instances[1]->process->err().find("wrong-pw"), std::string::npos);
  EXPECT_EQ(instances[0]->process->err().find("orvo-pw"), std::string::npos);

  // With the right user gone, nobody runs the singleton steps.
  instances[0]->process->signal(SIGTERM);
  instances[0]->process->wait(15s);
  clear(*instances[1]);
  std::this_thread::sleep_for(std::chrono::seconds(kTtlSeconds) + kPeriod * 3);
  EXPECT_EQ(instances[1]->polls(), 0u);
  EXPECT_EQ(instances[1]->workLists(), 0u);
}

TEST_F(ElectionTest, AMemberWithoutQuorumSendsTheInstanceToTheNextEndpoint) {
  // The first endpoint answers, but only 503, as a member cut off from its cluster does.
  StandIn partitioned;
  partitioned.answerOthers(Answer::json(503, R"({"error":"etcdserver: no leader"})"));
  start(*instances[0], "EtcdEndpoints: " + partitioned.url() + "," + etcd->url() + "\n");
  EXPECT_TRUE(instances[0]->process->waitForErr("Elected to run polling", 15s))
      << instances[0]->process->err();
  EXPECT_FALSE(partitioned.requests().empty());
}

TEST_F(ElectionTest, AnInstanceWithTheCallbacksRoleAloneNeverPollsNorProvisions) {
  start(*instances[0], "Roles: [callbacks]\n");
  start(*instances[1], "Roles: callbacks, polling\n");
  std::this_thread::sleep_for(kPeriod * 5);
  EXPECT_EQ(instances[0]->polls(), 0u);
  EXPECT_EQ(instances[0]->workLists(), 0u);
  EXPECT_FALSE(instances[0]->elected());
  EXPECT_EQ(callback(*instances[0], 3).response().code, 201);
  EXPECT_TRUE(instances[0]->platform.waitForRequestsTo("/orvoservice/iot/update", 1, 10s));
}

}  // namespace
}  // namespace orvo::e2e
