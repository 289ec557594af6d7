// Reading the configuration file (YAML, which includes JSON) and the environment overrides,
// the defaults and the checks, all by the key table (core/configurationKeys.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/configuration.h"
#include "core/configurationKeys.h"
#include "support/expected.h"

namespace orvo {

// Returns the environment variable's value, or nullopt when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> processEnvironment(const std::string& name);

// The record from the file at `path` (an empty path reads no file) with the environment
// overrides applied, or the error text of the first failure: the operating system's error for
// a file that cannot be read, "error converting YAML to JSON: ..." for text that is not YAML,
// "error unmarshaling JSON: ..." for a value of the wrong kind.
Expected<Configuration> loadConfiguration(const std::string& path,
                                          const EnvironmentLookup& env = processEnvironment);

// The same for the file's text, already read.
Expected<Configuration> loadConfigurationText(std::string_view text,
                                              const EnvironmentLookup& env = processEnvironment);

// The table's defaults, filled only where the value is empty or zero.
void fillDefaults(Configuration& c);

// Every whole number within its key's range, or the text naming the first that is not:
// "PollFreqMinute must be a whole number of minutes from 1 to 10000000, not -3".
Expected<void> checkConfiguration(const Configuration& c);

// The configuration as the service runs with it, pretty-printed JSON in key order, with the
// values of the secret keys withheld and the passwords inside addresses masked. It reads back
// as a configuration, secrets aside.
std::string effectiveConfiguration(const Configuration& configuration);

}  // namespace orvo
