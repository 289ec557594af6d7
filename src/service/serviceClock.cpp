/*
 * Holds the service's clock in one atomic pointer, where null means the system clock. A change is
 * passed on, null included, to logging, heartbeats and metrics one after another, not as one step.
 */
#include "service/serviceClock.h"

#include <atomic>

#include "core/heartbeat.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "core/systemClock.h"

namespace orvo {
namespace {
std::atomic<Clock*> current{nullptr};
}  // namespace

Clock& serviceClock() {
  Clock* clock = current.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : systemClock();
}

Clock* setServiceClock(Clock* clock) {
  Clock* previous = current.exchange(clock, std::memory_order_acq_rel);
  logging::setClock(clock);
  setHeartbeatClock(clock);
  metrics::setClock(clock);
  return previous;
}

}  // namespace orvo
