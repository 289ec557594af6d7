#include "service/daemon.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cache/cacheLock.h"
#include "cache/callbackCache.h"
#include "cache/retryWindow.h"
#include "cache/storeHealth.h"
#include "core/configuration.h"
#include "core/heartbeat.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "core/systemClock.h"
#include "decoding/conversion.h"
#include "decoding/decodingSettings.h"
#include "delivery/deliveryRoad.h"
#include "delivery/platformGate.h"
#include "peers/peers.h"
#include "provisioning/provisioner.h"
#include "service/certificates.h"
#include "service/election.h"
#include "service/mainLoop.h"
#include "service/operations.h"
#include "service/platformHealth.h"
#include "service/serviceClock.h"
#include "service/stopping.h"
#include "sigfox/callbackServer.h"
#include "sigfox/polling.h"
#include "support/file.h"
#include "support/http.h"

namespace orvo {
namespace {

const Log sigfoxLog("sigfox");

// After a stop signal, requests still running past this are given up and the callback server
// stops waiting for answers: the whole stop takes a few seconds at the most.
constexpr std::chrono::seconds kStopGrace{5};
// A look at the TLS files, or their reload, that takes longer is given up (a hung network file
// system): the pairs in use stay.
constexpr std::chrono::seconds kTlsFileLimit{10};
// Descriptors kept from the callback server's connections for the cache writer, the logs, the
// files of the replay and the blocking clients; the delivery engine's requests in flight and its
// idle connections (as many as its ceiling each) come on top.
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

// The configured cap, or one that leaves the reserve to everything else: the fixed part, and the
// engine's requests in flight and idle connections, up to `deliveryCeiling` each.
std::size_t connectionCap(std::int64_t configured, rlim_t descriptors, rlim_t deliveryCeiling) {
  if (configured > 0) return static_cast<std::size_t>(configured);
  const rlim_t reserve = kDescriptorReserve + 2 * deliveryCeiling;
  if (descriptors > 2 * reserve) return descriptors - reserve;
  return std::max<rlim_t>(descriptors / 2, 1);
}

// The signals the stop watcher takes: the stop signals, and those that operators and logrotate
// scripts send out of habit, which would otherwise end the process on the spot (status 129 for
// SIGHUP) without a record or a clean stop.
sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, signal);
  return set;
}

// Waits for the watched signals on a thread of its own; every other thread has them blocked.
// SIGTERM or SIGINT stops the service; SIGHUP loads the TLS pairs again (`reloadTls`, empty
// without TLS); the others are recorded and change nothing.
void startSignalWatcher(std::function<void()> reloadTls) {
  std::thread([reloadTls = std::move(reloadTls)] {
    const sigset_t set = watchedSignals();
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) return;
      switch (signal) {
        case SIGTERM:
        case SIGINT:
          if (stopRequested()) {
            Log().info("Already stopping; signal [SIG{}] changes nothing", sigabbrev_np(signal));
            break;
          }
          Log().info("Stopping on signal [SIG{}]", sigabbrev_np(signal));
          http::giveUpRequestsFrom(std::chrono::steady_clock::now() + kStopGrace);
          requestStop();
          break;
        case SIGHUP:
          if (reloadTls) {
            Log().info(
                "Loading the TLS pairs again on signal [SIGHUP]; the rest of the configuration "
                "is read at start only");
            reloadTls();
            break;
          }
          // The configuration is read once at start.
          Log().warn(
              "Ignoring signal [SIGHUP]: the service reloads nothing; restart it to apply a "
              "new configuration");
          break;
        default:
          Log().warn("Ignoring signal [SIG{}]", sigabbrev_np(signal));
          break;
      }
    }
  }).detach();
}

// A core dump would hold the configuration's passwords and tokens in clear: none is written,
// and no other process of the same user may read this one's memory, unless the operator asked
// for the debug level to look into a fault.
void protectMemoryFromDumps() {
  if (debugEnabled()) {
    Log().debug("Core dumps stay allowed at the debug level; they hold the secrets in clear");
    return;
  }
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    Log().warn("Could not forbid core dumps. [{}]", std::strerror(errno));
  }
}

// The callbacks role and what it owns: the cache files' counter, the delivery road and the
// server that hands it each stored callback.
class Callbacks {
 public:
  Callbacks(const Configuration& c, PlatformGate& gate, const DecodingSettings& decoding)
      : road_(c.CallbackCachePath, systemFileSystem(), gate, decoding),
        storeHealth_(c.CallbackCachePath, systemFileSystem(), serviceClock()) {}
  ~Callbacks() { stop(); }

