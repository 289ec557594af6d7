/*
 * The constructor copies the state it can read in the initialiser list, before its body may empty
 * the configuration. The proxy, Fastnet address, sink and clock are not saved: the destructor
 * resets them to fixed settings.
 */
#include "support/scopedConfig.h"

#include "core/clock.h"
#include "provisioning/comsol.h"
#include "provisioning/diagnostics.h"
#include "provisioning/fastnet.h"

namespace orvo {

ScopedConfig::ScopedConfig(Start start)
    : config_(ConfigFile),
      comsolToken_(ComsolToken),
      method_(conversionMethod),
      table_(lookupTable),
      limits_(http::limits()) {
  if (start == Start::Empty) ConfigFile = Configuration{};
}

ScopedConfig::~ScopedConfig() {
  ConfigFile = config_;
  ComsolToken = comsolToken_;
  conversionMethod = method_;
  lookupTable = table_;
  http::setLimits(limits_);
  http::useEnvironmentProxy();
  overrideFastnetBaseForTests(std::nullopt);
  setDiagnosticSink(nullptr);
  setServiceClock(nullptr);
}

}  // namespace orvo
