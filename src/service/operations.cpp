#include "service/operations.h"

#include <systemd/sd-daemon.h>

#include <thread>
#include <vector>

#include "core/heartbeat.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "core/stopping.h"
#include "sigfox/callbackCache.h"
#include "support/jsonWriter.h"

namespace orvo {
namespace {

// A platform whose requests have failed for this long makes the service unhealthy.
constexpr std::chrono::minutes kPlatformSilence{5};

http::ServerResponse health(const std::string& cacheDirectory, Clock& clock,
                            const PlatformHealth& platform) {
  std::vector<std::string> problems;
  if (auto problem = cacheWriteProblem(cacheDirectory)) problems.push_back(*problem);
  if (auto problem = platform.problem(clock.steady(), kPlatformSilence)) {
    problems.push_back(*problem);
  }
  JsonWriter w;
  w.beginObject();
  w.key("status");
  w.value(problems.empty() ? "ok" : "unhealthy");
  if (!problems.empty()) {
    w.key("problems");
    w.beginArray();
    for (const std::string& p : problems) w.value(p);
    w.endArray();
  }
  w.endObject();
  return {problems.empty() ? 200 : 503, "application/json", w.takeText()};
}

http::ServerResponse metricsText(const std::string& cacheDirectory) {
  const CacheBacklog backlog = cacheBacklog(cacheDirectory);
  metrics::cacheBacklog(backlog.files, backlog.oldest);
  return {200, "text/plain; version=0.0.4; charset=utf-8", metrics::exposition()};
}

}  // namespace

void notifyReady() { sd_notify(0, "READY=1"); }

void notifyStopping() { sd_notify(0, "STOPPING=1"); }

void startWatchdog(bool cacheMonitorRuns, Clock& clock) {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  const WatchdogJudge judge(std::chrono::microseconds(usec), cacheMonitorRuns);
  std::thread([judge, &clock] {
    runWatchdog(
        judge, loopHeartbeats(), clock, [] { return !stopRequested(); },
        [] { sd_notify(0, "WATCHDOG=1"); });
  }).detach();
}

void runWatchdog(const WatchdogJudge& judge, const Heartbeats& beats, Clock& clock,
                 const std::function<bool()>& keepGoing, const std::function<void()>& notify) {
  while (keepGoing()) {
    if (judge.shouldNotify(beats, clock.steady())) notify();
    // A sleep cut short for another reason (the singleton steps withdrawn) is no reason to ask
    // again early.
    const Clock::Steady next = clock.steady() + judge.interval();
    while (keepGoing() && clock.steady() < next) clock.sleepUntil(next);
  }
}

Expected<std::unique_ptr<http::Server>> startOperationsServer(const std::string& address,
                                                              const std::string& cacheDirectory,
                                                              Clock& clock,
                                                              const PlatformHealth& platform) {
  http::ServerSettings settings;
  settings.listenAddress = address;
  settings.ioThreads = 1;
  settings.maxConnections = 64;
  return http::startServer(settings, [cacheDirectory, &clock, &platform](
                                         http::ServerRequest request, http::Respond respond) {
    const std::string_view path = request.path();
    if (path == "/metrics") return respond(metricsText(cacheDirectory));
    if (path == "/health") return respond(health(cacheDirectory, clock, platform));
    respond({404, "text/plain; charset=utf-8", "404 page not found\n"});
  });
}

}  // namespace orvo