  // The status that ends start-up when the server cannot listen.
  std::optional<int> start(const Configuration& c, rlim_t descriptors, SigfoxApi* disengages,
                           const TransportSecurity& transport) {
    // Before anything in the directory is touched: a second instance there would remove the
    // first one's writes in progress and upload every callback twice.
    auto lock = CacheLock::take(systemFileSystem(), c.CallbackCachePath);
    if (!lock) {
      sigfoxLog.error("Could not take the cache directory. [{}]", lock.error());
      (void)writeAll(STDERR_FILENO, "One instance per cache directory: " + lock.error() + "\n");
      return 2;
    }
    lock_ = std::move(*lock);
    if (const std::size_t removed =
            removeUnfinishedCallbacks(systemFileSystem(), c.CallbackCachePath)) {
      sigfoxLog.info("Removed [{}] unfinished callback file(s) left by an earlier run", removed);
    }
    // Under the lock too: one process appends to the journal.
    retryWindow_ =
        std::make_unique<RetryWindow>(c.CallbackCachePath, systemFileSystem(), serviceClock());
    if (c.CallbackToken.empty()) {
      sigfoxLog.warn(
          "Sigfox callbacks are accepted without authentication; set CallbackToken to require a "
          "bearer token");
    }
    if (disengages == nullptr) {
      sigfoxLog.info("Event callbacks are answered without a disengage: the polling role is off");
    }
    sigfoxLog.debug("Started listening for Sigfox data");
    std::function<void(const std::string&)> disengage;
    if (disengages != nullptr) {
      disengage = [disengages](const std::string& id) { disengages->disengageSequenceNumber(id); };
    }
    auto started = startCallbackServer(
        {.listenAddress = c.IOTPort,
         .eventRoute = c.SigfoxRoute,
         .dataRoute = c.SigfoxDataRoute,
         .cacheDirectory = c.CallbackCachePath,
         .token = c.CallbackToken,
         .disengage = std::move(disengage),
         .counter = &counter_,
         .handOff = [this](StoredCallback stored) { return road_.offer(std::move(stored)); },
         .retryWindow = retryWindow_.get(),
         .storeHealth = &storeHealth_,
         .maxConnections =
             connectionCap(c.MaxConnections, descriptors, static_cast<rlim_t>(deliveryCeiling(c))),
         .maxConnectionsPerSource = static_cast<std::size_t>(c.MaxConnectionsPerSource),
         .tls = transport.callback,
         .sources = transport.callbackSources});
    if (!started) {
      sigfoxLog.error("Could not start Sigfox callback. [{}]", started.error());
      (void)writeAll(STDERR_FILENO, "Sigfox callback is required.\n");
      return 2;
    }
    server_ = std::move(*started);
    sigfoxLog.info("Listening for Sigfox callbacks on [{}]", server_->address());
    if (transport.callback) {
      const tls::CertificateFacts facts = transport.callback->facts();
      sigfoxLog.info("The callback server speaks TLS only: certificate serial [{}], subject [{}]",
                     facts.serial, facts.subject);
    }
    listening_ = true;
    road_.start();
    return std::nullopt;
  }

  // Whether the callback server listens, and why the cache cannot store, for /readyz.
  bool listening() const { return listening_; }
  std::optional<std::string> storeProblem() { return storeHealth_.problem(); }

  // From any thread, at a stop: the road begins no further file.
  void interrupt() { road_.interrupt(); }

  // The callbacks received are answered; the road finishes the file in hand.
  void stop() {
    listening_ = false;
    if (server_) server_->stop();
    road_.stop();
  }

 private:
  std::optional<CacheLock> lock_;  // held for the life of the process
  CacheFileCounter counter_{counterStart()};
  DeliveryRoad road_;
  StoreHealth storeHealth_;                   // outlives the server's cache writer
  std::unique_ptr<RetryWindow> retryWindow_;  // outlives the server's cache writer
  std::unique_ptr<http::Server> server_;
  std::atomic<bool> listening_{false};
};

