// The system's clock, the one the service runs on outside tests, and the end of its sleeps: a
// stop, or a change of what this instance runs, wakes whoever sleeps on it.
#pragma once

#include "support/clock.h"

namespace orvo {

Clock& systemClock();
// Ends the system clock's sleeps early: a stop, or a change of what this instance runs, must
// not wait for the end of a pause. With `forever` (a stop) every later sleep ends at once too,
// until resetSleepers() (tests only).
void wakeSleepers(bool forever = false);
void resetSleepers();

}  // namespace orvo
