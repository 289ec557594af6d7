/*
 * Saves nothing at construction; the destructor resets the proxy, sink and clock to fixed
 * settings.
 */
#include "support/scopedProcessState.h"

#include "provisioning/diagnostics.h"
#include "service/serviceClock.h"

namespace orvo {

ScopedProcessState::ScopedProcessState() = default;

ScopedProcessState::~ScopedProcessState() {
  http::useEnvironmentProxy();
  setDiagnosticSink(nullptr);
  setServiceClock(nullptr);
}

}  // namespace orvo
