#include "service/operations.h"

#include <systemd/sd-daemon.h>

#include <thread>
#include <vector>

#include "core/configuration.h"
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

http::ServerResponse health() {
  std::vector<std::string> problems;
  if (auto problem = cacheWriteProblem(ConfigFile.CallbackCachePath)) problems.push_back(*problem);
  if (auto problem = metrics::platformProblem(kPlatformSilence)) problems.push_back(*problem);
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

http::ServerResponse metricsText() {
  const CacheBacklog backlog = cacheBacklog(ConfigFile.CallbackCachePath);
  metrics::cacheBacklog(backlog.files, backlog.oldest);
  return {200, "text/plain; version=0.0.4; charset=utf-8", metrics::exposition()};
}

}  // namespace

void notifyReady() { sd_notify(0, "READY=1"); }

void notifyStopping() { sd_notify(0, "STOPPING=1"); }

void startWatchdog(bool cacheMonitorRuns) {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  const auto period = std::chrono::microseconds(usec);
  std::thread([period, cacheMonitorRuns] {
    while (!stopRequested()) {
      const auto now = std::chrono::steady_clock::now();
      if (now - lastHeartbeat(Loop::Main) < period &&
          (!cacheMonitorRuns || now - lastHeartbeat(Loop::CacheMonitor) < period)) {
        sd_notify(0, "WATCHDOG=1");
      }
      std::this_thread::sleep_for(period / 2);
    }
  }).detach();
}

std::variant<std::unique_ptr<http::Server>, std::string> startOperationsServer(
    const std::string& address) {
  http::ServerSettings settings;
  settings.listenAddress = address;
  settings.ioThreads = 1;
  settings.maxConnections = 64;
  return http::startServer(settings, [](http::ServerRequest request, http::Respond respond) {
    const std::string_view path = request.path();
    if (path == "/metrics") return respond(metricsText());
    if (path == "/health") return respond(health());
    respond({404, "text/plain; charset=utf-8", "404 page not found\n"});
  });
}

}  // namespace orvo
