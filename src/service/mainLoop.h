// The daemon's loop: Sigfox polling every PollFreqMinute minutes and the maintenance run
// every minute, one at a time on this one task.
#pragma once

#include <chrono>
#include <functional>
#include <random>

#include "support/clock.h"

namespace orvo {

struct MainLoopRuns {
  std::function<void()> poll;             // one Sigfox message poll
  std::function<void()> registerDevices;  // the registration work list
  std::function<void()> deleteDevices;    // the deletion work list, always after registration
};

// Runs while keepGoing() says so (for ever in the service). When both timers have a
// pending tick, either is taken first with equal chance.
void runMainLoop(const MainLoopRuns& runs, std::chrono::steady_clock::duration pollPeriod,
                 Clock& clock, const std::function<bool()>& keepGoing, std::mt19937 random,
                 std::chrono::steady_clock::duration maintenancePeriod = std::chrono::minutes(1));

}  // namespace orvo
