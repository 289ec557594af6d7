/*
 * Runs two periodic jobs on the calling thread, sleeping when neither is due. Both tickers count
 * from the same start; each pass advances them to the present and takes at most one tick, so the
 * stop condition and the heartbeat come round between jobs.
 */
#include "service/mainLoop.h"

#include <algorithm>

#include "core/heartbeat.h"
#include "core/logger.h"
#include "core/ticker.h"

namespace orvo {

void runMainLoop(const MainLoopRuns& runs, std::chrono::steady_clock::duration pollPeriod,
                 Clock& clock, const std::function<bool()>& keepGoing, std::mt19937 random,
                 std::chrono::steady_clock::duration maintenancePeriod) {
  const Clock::Steady start = clock.steady();
  Ticker polling(start, pollPeriod);
  Ticker maintenance(start, maintenancePeriod);
  std::bernoulli_distribution coin(0.5);

  // The tick's due time on the wall clock, for the records.
  auto wallTime = [&](Clock::Steady due) {
    // A tick due 2 seconds ago on the steady clock gives the wall time less 2 seconds.
    return clock.wall() -
           std::chrono::duration_cast<std::chrono::system_clock::duration>(clock.steady() - due);
  };

  while (keepGoing()) {
    heartbeat(Loop::Main);
    const Clock::Steady now = clock.steady();
    polling.advance(now);
    maintenance.advance(now);
    if (!polling.pending() && !maintenance.pending()) {
      clock.sleepUntil(std::min(polling.nextDue(), maintenance.nextDue()));
      continue;
    }
    // The coin is drawn only when both are pending. If polling is not pending, maintenance must
    // be, since the idle case has already gone round.
    const bool pollFirst = polling.pending() && (!maintenance.pending() || coin(random));
    if (pollFirst) {
      const Clock::Steady due = polling.take();
      if (debugEnabled()) Log().debug("Polling @ {}", formatTickTime(wallTime(due)));
      if (runs.poll) runs.poll();
    } else {
      const Clock::Steady due = maintenance.take();
      if (debugEnabled()) Log().debug("Maintaining @ {}", formatTickTime(wallTime(due)));
      if (runs.registerDevices) runs.registerDevices();
      if (runs.deleteDevices) runs.deleteDevices();
    }
  }
}

}  // namespace orvo
