// Signs of life from the service's long-running loops, for the systemd watchdog: a loop that
// stops beating (stuck in a lock or a system call) lets the watchdog restart the service.
#pragma once

#include <chrono>

namespace orvo {

enum class Loop { Main, CacheMonitor };

// Called by a loop at least once a minute while it runs, also in the middle of long work.
void heartbeat(Loop loop);

// When the loop last beat; the time of the process start before its first beat.
std::chrono::steady_clock::time_point lastHeartbeat(Loop loop);

}  // namespace orvo
