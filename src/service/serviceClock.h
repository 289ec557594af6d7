// The clock the service runs on, which start-up hands to every part that waits or measures; the
// system clock until a test sets another. Setting it also sets the clock of the process-wide
// registries of core/ (the records' times, the loops' heartbeats, the per-minute histories), so
// that a test that moves the service's time moves theirs too.
#pragma once

#include "support/clock.h"

namespace orvo {

Clock& serviceClock();
// nullptr restores the system clock. The clock must outlive its use. Returns the clock that
// was set before (nullptr for the system clock).
Clock* setServiceClock(Clock* clock);

}  // namespace orvo
