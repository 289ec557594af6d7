// What operators live with, against the real binary: the configuration check, the exit status
// of a missing lookup table, the systemd notifications, /metrics and the probes, the signals
// sent out of habit, and the secrets that peers echo.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <csignal>

#include "callbackFixture.h"

namespace orvo::e2e {
namespace {

// Asks the service on the loopback address. A request that gets no answer comes back as a result
// whose ok() is false, so each test checks ok() on its first request before it trusts the
// response.
http::Result get(std::uint16_t port, const std::string& path) {
  http::Request r;
  r.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  return http::send(http::Client::PerRequest, r);
}

// The value of one sample line of the exposition, or -1 when it is not there.
double sample(const std::string& text, const std::string& series) {
  for (const std::string& line : lines(text)) {
    // The space after the name keeps one series from matching another that merely starts the same.
    // The labels must be written as the service prints them. For "orvo_cache_files_waiting 0" the
    // text after the name and space is "0", which gives 0.
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  // A series that is present with the value 0 gives 0, so -1 tells "not printed" from "printed as
  // zero". This works for series that never go below zero.
  return -1;
}

// Adds nothing to CallbackTest; it only gives these tests a suite name of their own.
class OperationsTest : public CallbackTest {};

TEST_F(OperationsTest, CheckPrintsTheEffectiveConfigurationWithoutASecret) {
  // Each secret has a different value, so a failed search below names the one that leaked. The
  // cache path does not exist, and the check must still end with status 0.
  const std::string config = write("check.yaml",
                                   "OrvoURL: https://orvo.example\nOrvoPassword: pw-orvo-1\n"
                                   "SigfoxPassword: pw-sigfox-2\nFastnetAPIKey: key-3\n"
                                   "ComsolThingParkSecret: secret-4\nCallbackToken: token-5\n"
                                   "IOTPort: :8080\nSigfoxRoute: /sigfox\n"
                                   "CallbackCachePath: /nowhere/on/this/machine\n");
  // PollFreqMinute is left out of the file, so the 5 expected below can only come from the
  // environment. It must come back as a JSON number, not as the text "5".
  const auto r = run({"-check", "-config", config}, {{"PollFreqMinute", "5"}});
  ASSERT_EQ(r.status.code, 0) << r.err;
  const JsonParse parsed = parseJson(r.out);
  ASSERT_TRUE(parsed.value) << r.out;
  const Json& effective = *parsed.value;
  EXPECT_EQ(effective["OrvoURL"], "https://orvo.example");
  EXPECT_EQ(effective["PollFreqMinute"], 5);                // from the environment
  EXPECT_EQ(effective["SigfoxDataRoute"], "/sigfox/data");  // a default
  EXPECT_EQ(effective["ReplayConcurrency"], 256);
  for (const char* key : {"OrvoPassword", "SigfoxPassword", "FastnetAPIKey",
                          "ComsolThingParkSecret", "CallbackToken"}) {
    EXPECT_EQ(effective[key], "<withheld>") << key;
  }
  // The loop above looks only at the secrets' own keys. This one searches the raw text of both
  // streams, so a value repeated under another key or in an error message is found too.
  for (const char* secret : {"pw-orvo-1", "pw-sigfox-2", "key-3", "secret-4", "token-5"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
  }

  // A refused configuration leaves standard output empty and puts the reason on standard error, so
  // a script that reads the output never takes half a configuration for a whole one.
  const auto bad = run({"-check", "-config", write("bad.yaml", "PollFreqMinute: -1\n")});
  EXPECT_EQ(bad.status.code, 2);
  EXPECT_NE(bad.err.find("PollFreqMinute must be"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.out, "");
}

TEST_F(OperationsTest, TheKubernetesExampleConfigurationPassesTheCheck) {
  // Reads the deployment file from the source tree, so a change there to the roles or the etcd
  // endpoints has to be repeated in the expectations below. Both passwords get the same value,
  // which lets one search at the end cover the two.
  const auto r =
      run({"-check", "-config", std::string(ORVO_SOURCE_DIR) + "/deploy/kubernetes/config.yaml"},
          {{"EtcdPassword", "from-the-secret"}, {"OrvoPassword", "from-the-secret"}});
  ASSERT_EQ(r.status.code, 0) << r.err;
  const Json effective = *parseJson(r.out).value;
  EXPECT_EQ(effective["Roles"], "callbacks,polling,provisioning");
  EXPECT_EQ(effective["EtcdEndpoints"],
            "http://etcd-0.etcd:2379,http://etcd-1.etcd:2379,http://etcd-2.etcd:2379");
  EXPECT_EQ(effective["EtcdPassword"], "<withheld>");
  EXPECT_EQ(r.out.find("from-the-secret"), std::string::npos);
}

TEST_F(OperationsTest, UnknownRolesAndBadEtcdSettingsEndWithStatusTwo) {
  struct Case {
    std::string config;
    std::string error;
  };
  // One bad entry is enough: "callbacks" is valid, yet "poling" beside it fails the start. The
  // second case is only a comma and blanks, which leaves no name once split. The third lacks the
  // scheme in front of the host.
  for (const Case& c : {Case{"Roles: [callbacks, poling]\n", "Unknown role [poling] in Roles"},
                        Case{"Roles: \" , \"\n", "Roles names no role"},
                        Case{"EtcdEndpoints: etcd:2379\n", "[etcd:2379] is no http or https"},
                        Case{"ElectionTTL: 1\n", "ElectionTTL must be"}}) {
    // There is no -check here: an ordinary start must refuse these settings as well.
    const auto r = run({"-config", write("config.yaml", configText(c.config))});
    EXPECT_EQ(r.status.code, 2) << c.config;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

TEST_F(OperationsTest, AnUnloadableLookupTableEndsWithStatusOne) {
  // The settings themselves are well formed and only the file they name is missing, which is why
  // status 1 is expected here and not the 2 of a bad configuration.
  const auto r = run({"-config",
                      write("config.yaml", configText("LookupMethod: table\n"
                                                      "LookupTableFile: /missing.csv\n")),
                      "-format", "json"});
  EXPECT_EQ(r.status.code, 1) << r.status.describe();
  EXPECT_NE(r.err.find("Could not load lookup table file [/missing.csv]"), std::string::npos);
}

TEST_F(OperationsTest, SystemdHearsReadyWatchdogAndStopping) {
  // A socket of our own stands in for the service manager.
  const std::string path = (dir / "notify").string();
  // A datagram socket keeps message boundaries, so each recv below yields exactly one
  // notification. It has to be bound before the service starts, or READY=1 would have nowhere to
  // go.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Limits each recv to 5 s. When nothing arrives in that time recv returns -1, and hear gives up
  // instead of hanging the test.
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  // WATCHDOG_USEC is in microseconds, so 400000 asks for a sign of life within every 400 ms, far
  // inside the 5 s that a recv waits.
  auto service = startService("", {{"NOTIFY_SOCKET", path}, {"WATCHDOG_USEC", "400000"}});
  std::vector<std::string> heard;
  auto hear = [&](const std::string& wanted) {
    // Skips other notifications until the wanted one comes. The count is needed beside the
    // timeout: watchdog messages keep arriving, so recv might never time out while the wanted
    // message never comes.
    for (int i = 0; i < 50; ++i) {
      char buffer[256];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      heard.emplace_back(buffer, static_cast<std::size_t>(n));
      // Compares the whole datagram, so a message that carried further lines after the wanted one
      // would not match.
      if (heard.back() == wanted) return true;
    }
    return false;
  };
  EXPECT_TRUE(hear("READY=1"));
  // The callback server listens by then.
  EXPECT_EQ(call("GET", "/sigfox/ping", "").response().code, 201);
  EXPECT_TRUE(hear("WATCHDOG=1"));
  // The first message has been taken off the socket, so this needs a second one: the watchdog is
  // fed repeatedly, not just once at the start.
  EXPECT_TRUE(hear("WATCHDOG=1"));
  service->signal(SIGTERM);
  // Watchdog messages sent before the signal may still be queued ahead of this one; hear reads
  // past them.
  EXPECT_TRUE(hear("STOPPING=1"));
  const auto status = service->wait(15s);
  ::close(fd);
  // The socket is closed before this line because a failed ASSERT returns from the test at once.
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST_F(OperationsTest, MetricsPassPromtoolAndCountWhatHappens) {
  // Set before the service starts, so that the first replayed callback already finds its device.
  platform.answer("GET", kLookupPath, Answer::json(200, knownDevice()));
  auto service = startService("MetricsAddress: 127.0.0.1:0\n");
  // Port 0 lets the kernel choose a free port, and the service's own record tells which one it
  // got. A result of 0 means that no such record was found.
  const std::uint16_t metricsPort = listeningPort(*service, "Serving /metrics and /health on [");
  ASSERT_NE(metricsPort, 0) << service->err();

  const std::string stored = R"(orvo_callbacks_total{code="201",route="data"})";
  const auto before = get(metricsPort, "/metrics");
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before.response().code, 200);
  // The series is missing altogether until the first callback is stored, hence -1 and not 0.
  EXPECT_EQ(sample(before.response().body, stored), -1);  // nothing counted yet
  ASSERT_EQ(data(R"({"device":"1A2B3C","data":"0201","time":1})").response().code, 201);
  ASSERT_EQ(data(R"({"device":"1A2B3C","data":"0201","time":2})").response().code, 201);
  const std::string delivered = R"(orvo_replay_files_total{outcome="delivered"})";
  // Declared outside the lambda so that the last scrape outlives the wait: the checks below and
  // promtool all look at that same text.
  std::string text;
  // A file is counted delivered when the platform takes it, and stops waiting once the file
  // thread has removed it, shortly after.
  ASSERT_TRUE(eventually(
      [&] {
        text = get(metricsPort, "/metrics").response().body;
        return sample(text, delivered) == 2 && sample(text, "orvo_cache_files_waiting") == 0;
      },
      10s))
      << text;
  EXPECT_EQ(sample(text, stored), 2);
  // A lower bound, since two deliveries need at least two accepted updates but more may have been
  // sent. The batch count below is loose for a like reason: two callbacks can be written as one
  // batch or as two.
  EXPECT_GE(sample(text, R"(orvo_requests_total{endpoint="update",outcome="2xx",peer="orvo"})"), 2);
  EXPECT_EQ(sample(text, R"(orvo_build_info{version="1.1.4"})"), 1);
  EXPECT_GE(sample(text, "orvo_cache_batch_size_count"), 1);

  // The format, as Prometheus itself checks it.
  const std::string file = write("metrics.txt", text);
  ProcessOptions promtool;
  // The shell is there for the redirection, as promtool reads the metrics from standard input.
  promtool.argv = {"sh", "-c", "promtool check metrics < " + file};
  const ProcessResult checked = runProcess(promtool, 20s);
  EXPECT_EQ(checked.status.code, 0) << checked.out << checked.err;
}

TEST_F(OperationsTest, HealthFollowsTheCacheDirectory) {
  auto service = startService("MetricsAddress: 127.0.0.1:0\n");
  const std::uint16_t metricsPort = listeningPort(*service, "Serving /metrics and /health on [");
  ASSERT_NE(metricsPort, 0) << service->err();
  // Asked first while all is well, so that the 503 below can be put down to the missing directory.
  const auto healthy = get(metricsPort, "/health");
  ASSERT_TRUE(healthy.ok());
  EXPECT_EQ(healthy.response().code, 200);
  EXPECT_EQ(healthy.response().body, R"({"status":"ok"})");

  // The directory gone, as when a volume is lost: nothing could be stored.
  fs::rename(cachePath(), dir / "away");
  const auto sick = get(metricsPort, "/health");
  EXPECT_EQ(sick.response().code, 503);
  const JsonParse body = parseJson(sick.response().body);
  ASSERT_TRUE(body.value);
  EXPECT_EQ((*body.value)["status"], "unhealthy");
  EXPECT_NE((*body.value)["problems"][0].get<std::string>().find("is not writable"),
            std::string::npos);

  fs::rename(dir / "away", cachePath());
  // The same process must recover without a restart, and on the very next request, so a verdict
  // kept from the earlier 503 would fail here.
  EXPECT_EQ(get(metricsPort, "/health").response().code, 200);
  EXPECT_EQ(get(metricsPort, "/elsewhere").response().code, 404);
}

// The path of a probe of the Kubernetes example ("readinessProbe", "livenessProbe").
std::string kubernetesProbePath(const std::string& probe) {
  // Looks only at the first container of the pod. A key missing from the manifest makes the
  // conversion to a string throw, which fails the calling test.
  const YAML::Node set =
      YAML::LoadFile(std::string(ORVO_SOURCE_DIR) + "/deploy/kubernetes/statefulset.yaml");
  return set["spec"]["template"]["spec"]["containers"][0][probe]["httpGet"]["path"]
      .as<std::string>();
}

TEST_F(OperationsTest, LivezAndReadyzStayUpWhileThePlatformRefusesEveryRequest) {
  // The example deployment asks these two, never /health.
  EXPECT_EQ(kubernetesProbePath("readinessProbe"), "/readyz");
  EXPECT_EQ(kubernetesProbePath("livenessProbe"), "/livez");
  // Stopped before the service starts, so no request of the service ever reaches a working
  // platform.
  platform.stop();
  auto service = startService("MetricsAddress: 127.0.0.1:0\n");
  const std::uint16_t metricsPort = listeningPort(*service, "Serving /metrics and /health on [");
  ASSERT_NE(metricsPort, 0) << service->err();
  // A stored callback sends the replay to the platform, which refuses it.
  ASSERT_EQ(data(R"({"device":"1A2B3C","data":"0201","time":1})").response().code, 201);
  // Waits until the refusal has really been met. Without this the probes could answer 200 merely
  // because the replay had not tried yet.
  ASSERT_TRUE(service->waitForErr("Replay of device [1A2B3C] paused for [", 10s)) << service->err();
  for (const char* path : {"/livez", "/readyz"}) {
    const auto answer = get(metricsPort, path);
    ASSERT_TRUE(answer.ok()) << path;
    EXPECT_EQ(answer.response().code, 200) << path;
    EXPECT_EQ(answer.response().body, R"({"status":"ok"})") << path;
  }
  // Callbacks are still taken: the cache is there for this.
  EXPECT_EQ(data(R"({"device":"1A2B3C","data":"0201","time":2})").response().code, 201);

  // A cache directory that takes no file makes the instance unready, yet alive.
  fs::rename(cachePath(), dir / "away");
  // The two probes must differ here: unready takes the instance out of traffic, while a failed
  // liveness probe would have Kubernetes restart the container, which brings no directory back.
  EXPECT_EQ(get(metricsPort, "/readyz").response().code, 503);
  EXPECT_EQ(get(metricsPort, "/livez").response().code, 200);
  fs::rename(dir / "away", cachePath());
  EXPECT_EQ(get(metricsPort, "/readyz").response().code, 200);
}

TEST_F(OperationsTest, SignalsSentOutOfHabitAreRecordedAndChangeNothing) {
  auto service = startService();
  // The default action of each of these signals ends the process, so the service survives them
  // only by handling or ignoring them itself.
  for (const auto& [signal, record] : {std::pair{SIGHUP, "Ignoring signal [SIGHUP]"},
                                       std::pair{SIGUSR1, "Ignoring signal [SIGUSR1]"},
                                       std::pair{SIGUSR2, "Ignoring signal [SIGUSR2]"}}) {
    // Waiting for each record before the next signal ties every record to its own signal.
    service->signal(signal);
    ASSERT_TRUE(service->waitForErr(record, 5s)) << service->err();
  }
  EXPECT_TRUE(service->running());
  EXPECT_EQ(call("GET", "/sigfox/ping", "").response().code, 201);
  EXPECT_EQ(data(R"({"device":"1A2B3C","data":"0201","time":1})").response().code, 201);

  // The stop signals still stop it, cleanly.
  service->signal(SIGTERM);
  const auto status = service->wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << status->describe();
  // Read after the process has ended, when its last records have been written.
  EXPECT_NE(service->err().find("Stopping on signal [SIGTERM]"), std::string::npos);
  EXPECT_NE(service->err().find("\"message\":\"Stopped\""), std::string::npos);
}

TEST_F(OperationsTest, NoCoreDumpHoldsTheSecretsUnlessTheLevelIsDebug) {
  // The kernel hands /proc/<pid>/mem to root once a process may not be dumped (nor its memory
  // read by another process of its user), and leaves it to the process's user otherwise: the
  // service runs as nobody to tell the two apart.
  if (::geteuid() != 0) GTEST_SKIP() << "running the service as another user needs root";
  // Must stay equal to the ids passed to setpriv below, as it is the owner expected in the debug
  // case.
  constexpr uid_t kNobody = 65534;
  // The service no longer runs as root, so others need to enter this directory and read the
  // configuration in it. The cache directory is opened fully because the service writes there.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(cachePath(), fs::perms::all);
  const std::string config = write("config.yaml", configText());
  for (const auto& [level, owner] : {std::pair{"info", uid_t{0}}, std::pair{"debug", kNobody}}) {
    ProcessOptions o = options({"-config", config, "-level", level, "-format", "json"});
    // Put in front of the service's own command. setpriv changes the ids and then executes that
    // command in the same process, so pid() is the service itself.
    o.argv.insert(o.argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    Process service(o);
    // A listening service has its startup behind it; a look at /proc any earlier could see the
    // owner before the level has taken effect.
    ASSERT_NE(listeningPort(service), 0) << service.err();
    struct stat process {};
    ASSERT_EQ(::stat(fmt::format("/proc/{}/mem", service.pid()).c_str(), &process), 0);
    // At level info the memory file belongs to root (0), at debug to the user the service runs as
    // (65534).
    EXPECT_EQ(process.st_uid, owner) << level;
  }
}

TEST_F(OperationsTest, APacOrAPasswordThatSigfoxEchoesReachesNoRecord) {
  const std::string pac = "0A1B2C3D4E5F6A7B";
  // Hands the service one device to register, with the PAC that must not show up later. The
  // doubled braces are how fmt writes a literal brace.
  platform.answer(
      "GET", "/orvoservice/iot/register",
      Answer::json(200, fmt::format(R"({{"result":[{{"DeviceId":31,"DeviceCommunication":3,)"
                                    R"("DeviceType":5,"euid":"1A2B3C","pac":"{}"}}]}})",
                                    pac)));
  platform.answer("GET", "/orvoservice/iot/device/deletepanding",
                  Answer::json(200, R"({"result":[]})"));
  // Sigfox names what it did not like in its own words, in upper and lower case.
  sigfox.answer(
      "POST", "/devices/",
      Answer::json(400, fmt::format(R"({{"message":"PAC {} does not match 1A2B3C",)"
                                    R"("errors":[{{"type":"body","field":"pac","message":)"
                                    R"("{} is not valid; login s:sigfox-secret"}}]}})",
                                    pac, "0a4ae15e6f029f45")));
  auto service =
      startService("Roles: callbacks, provisioning\n", {{"ORVO_ZADE_TEST_MINUTE_MS", "200"}});
  ASSERT_TRUE(service->waitForErr("Sub-error [", 10s)) << service->err();
  ASSERT_FALSE(sigfox.requestsTo("/devices/").empty());
  // Shows that the secret really was in play; if it had never been sent, its absence from the
  // records would prove nothing.
  ASSERT_NE(sigfox.requestsTo("/devices/")[0].body.find(pac), std::string::npos)
      << "the PAC went to Sigfox";
  service->signal(SIGTERM);
  service->wait(15s);
  const std::string err = service->err();
  // Only the secret is replaced: the device id 1A2B3C and the words around it stay readable for
  // the operator.
  EXPECT_NE(err.find("Error message [PAC <withheld> does not match 1A2B3C]"), std::string::npos)
      << err;
  EXPECT_NE(err.find("Sub-error [Error of [body] on [pac]. [<withheld> is not valid; login "
                     "s:<withheld>]]"),
            std::string::npos)
      << err;
  // The search is case-sensitive, so the lower-case PAC needs an entry of its own.
  for (const std::string& secret :
       {pac, std::string("0a4ae15e6f029f45"), std::string("sigfox-secret")}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
    EXPECT_EQ(service->out().find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace orvo::e2e