// The poll and the work lists of this instance's roles, each run only while the singleton
// steps are allowed here (always without an election); for ever without either role.
void runSingletonSteps(const Roles& roles, std::int64_t pollMinutes, std::int64_t pollConcurrency,
                       Peers& peers, PlatformGate& gate, const DecodingSettings& decoding,
                       Provisioner& provisioner) {
  // Requests made here are the main loop's: waiting on them keeps it alive.
  const LoopThread inLoop(Loop::Main);
  if (!roles.singletonSteps()) {
    while (!stopRequested()) {
      heartbeat(Loop::Main);
      systemClock().sleepFor(std::chrono::minutes(1));
    }
    return;
  }
  MainLoopRuns runs;
  if (roles.polling) {
    runs.poll = [&peers, &gate, &decoding, pollConcurrency] {
      if (singletonStepsAllowed()) {
        // The poll's uploads pass the same breaker as the road's requests.
        runSigfoxPoll({.platform = peers.platform,
                       .sigfox = peers.sigfox,
                       .decoding = decoding,
                       .clock = serviceClock(),
                       .mayGoOn = singletonStepsAllowed,
                       .upload =
                           [&gate](const std::string& device, const std::string& document) {
                             return gate.uploadForPoll(device, document);
                           },
                       .concurrency = static_cast<std::size_t>(pollConcurrency)});
      }
    };
  }
  if (roles.provisioning) {
    runs.registerDevices = [&provisioner] {
      if (singletonStepsAllowed()) provisioner.runRegistrationWorkList();
    };
    runs.deleteDevices = [&provisioner] {
      if (singletonStepsAllowed()) provisioner.runDeletionWorkList();
    };
  }
  // A step that is no longer this instance's ends its request in flight at once, not only
  // before its next device: no two instances poll or provision at the same time.
  http::giveUpThisThreadsRequestsWhen([] { return !singletonStepsAllowed(); });
  const auto minute = timerMinute();
  runMainLoop(
      runs, minute * pollMinutes, serviceClock(), [] { return !stopRequested(); },
      std::mt19937(std::random_device{}()), minute);
  http::giveUpThisThreadsRequestsWhen(nullptr);
}

// What the status page shows of this instance's configuration.
StatusSettings statusSettings(const Configuration& c, const Roles& roles,
                              const std::vector<std::string>& etcdEndpoints) {
  std::string names;
  for (const auto& [runs, name] :
       {std::pair{roles.callbacks, "callbacks"}, std::pair{roles.polling, "polling"},
        std::pair{roles.provisioning, "provisioning"}}) {
    if (!runs) continue;
    if (!names.empty()) names += ',';
    names += name;
  }
  const bool elected = roles.singletonSteps() && !etcdEndpoints.empty();
  return {names, elected ? c.ElectionName : ""};
}

}  // namespace

