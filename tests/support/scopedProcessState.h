// Saves what is still process-wide at construction and puts it back at destruction, also when
// an assertion fails midway: the HTTP client's proxy and limits, the diagnostic line sink and
// the service clock. Everything else a test hands to the code under test as a value.
#pragma once

#include "support/http.h"

namespace orvo {

class ScopedProcessState {
 public:
  ScopedProcessState();
  ~ScopedProcessState();
  ScopedProcessState(const ScopedProcessState&) = delete;
  ScopedProcessState& operator=(const ScopedProcessState&) = delete;

 private:
  http::Limits limits_;
};

}  // namespace orvo
