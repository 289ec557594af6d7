// What operators run the service with: the systemd notifications (readiness, watchdog,
// stopping) and the /metrics and /health endpoints.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "support/httpServer.h"

namespace orvo {

// READY=1 and STOPPING=1 to the service manager; nothing without NOTIFY_SOCKET.
void notifyReady();
void notifyStopping();

// When the service manager asks for a watchdog (WatchdogSec), a thread sends WATCHDOG=1 every
// half period while the main loop and, when it runs, the cache monitor both beat; a stuck loop
// stops the pings and lets the manager restart the service. Nothing otherwise.
void startWatchdog(bool cacheMonitorRuns);

// Serves /metrics (Prometheus text format) and /health (200 or 503 with a small JSON naming
// what is wrong: a cache directory that takes no file, a platform that stopped answering).
std::variant<std::unique_ptr<http::Server>, std::string> startOperationsServer(
    const std::string& address);

}  // namespace orvo
