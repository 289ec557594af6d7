// Whether the service is stopping, and whether the steps only one instance may run (the poll
// and the work lists) may go on. The service's own: the roads below service/ are handed a "may
// go on" predicate or an interrupt to call, which they look at between their units of work, so
// that a stop or a lost election ends them promptly; sleeps on the system clock end early at a
// stop.
#pragma once

#include <functional>

namespace orvo {

// Raised once, by a signal; never lowered in a running service.
void requestStop();
bool stopRequested();

// Runs `hook` when a stop is requested (at once when it was already), for a wait that no sleep
// of the system clock stands for: a request waiting on another thread's loop, say. Only while
// the hook lives.
class StopHook {
 public:
  explicit StopHook(std::function<void()> hook);
  ~StopHook();
  StopHook(const StopHook&) = delete;
  StopHook& operator=(const StopHook&) = delete;
};

// Whether a poll or a work list may go on to its next device: false once stopping, and while
// the service layer has withdrawn the singleton steps from this instance.
bool singletonStepsAllowed();
void allowSingletonSteps(bool allowed);

// Tests only: back to a running service that runs every step.
void resetStopping();

}  // namespace orvo
