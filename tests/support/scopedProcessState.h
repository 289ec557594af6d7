// Puts back what is still process-wide at destruction, also when an assertion fails midway: the
// HTTP client's proxy, the diagnostic line sink and the service clock. Everything else a test
// hands to the code under test as a value.
#pragma once

#include "support/http.h"

namespace orvo {

class ScopedProcessState {
 public:
  ScopedProcessState();
  ~ScopedProcessState();
  ScopedProcessState(const ScopedProcessState&) = delete;
  ScopedProcessState& operator=(const ScopedProcessState&) = delete;
};

}  // namespace orvo
