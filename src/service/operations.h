// What operators run the service with: the systemd notifications (readiness, watchdog,
// stopping), /metrics, the probes /livez, /readyz and /health, and the status page.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "core/heartbeat.h"
#include "service/platformHealth.h"
#include "service/statusPage.h"
#include "support/clock.h"
#include "support/httpServer.h"

namespace orvo {

// READY=1 and STOPPING=1 to the service manager; nothing without NOTIFY_SOCKET.
void notifyReady();
void notifyStopping();

// A loop silent this long outside a request counts as stuck for /livez. The loops beat at least
// every minute (the main loop) and every 30 seconds (the cache monitor).
inline constexpr std::chrono::minutes kLoopSilence{5};

// When the service manager asks for a watchdog (WatchdogSec), a thread sends WATCHDOG=1 every
// half period while every loop that runs lives (LivenessJudge, over the watchdog period): a loop
// waiting on a slow peer inside the request's limits keeps it going, a stuck loop stops the pings
// and lets the manager restart the service. Nothing otherwise.
void startWatchdog(bool cacheMonitorRuns, Clock& clock);

// The watchdog's thread: while keepGoing() says so, notify() when the judge lets it, then a
// pause of the judge's interval on the clock.
void runWatchdog(const LivenessJudge& judge, const Heartbeats& beats, Clock& clock,
                 const std::function<bool()>& keepGoing, const std::function<void()>& notify);

// What the probes look at; what it refers to outlives the server.
struct ProbeSources {
  std::string cacheDirectory;
  Clock& clock;
  const PlatformHealth& platform;
  const Heartbeats& beats;
  // The loops that run, judged over kLoopSilence.
  LivenessJudge liveness;
  // Whether the callback server listens; empty when this instance runs no callbacks role.
  std::function<bool()> callbacksListening;
  // Why the cache cannot store callbacks now (the last store failed for want of space, on a
  // read-only file system or with an I/O error); empty without the callbacks role.
  std::function<std::optional<std::string>()> storeProblem{};
  // What the status page shows of the configuration.
  StatusSettings status{};
  // What is wrong with the TLS certificates served (one expired), for /health; empty without
  // TLS.
  std::function<std::vector<std::string>()> certificateProblems{};
};

// Serves /metrics (Prometheus text format) and three probes, each 200 {"status":"ok"} or 503
// {"status":"unhealthy","problems":[...]} naming what is wrong:
// - /livez: a loop is stuck (LivenessJudge); never the platform, so a slow or absent platform
//   restarts nothing;
// - /readyz: with the callbacks role, the callback server does not listen, the cache
//   directory takes no file, or the last store failed for want of space, on a read-only file
//   system or with an I/O error (until a store or a probe write succeeds); never the platform,
//   so callbacks are taken during its outage;
// - /health: the full report, both of the above, a platform that stopped answering (its
//   silence measured on the clock) and an expired certificate.
// And the status page for people, /status (HTML) and /status.json (statusPage.h).
// The probes are answered on a thread of their own, never behind a page: /metrics and the
// status page are made on another, from directory figures read at most every few seconds.
// Path and token are judged at the header; no request may carry a body. At most 64
// connections, with the callback server's rules at the cap (ConnectionTable).
// With `tls`, it speaks TLS only; with a `token`, /metrics, /status and /status.json want it as
// a bearer token.
struct OperationsAccess {
  std::shared_ptr<tls::TlsCredentials> tls;
  std::string token;
  // Open connections of one source at the most; 0 for no share.
  std::size_t maxConnectionsPerSource = 0;
};
Expected<std::unique_ptr<http::Server>> startOperationsServer(const std::string& address,
                                                              ProbeSources sources,
                                                              OperationsAccess access = {});

}  // namespace orvo
