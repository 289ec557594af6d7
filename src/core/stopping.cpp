/*
 * Two process-wide atomic flags that loops poll, paired with a wake of the sleepers so that a
 * change is noticed before a pause runs out.
 */
#include "core/stopping.h"

#include <atomic>

#include "core/clock.h"

namespace orvo {
namespace {

std::atomic<bool> stopping{false};
std::atomic<bool> singletonSteps{true};

}  // namespace

void requestStop() {
  // The flag goes up before the wake, so a woken loop already sees it.
  stopping.store(true);
  wakeSleepers(true);
}

bool stopRequested() { return stopping.load(); }

bool singletonStepsAllowed() { return singletonSteps.load() && !stopping.load(); }

void allowSingletonSteps(bool allowed) {
  singletonSteps.store(allowed);
  if (!allowed) wakeSleepers();
}

void resetStopping() {
  stopping.store(false);
  singletonSteps.store(true);
  resetSleepers();
}

}  // namespace orvo