int runDaemon(const Configuration& configuration, const Roles& roles,
              const std::vector<std::string>& etcdEndpoints) {
  const Configuration& c = configuration;
  auto conversion = loadDbmConversion(c.LookupTableFile, conversionMethodFor(c.LookupMethod));
  if (!conversion) {
    Log().error("Could not load lookup table file [{}]", c.LookupTableFile);
    // A failure, for a supervisor to see and restart on; the records stay as they were.
    return 1;
  }
  // Every decode of this run reads these; they outlive every thread that uses them.
  const DecodingSettings decoding = buildDecodingSettings(c, std::move(*conversion));

  protectMemoryFromDumps();
  // Before any thread exists, so that every thread inherits the mask.
  const sigset_t signals = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A reader gone from a pipe is no reason to end: records are dropped instead.
  ::signal(SIGPIPE, SIG_IGN);
  const rlim_t descriptors = raiseDescriptorLimit();

  // The platform's answers feed the health check.
  Clock& clock = serviceClock();
  PlatformHealth platformHealth(clock.steady());
  Peers peers(c, clock, [&platformHealth, &clock](const http::Result& result) {
    platformHealth.record(result, clock.steady());
  });
  // A poll's upload waiting for a slot, or for the end of a pause the platform asked for, ends at
  // a stop: the main loop must not wait on it.
  const StopHook interruptDelivery([&peers] { peers.interruptDelivery(); });
  // Built once: the Comsol token it fetches is kept for the life of the process.
  Provisioner provisioner(selectProvisioningSettings(c), peers.platform, peers.sigfox,
                          peers.fastnet, peers.comsol, singletonStepsAllowed);
  // A pair that does not load at start is a configuration to fix, not one to run without.
  auto transport = loadTransportSecurity(c, clock);
  if (!transport) {
    Log().error("Could not load a TLS pair. [{}]", transport.error());
    (void)writeAll(STDERR_FILENO, "TLS: " + transport.error() + "\n");
    return 2;
  }
  // The platform breaker, which the road and the poll both obey.
  PlatformGate gate(peers.engine, peers.platform, peers.platformLimit);
  Callbacks callbacks(c, gate, decoding);
  // At a stop the road begins no further file; the one in hand of each device is finished.
  const StopHook interruptRoad([&callbacks] { callbacks.interrupt(); });
  if (roles.callbacks) {
    if (auto status =
            callbacks.start(c, descriptors, roles.polling ? &peers.sigfox : nullptr, *transport)) {
      return *status;
    }
  }
  // The pairs are looked at every minute for changed files, their expiry, and its warning.
  const auto watches = std::make_shared<std::vector<std::unique_ptr<CertificateWatch>>>(
      watchCertificates(*transport, clock));
  std::unique_ptr<http::Server> operations;
  if (!c.MetricsAddress.empty()) {
    std::function<bool()> listening;
    std::function<std::optional<std::string>()> storeProblem;
    if (roles.callbacks) {
      listening = [&callbacks] { return callbacks.listening(); };
      storeProblem = [&callbacks] { return callbacks.storeProblem(); };
    }
    std::function<std::vector<std::string>()> certificateProblems;
    if (!watches->empty()) {
      certificateProblems = [watches, &clock] {
        std::vector<std::string> out;
        for (const auto& watch : *watches) {
          if (auto problem = watch->expiryProblem(clock.wall())) out.push_back(*problem);
        }
        return out;
      };
    }
    auto serving = startOperationsServer(
        c.MetricsAddress,
        {.cacheDirectory = c.CallbackCachePath,
         .clock = clock,
         .platform = platformHealth,
         .beats = loopHeartbeats(),
         .liveness = LivenessJudge(kLoopSilence, roles.callbacks),
         .callbacksListening = std::move(listening),
         .storeProblem = std::move(storeProblem),
         .status = statusSettings(c, roles, etcdEndpoints),
         .certificateProblems = std::move(certificateProblems)},
        {.tls = transport->metrics,
         .token = c.MetricsToken,
         .maxConnectionsPerSource = static_cast<std::size_t>(c.MaxConnectionsPerSource)});
    if (!serving) {
      Log().error("Could not serve metrics and health. [{}]", serving.error());
      (void)writeAll(STDERR_FILENO, "The metrics address cannot be served.\n");
      requestStop();
      callbacks.stop();
      return 2;
    }
    operations = std::move(*serving);
    Log().info("Serving /metrics and /health on [{}]", operations->address());
  }
  std::unique_ptr<Election> election;
  if (roles.singletonSteps() && !etcdEndpoints.empty()) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    election =
        std::make_unique<Election>(ElectionSettings{.endpoints = etcdEndpoints,
                                                    .name = c.ElectionName,
                                                    .ttl = std::chrono::seconds(c.ElectionTTL),
                                                    .user = c.EtcdUsername,
                                                    .password = c.EtcdPassword,
                                                    .value = fmt::format("{}:{}", host, ::getpid()),
                                                    .secrets = configurationSecrets(c)},
                                   clock);
  }
  // The files are read off the signal's thread, so that a stop signal always acts.
  std::shared_ptr<CertificateKeeper> keeper;
  std::function<void()> reloadTls;
  if (!watches->empty()) {
    keeper = std::make_shared<CertificateKeeper>(
        CertificateChores{.look =
                              [watches] {
                                for (const auto& watch : *watches) watch->look();
                              },
                          .reload =
                              [watches](const std::string& why) {
                                for (const auto& watch : *watches) watch->reload(why);
                              }},
        timerMinute(), kTlsFileLimit);
    // The signal's thread outlives this function: it keeps the keeper, stopped or not.
    reloadTls = [keeper] { keeper->askReload("signal SIGHUP"); };
  }
  startSignalWatcher(std::move(reloadTls));
  notifyReady();
  startWatchdog(roles.callbacks, clock);

  runSingletonSteps(roles, c.PollFreqMinute, c.PollConcurrency, peers, gate, decoding, provisioner);

  // Stopping: the election given up first, so that another instance takes over at once; the
  // callbacks received are answered; the replay finishes the file in hand.
  notifyStopping();
  if (election) election->resign();
  callbacks.stop();
  if (operations) operations->stop();
  if (keeper) keeper->stop();
  Log().info("Stopped");
  return 0;
}

}  // namespace orvo
