// Two instances of the real binary and a real etcd: exactly one polls and runs the work lists,
// a dead or stopped leader is replaced without an operator, a lost etcd stops the singleton
// steps while callbacks go on, and etcd's own authentication is honoured. Each claim is made on
// progress, one instance's against the other's or against the campaign's rounds, never on how
// long something took.
#include <unistd.h>

#include <csignal>
#include <map>
#include <random>

#include "callbackFixture.h"
#include "support/base64.h"

namespace orvo::e2e {
namespace {

constexpr int kTtlSeconds = 3;
constexpr auto kPeriod = 300ms;  // a "minute" of the timers in these tests
// The campaign's rounds come a third of the TTL apart: this many more rounds than that span
// more than a TTL.
constexpr std::size_t kRoundsBeyondTtl = 4;

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string hostName() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

// A single-member etcd on loopback with a data directory of its own.
class EtcdServer {
 public:
  explicit EtcdServer(const fs::path& dir) : dir_(dir) {}

  std::string url() const { return fmt::format("http://127.0.0.1:{}", clientPort_); }

  // etcd takes no port 0. The first start lets etcd bind ports picked at random, and picks new
  // ones as long as it finds one taken, so that no port is probed and let go for someone else
  // to take; later starts keep the ports, which the instances were given.
  bool start() {
    if (clientPort_ != 0) return launch();
    // Below the ephemeral range, where the stand-ins' and the connections' ports come from.
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 32767);
    for (int attempt = 0; attempt < 20; ++attempt) {
      clientPort_ = static_cast<std::uint16_t>(pick(random));
      do {
        peerPort_ = static_cast<std::uint16_t>(pick(random));
      } while (peerPort_ == clientPort_);
      if (launch()) return true;
      if (!portTaken_) return false;
    }
    ADD_FAILURE() << "etcd found every port it was given taken";
    return false;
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

  // The value of the election key as etcd keeps it (base64); empty while nobody holds it, "?"
  // when etcd did not say.
  std::string holder() const {
    const auto r =
        post("/v3/kv/range", fmt::format(R"({{"key":"{}"}})", base64Encode("orvo-zade")));
    if (!r || r.response().code != 200) return "?";
    const JsonParse parsed = parseJson(r.response().body);
    if (!parsed.value) return "?";
    const Json& kvs = parsed.value->value("kvs", Json::array());
    return kvs.empty() ? "" : kvs[0].value("value", "?");
  }

