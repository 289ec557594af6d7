// Whether the service is stopping, and whether the steps only one instance may run (the poll
// and the work lists) may go on. Loops and long steps look here between their units of work,
// so that a stop or a lost election ends them promptly; sleeps on the system clock end early
// at a stop.
#pragma once

namespace orvo {

// Raised once, by a signal; never lowered in a running service.
void requestStop();
bool stopRequested();

// Whether a poll or a work list may go on to its next device: false once stopping, and while
// the service layer has withdrawn the singleton steps from this instance.
bool singletonStepsAllowed();
void allowSingletonSteps(bool allowed);

// Tests only: back to a running service that runs every step.
void resetStopping();

}  // namespace orvo
