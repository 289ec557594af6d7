// What operators run the service with: the systemd notifications (readiness, watchdog,
// stopping) and the /metrics and /health endpoints.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "core/clock.h"
#include "core/heartbeat.h"
#include "service/platformHealth.h"
#include "support/httpServer.h"

namespace orvo {

// READY=1 and STOPPING=1 to the service manager; nothing without NOTIFY_SOCKET.
void notifyReady();
void notifyStopping();

// When the service manager asks for a watchdog (WatchdogSec), a thread sends WATCHDOG=1 every
// half period while the main loop and, when it runs, the cache monitor both beat; a stuck loop
// stops the pings and lets the manager restart the service. Nothing otherwise.
void startWatchdog(bool cacheMonitorRuns, Clock& clock);

// The watchdog's thread: while keepGoing() says so, notify() when the judge lets it, then a
// pause of the judge's interval on the clock.
void runWatchdog(const WatchdogJudge& judge, const Heartbeats& beats, Clock& clock,
                 const std::function<bool()>& keepGoing, const std::function<void()>& notify);

// Serves /metrics (Prometheus text format) and /health (200 or 503 with a small JSON naming
// what is wrong: a cache directory that takes no file, a platform that stopped answering). The
// platform's silence is measured on the clock.
Expected<std::unique_ptr<http::Server>> startOperationsServer(const std::string& address,
                                                              const std::string& cacheDirectory,
                                                              Clock& clock,
                                                              const PlatformHealth& platform);

}  // namespace orvo