  // Puts the election key with this value, under the lease when one is given; true when etcd
  // took it.
  bool putKey(const std::string& value, const std::string& lease = "") const {
    std::string body =
        fmt::format(R"({{"key":"{}","value":"{}")", base64Encode("orvo-zade"), base64Encode(value));
    if (!lease.empty()) body += fmt::format(R"(,"lease":"{}")", lease);
    body += "}";
    const auto r = post("/v3/kv/put", body);
    return r && r.response().code == 200;
  }
  // A lease of this many seconds; empty when etcd granted none.
  std::string grantLease(int seconds) const {
    const auto r = post("/v3/lease/grant", fmt::format(R"({{"TTL":{}}})", seconds));
    if (!r || r.response().code != 200) return "";
    const JsonParse parsed = parseJson(r.response().body);
    return parsed.value ? parsed.value->value("ID", "") : "";
  }
  bool deleteKey() const {
    const auto r =
        post("/v3/kv/deleterange", fmt::format(R"({{"key":"{}"}})", base64Encode("orvo-zade")));
    return r && r.response().code == 200;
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
  // etcd on the chosen ports, up and answering; false when it ended instead, with portTaken_
  // when that was for a port in use.
  bool launch() {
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
    // Only our etcd says so: a stranger on the port could answer requests, but this is written
    // once etcd holds the port itself.
    if (process_->waitForErr(
            fmt::format("serving insecure client requests on 127.0.0.1:{}", clientPort_), 20s)) {
      portTaken_ = false;
      return eventually(
          [&] {
            const auto r = post("/v3/kv/range", R"({"key":"eA=="})");
            return r && (r.response().code == 200 || r.response().code == 401);
          },
          20s);
    }
    portTaken_ = process_->err().find("address already in use") != std::string::npos;
    if (!portTaken_) ADD_FAILURE() << "etcd did not start: " << process_->err();
    process_.reset();
    return false;
  }

  fs::path dir_;
  std::uint16_t clientPort_ = 0;
  std::uint16_t peerPort_ = 0;
  bool portTaken_ = false;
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
  // What the election key holds while this instance leads.
  std::string keyValue() const {
    return base64Encode(fmt::format("{}:{}", hostName(), process->pid()));
  }
  // Campaign rounds that failed for want of etcd, and that etcd refused the user.
  std::size_t failedRounds() const {
    return occurrences(process->err(), "Could not campaign for [orvo-zade] in etcd: ");
  }
  std::size_t refusedRounds() const {
    return occurrences(process->err(), "etcd refused the user [orvo]");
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

  std::unique_ptr<EtcdServer> etcd;
  std::vector<std::unique_ptr<Instance>> instances;
};

TEST_F(ElectionTest, OnlyTheLeaderPollsAndRunsTheWorkListsWhileBothTakeCallbacks) {
  for (auto& i : instances) start(*i, "MetricsAddress: 127.0.0.1:0\n");
  Instance* first = leader();
  ASSERT_NE(first, nullptr);
  Instance& second = other(*first);
  clear(*first);
  clear(second);
  // While the leader polls and runs the work lists several times, the other does neither.
  ASSERT_TRUE(eventually([&] { return first->polls() >= 3 && first->workLists() >= 3; }, 20s));
  EXPECT_EQ(second.polls(), 0u);
  EXPECT_EQ(second.workLists(), 0u);
  EXPECT_FALSE(second.elected());

  // /metrics and the status page say which one leads: 1 on the leader, 0 on the other.
  for (const auto& [i, leads] : {std::pair{first, true}, std::pair{&second, false}}) {
    const std::uint16_t port = listeningPort(*i->process, "Serving /metrics and /health on [");
    ASSERT_NE(port, 0u) << i->process->err();
    http::Request r;
    r.url = fmt::format("http://127.0.0.1:{}/metrics", port);
    const std::string metrics = http::send(http::Client::PerRequest, r).response().body;
    EXPECT_NE(metrics.find(
                  fmt::format("\norvo_election_leader{{name=\"orvo-zade\"}} {}\n", leads ? 1 : 0)),
              std::string::npos)
        << i->name << metrics;
    r.url = fmt::format("http://127.0.0.1:{}/status.json", port);
    const Json status = *parseJson(http::send(http::Client::PerRequest, r).response().body).value;
    EXPECT_EQ(status["election"]["leading"], leads) << i->name;
    EXPECT_EQ(status["election"]["name"], "orvo-zade") << i->name;
  }

  // Callbacks go to whichever instance the network reaches, and each uploads its own.
  for (auto* i : {first, &second}) {
    EXPECT_EQ(callback(*i, 7).response().code, 201);
    EXPECT_TRUE(i->platform.waitForRequestsTo("/orvoservice/iot/update", 1, 10s)) << i->name;
  }
}

TEST_F(ElectionTest, AKilledLeaderIsReplacedOnceItsLeaseRunsOutAndAStoppedOneAtOnce) {
  for (auto& i : instances) start(*i);
  Instance* first = leader();
  ASSERT_NE(first, nullptr);
  Instance& second = other(*first);
  EXPECT_EQ(etcd->holder(), first->keyValue());

  // kill -9: the key stays with the dead instance's lease until etcd lets the lease run out;
  // only then does the other take the key and poll.
  const std::string killed = first->keyValue();
  clear(second);
  first->process->signal(SIGKILL);
  first->process->wait(5s);
  bool polledBeforeTheKeyWasFree = false;
  ASSERT_TRUE(eventually(
      [&] {
        // Polls first, the key after: a poll seen while the key still names the dead instance
        // came before the key was free.
        const bool polled = second.polls() > 0;
        if (polled && etcd->holder() == killed) polledBeforeTheKeyWasFree = true;
        return polled;
      },
      20s));
  EXPECT_FALSE(polledBeforeTheKeyWasFree);
  EXPECT_EQ(etcd->holder(), second.keyValue());

  // Started again, the killed one waits while the leader polls several times.
  start(*first);
  clear(second);
  ASSERT_TRUE(eventually([&] { return second.polls() >= 3; }, 20s));
  EXPECT_EQ(first->polls(), 0u);
  EXPECT_FALSE(first->elected());

  // A clean stop resigns: the lease is revoked with the key before the process ends, and the
  // other takes over at its next round.
  const std::string stopped = second.keyValue();
  second.process->signal(SIGTERM);
  const auto status = second.process->wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_NE(second.process->err().find("Resigned from [orvo-zade]"), std::string::npos);
  EXPECT_NE(etcd->holder(), stopped);
  EXPECT_TRUE(eventually([&] { return first->polls() > 0; }, 20s));
}

TEST_F(ElectionTest, WithoutEtcdTheLeaderStepsDownWhileCallbacksGoOn) {
  for (auto& i : instances) start(*i);
  Instance* first = leader();
  ASSERT_NE(first, nullptr);
  etcd->stop();
  // Within half the TTL (and the run in progress), nobody polls any more.
  ASSERT_TRUE(first->process->waitForErr("Leadership of [orvo-zade] lost", 10s))
      << first->process->err();
  // Each failed round warns. By the next one the request of a run in progress has arrived or
  // been given up; from then on, while each instance fails two more rounds, nobody polls.
  auto failedRoundsFrom = [&](std::size_t more) {
    std::vector<std::size_t> from;
    for (auto& i : instances) from.push_back(i->failedRounds() + more);
    return eventually([&] {
      for (std::size_t k = 0; k < instances.size(); ++k) {
        if (instances[k]->failedRounds() < from[k]) return false;
      }
      return true;
    });
  };
  ASSERT_TRUE(failedRoundsFrom(1));
  for (auto& i : instances) clear(*i);
  ASSERT_TRUE(failedRoundsFrom(2));
  for (auto& i : instances) {
    EXPECT_EQ(i->polls(), 0u) << i->name;
    EXPECT_EQ(i->workLists(), 0u) << i->name;
    // Callbacks never depend on etcd.
    EXPECT_EQ(callback(*i, 9).response().code, 201) << i->name;
    EXPECT_TRUE(i->platform.waitForRequestsTo("/orvoservice/iot/update", 1, 10s)) << i->name;
  }

  // etcd back: exactly one leads again; while it polls several times, the other does not.
  ASSERT_TRUE(etcd->start());
  Instance* again = nullptr;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& i : instances) {
          if (i->polls() > 0) again = i.get();
        }
        return again != nullptr;
      },
      20s));
  Instance& idle = other(*again);
  clear(*again);
  clear(idle);
  ASSERT_TRUE(eventually([&] { return again->polls() >= 3; }, 20s));
  EXPECT_EQ(idle.polls(), 0u) << idle.name;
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

