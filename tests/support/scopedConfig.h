// Saves the service's process-wide state at construction and puts it back at destruction,
// also when an assertion fails midway: the configuration, the Comsol token, the conversion
// state, the Fastnet address, the diagnostic line sink, the service clock and the HTTP
// client's proxy and limits. The configuration starts empty unless the test keeps it.
#pragma once

#include <string>
#include <vector>

#include "core/configuration.h"
#include "decoding/conversion.h"
#include "support/http.h"

namespace orvo {

class ScopedConfig {
 public:
  enum class Start { Empty, AsItWas };
  explicit ScopedConfig(Start start = Start::Empty);
  ~ScopedConfig();
  ScopedConfig(const ScopedConfig&) = delete;
  ScopedConfig& operator=(const ScopedConfig&) = delete;

  Configuration* operator->() { return &ConfigFile; }
  Configuration& operator*() { return ConfigFile; }

 private:
  Configuration config_;
  std::string comsolToken_;
  ConversionMethod method_;
  std::vector<LookupEntry> table_;
  http::Limits limits_;
};

}  // namespace orvo
