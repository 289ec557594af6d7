#include "service/daemon.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/configuration.h"
#include "core/heartbeat.h"
#include "core/logger.h"
#include "core/stopping.h"
#include "decoding/conversion.h"
#include "provisioning/delete.h"
#include "provisioning/register.h"
#include "service/election.h"
#include "service/mainLoop.h"
#include "service/operations.h"
#include "sigfox/cacheMonitor.h"
#include "sigfox/callbackCache.h"
#include "sigfox/callbackServer.h"
#include "sigfox/disengage.h"
#include "sigfox/polling.h"
#include "support/file.h"
#include "support/http.h"

namespace orvo {
namespace {

const Log sigfoxLog("sigfox");

// After a stop signal, requests still running past this are given up and the callback server
// stops waiting for answers: the whole stop takes a few seconds at the most.
constexpr std::chrono::seconds kStopGrace{5};
// Descriptors kept from the callback server's connections for the cache writer, the outgoing
// requests, the logs and the files of the replay.
constexpr rlim_t kDescriptorReserve = 128;

// How long a minute of the two timers lasts. End-to-end tests shorten it through
// ORVO_ZADE_TEST_MINUTE_MS, so that they need not wait minutes for a poll; nothing else sets it.
std::chrono::milliseconds timerMinute() {
  const char* text = std::getenv("ORVO_ZADE_TEST_MINUTE_MS");
  std::int64_t ms = 0;
  if (text != nullptr) {
    const std::string_view v(text);
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
    if (ec != std::errc() || end != v.data() + v.size() || ms < 1 || ms > 60'000) ms = 0;
  }
  return std::chrono::milliseconds(ms > 0 ? ms : 60'000);
}

// End-to-end tests that face hostile peers shorten the overall limit of a request (and the
// stall limit to a second) through ORVO_ZADE_TEST_REQUEST_LIMIT_MS; nothing else sets it.
void applyTestRequestLimit() {
  const char* text = std::getenv("ORVO_ZADE_TEST_REQUEST_LIMIT_MS");
  if (text == nullptr) return;
  std::int64_t ms = 0;
  const std::string_view v(text);
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  if (ec != std::errc() || end != v.data() + v.size() || ms < 1) return;
  http::Limits limits = http::limits();
  limits.total = std::chrono::milliseconds(ms);
  limits.stall = std::chrono::seconds(1);
  http::setLimits(limits);
}

// The soft descriptor limit raised to the hard one; the limit in force.
rlim_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    // The kernel refuses more than its own ceiling; a million is far beyond any need here.
    raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1 << 20);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

// The configured cap, or one that leaves the reserve to everything else.
std::size_t connectionCap(rlim_t descriptors) {
  if (ConfigFile.MaxConnections > 0) return static_cast<std::size_t>(ConfigFile.MaxConnections);
  if (descriptors > 2 * kDescriptorReserve) return descriptors - kDescriptorReserve;
  return std::max<rlim_t>(descriptors / 2, 1);
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Waits for SIGTERM or SIGINT on a thread of its own; every other thread has them blocked.
void startStopWatcher() {
  std::thread([] {
    const sigset_t set = stopSignals();
    int signal = 0;
    if (sigwait(&set, &signal) != 0) return;
    Log().info("Stopping on signal [{}]", signal == SIGTERM ? "SIGTERM" : "SIGINT");
    http::giveUpRequestsFrom(std::chrono::steady_clock::now() + kStopGrace);
    requestStop();
    channelSigfoxCallback.post();  // the monitor ends its wait
  }).detach();
}

// The callback server with its cache monitor, the callbacks role.
struct Callbacks {
  std::unique_ptr<http::Server> server;
  std::thread monitor;
};

std::variant<Callbacks, int> startCallbacks(rlim_t descriptors, bool disengages) {
  if (const std::size_t removed = removeUnfinishedCallbacks(ConfigFile.CallbackCachePath)) {
    sigfoxLog.info("Removed [{}] unfinished callback file(s) left by an earlier run", removed);
  }
  if (ConfigFile.CallbackToken.empty()) {
    sigfoxLog.warn(
        "Sigfox callbacks are accepted without authentication; set CallbackToken to require a "
        "bearer token");
  }
  if (!disengages) {
    sigfoxLog.info("Event callbacks are answered without a disengage: the polling role is off");
  }
  sigfoxLog.debug("Started listening for Sigfox data");
  auto started = startCallbackServer(
      {.listenAddress = ConfigFile.IOTPort,
       .eventRoute = ConfigFile.SigfoxRoute,
       .dataRoute = ConfigFile.SigfoxDataRoute,
       .cacheDirectory = ConfigFile.CallbackCachePath,
       .token = ConfigFile.CallbackToken,
       .disengage =
           disengages ? std::function<void(const std::string&)>(disengageV2SeqNumber) : nullptr,
       .maxConnections = connectionCap(descriptors)});
  if (auto* error = std::get_if<std::string>(&started)) {
    sigfoxLog.error("Could not start Sigfox callback. [{}]", *error);
    (void)writeAll(STDERR_FILENO, "Sigfox callback is required.\n");
    return 2;
  }
  Callbacks callbacks;
  callbacks.server = std::move(std::get<0>(started));
  sigfoxLog.info("Listening for Sigfox callbacks on [{}]", callbacks.server->address());
  callbacks.monitor = std::thread(MonitorCallbackCache);
  return callbacks;
}

// The poll and the work lists of this instance's roles, each run only while the singleton
// steps are allowed here (always without an election); for ever without either role.
void runSingletonSteps(const Roles& roles) {
  if (!roles.singletonSteps()) {
    while (!stopRequested()) {
      heartbeat(Loop::Main);
      systemClock().sleepFor(std::chrono::minutes(1));
    }
    return;
  }
  MainLoopRuns runs;
  if (roles.polling) {
    runs.poll = [] {
      if (singletonStepsAllowed()) getOrvoSigfoxDevices();
    };
  }
  if (roles.provisioning) {
    runs.registerDevices = [] {
      if (singletonStepsAllowed()) getDeviceRegisterList();
    };
    runs.deleteDevices = [] {
      if (singletonStepsAllowed()) getDeviceDeleteList();
    };
  }
  // A step that is no longer this instance's ends its request in flight at once, not only
  // before its next device: no two instances poll or provision at the same time.
  http::giveUpThisThreadsRequestsWhen([] { return !singletonStepsAllowed(); });
  const auto minute = timerMinute();
  runMainLoop(
      runs, minute * ConfigFile.PollFreqMinute, serviceClock(), [] { return !stopRequested(); },
      std::mt19937(std::random_device{}()), minute);
  http::giveUpThisThreadsRequestsWhen(nullptr);
}

}  // namespace

int runDaemon(const Roles& roles, const std::vector<std::string>& etcdEndpoints) {
  if (InitConversion(ConfigFile.LookupTableFile, conversionMethodFor(ConfigFile.LookupMethod))) {
    Log().error("Could not load lookup table file [{}]", ConfigFile.LookupTableFile);
    // A failure, for a supervisor to see and restart on; the records stay as they were.
    return 1;
  }

  // Before any thread exists, so that every thread inherits the mask.
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A reader gone from a pipe is no reason to end: records are dropped instead.
  ::signal(SIGPIPE, SIG_IGN);
  const rlim_t descriptors = raiseDescriptorLimit();
  applyTestRequestLimit();

  Callbacks callbacks;
  if (roles.callbacks) {
    auto started = startCallbacks(descriptors, roles.polling);
    if (const int* status = std::get_if<int>(&started)) return *status;
    callbacks = std::move(std::get<Callbacks>(started));
  }
  std::unique_ptr<http::Server> operations;
  if (!ConfigFile.MetricsAddress.empty()) {
    auto serving = startOperationsServer(ConfigFile.MetricsAddress);
    if (auto* error = std::get_if<std::string>(&serving)) {
      Log().error("Could not serve metrics and health. [{}]", *error);
      (void)writeAll(STDERR_FILENO, "The metrics address cannot be served.\n");
      requestStop();
      channelSigfoxCallback.post();
      if (callbacks.server) callbacks.server->stop();
      if (callbacks.monitor.joinable()) callbacks.monitor.join();
      return 2;
    }
    operations = std::move(std::get<0>(serving));
    Log().info("Serving /metrics and /health on [{}]", operations->address());
  }
  std::unique_ptr<Election> election;
  if (roles.singletonSteps() && !etcdEndpoints.empty()) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    election = std::make_unique<Election>(
        ElectionSettings{.endpoints = etcdEndpoints,
                         .name = ConfigFile.ElectionName,
                         .ttl = std::chrono::seconds(ConfigFile.ElectionTTL),
                         .user = ConfigFile.EtcdUsername,
                         .password = ConfigFile.EtcdPassword,
                         .value = fmt::format("{}:{}", host, ::getpid())});
  }
  startStopWatcher();
  notifyReady();
  startWatchdog(roles.callbacks);

  runSingletonSteps(roles);

  // Stopping: the election given up first, so that another instance takes over at once; the
  // callbacks received are answered; the replay finishes the file in hand.
  notifyStopping();
  if (election) election->resign();
  if (callbacks.server) callbacks.server->stop();
  if (callbacks.monitor.joinable()) callbacks.monitor.join();
  if (operations) operations->stop();
  Log().info("Stopped");
  return 0;
}

}  // namespace orvo