  // With the right user gone, nobody runs the singleton steps: not while the other is refused
  // for more rounds than a TTL holds, by when the key is free even had the resignation failed.
  instances[0]->process->signal(SIGTERM);
  instances[0]->process->wait(15s);
  Instance& refused = *instances[1];
  clear(refused);
  const std::size_t from = refused.refusedRounds() + kRoundsBeyondTtl;
  ASSERT_TRUE(eventually([&] { return refused.refusedRounds() >= from; }, 20s));
  EXPECT_EQ(refused.polls(), 0u);
  EXPECT_EQ(refused.workLists(), 0u);
}

TEST_F(ElectionTest, AKeyNoLeaseEndsOrALongLeaseHoldsIsNamedInAWarning) {
  // Left by hand, or by a tool of another kind: the key never expires, and nobody is elected.
  ASSERT_TRUE(etcd->putKey("left-behind:42"));
  Instance& i = *instances[0];
  start(i);
  const std::string leaseless =
      "The election key [orvo-zade] is held by [left-behind:42] without a lease: it never "
      "expires, and no instance runs polling or provisioning until it is deleted";
  ASSERT_TRUE(i.process->waitForErr(leaseless, 15s)) << i.process->err();
  EXPECT_FALSE(i.elected());
  EXPECT_EQ(i.polls(), 0u);

  // Under a lease of an hour, more than three TTLs: a different trouble, warned of at once.
  const std::string lease = etcd->grantLease(3600);
  ASSERT_FALSE(lease.empty());
  ASSERT_TRUE(etcd->putKey("long-lease:7", lease));
  ASSERT_TRUE(i.process->waitForErr(
      "The election key [orvo-zade] is held by [long-lease:7] under a lease of [3600 s], more "
      "than 3 times ElectionTTL",
      15s))
      << i.process->err();
  EXPECT_EQ(occurrences(i.process->err(), leaseless), 1u) << "once a minute at the most";

  // The key gone, the instance is elected at its next round.
  ASSERT_TRUE(etcd->deleteKey());
  EXPECT_TRUE(i.process->waitForErr("Elected to run polling", 15s)) << i.process->err();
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
  // While the polling instance polls several times, the other does nothing of the kind.
  ASSERT_TRUE(eventually([&] { return instances[1]->polls() >= 3; }, 20s));
  EXPECT_EQ(instances[0]->polls(), 0u);
  EXPECT_EQ(instances[0]->workLists(), 0u);
  EXPECT_FALSE(instances[0]->elected());
  EXPECT_EQ(callback(*instances[0], 3).response().code, 201);
  EXPECT_TRUE(instances[0]->platform.waitForRequestsTo("/orvoservice/iot/update", 1, 10s));
}

}  // namespace
}  // namespace orvo::e2e
