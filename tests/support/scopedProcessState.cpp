#include "support/scopedProcessState.h"

#include "core/clock.h"
#include "provisioning/diagnostics.h"

namespace orvo {

ScopedProcessState::ScopedProcessState() : limits_(http::limits()) {}

ScopedProcessState::~ScopedProcessState() {
  http::setLimits(limits_);
  http::useEnvironmentProxy();
  setDiagnosticSink(nullptr);
  setServiceClock(nullptr);
}

}  // namespace orvo
