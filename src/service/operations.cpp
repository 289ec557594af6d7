#include "service/operations.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <systemd/sd-daemon.h>

#include <thread>
#include <vector>

#include "core/heartbeat.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "core/stopping.h"
#include "sigfox/callbackCache.h"
#include "sigfox/rejectedFiles.h"
#include "support/jsonWriter.h"

namespace orvo {
namespace {

// A platform whose requests have failed for this long makes the service unhealthy.
constexpr std::chrono::minutes kPlatformSilence{5};

http::ServerResponse report(const std::vector<std::string>& problems) {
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

std::vector<std::string> livenessProblems(const ProbeSources& s) {
  return s.liveness.stuckLoops(s.beats, s.clock.steady());
}

std::vector<std::string> readinessProblems(const ProbeSources& s) {
  std::vector<std::string> problems;
  // An instance without the callbacks role takes no callbacks and stores none.
  if (!s.callbacksListening) return problems;
  if (!s.callbacksListening()) problems.emplace_back("the callback server does not listen");
  if (auto problem = cacheWriteProblem(s.cacheDirectory)) problems.push_back(*problem);
  return problems;
}

std::vector<std::string> healthProblems(const ProbeSources& s) {
  std::vector<std::string> problems = readinessProblems(s);
  if (!s.callbacksListening) {
    if (auto problem = cacheWriteProblem(s.cacheDirectory)) problems.push_back(*problem);
  }
  for (std::string& p : livenessProblems(s)) problems.push_back(std::move(p));
  if (auto problem = s.platform.problem(s.clock.steady(), kPlatformSilence)) {
    problems.push_back(*problem);
  }
  return problems;
}

http::ServerResponse metricsText(const std::string& cacheDirectory) {
  const CacheBacklog backlog = cacheBacklog(cacheDirectory);
  metrics::cacheBacklog(backlog.files, backlog.oldest);
  metrics::cacheRejected(countRejectedFiles(cacheDirectory));
  return {200, "text/plain; version=0.0.4; charset=utf-8", metrics::exposition()};
}

StatusReport status(const ProbeSources& s) {
  return gatherStatus(s.cacheDirectory, s.status, s.platform, s.clock, healthProblems(s));
}

}  // namespace

void notifyReady() { sd_notify(0, "READY=1"); }

void notifyStopping() { sd_notify(0, "STOPPING=1"); }

void startWatchdog(bool cacheMonitorRuns, Clock& clock) {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  const LivenessJudge judge(std::chrono::microseconds(usec), cacheMonitorRuns);
  std::thread([judge, &clock] {
    runWatchdog(
        judge, loopHeartbeats(), clock, [] { return !stopRequested(); },
        [] { sd_notify(0, "WATCHDOG=1"); });
  }).detach();
}

void runWatchdog(const LivenessJudge& judge, const Heartbeats& beats, Clock& clock,
                 const std::function<bool()>& keepGoing, const std::function<void()>& notify) {
  bool stuck = false;
  while (keepGoing()) {
    const std::vector<std::string> stuckLoops = judge.stuckLoops(beats, clock.steady());
    if (stuckLoops.empty()) notify();
    // Said once, so that the restart that follows has its reason in the records.
    if (!stuckLoops.empty() && !stuck) {
      Log().error("{}: the watchdog stops, and the service manager restarts the service",
                  fmt::join(stuckLoops, "; "));
    }
    stuck = !stuckLoops.empty();
    // A sleep cut short for another reason (the singleton steps withdrawn) is no reason to ask
    // again early.
    const Clock::Steady next = clock.steady() + judge.interval();
    while (keepGoing() && clock.steady() < next) clock.sleepUntil(next);
  }
}

Expected<std::unique_ptr<http::Server>> startOperationsServer(const std::string& address,
                                                              ProbeSources sources,
                                                              OperationsAccess access) {
  http::ServerSettings settings;
  settings.listenAddress = address;
  settings.ioThreads = 1;
  settings.maxConnections = 64;
  settings.maxConnectionsPerSource = access.maxConnectionsPerSource;
  settings.tls = access.tls;
  return http::startServer(
      settings, [sources = std::move(sources), token = std::move(access.token)](
                    http::ServerRequest request, http::Respond respond) {
        const std::string_view path = request.path();
        if (path == "/metrics") {
          if (!http::bearerTokenMatches(request.headers, token)) {
            return respond({401, "text/plain; charset=utf-8", "401 missing or wrong token\n"});
          }
          return respond(metricsText(sources.cacheDirectory));
        }
        if (path == "/livez") return respond(report(livenessProblems(sources)));
        if (path == "/readyz") return respond(report(readinessProblems(sources)));
        if (path == "/health") return respond(report(healthProblems(sources)));
        if (path == "/status") {
          return respond({200, "text/html; charset=utf-8", renderStatusHtml(status(sources))});
        }
        if (path == "/status.json") {
          return respond({200, "application/json", renderStatusJson(status(sources))});
        }
        respond({404, "text/plain; charset=utf-8", "404 page not found\n"});
      });
}

}  // namespace orvo
