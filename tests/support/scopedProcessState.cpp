#include "support/scopedProcessState.h"

#include "provisioning/diagnostics.h"
#include "service/serviceClock.h"

namespace orvo {

ScopedProcessState::ScopedProcessState() : limits_(http::limits()) {}

ScopedProcessState::~ScopedProcessState() {
  http::setLimits(limits_);
  http::useEnvironmentProxy();
  setDiagnosticSink(nullptr);
  setServiceClock(nullptr);
}

}  // namespace orvo
