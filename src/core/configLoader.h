// Reading the configuration file (YAML, which includes JSON) and the environment overrides.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/configuration.h"

namespace orvo {

// Returns the environment variable's value, or nullopt when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> processEnvironment(const std::string& name);

// Fills `out` from the file at `path` (an empty path reads no file) and then applies the
// environment overrides. Returns the error text of the first failure: the operating
// system's error for a file that cannot be read, "error converting YAML to JSON: ..." for
// text that is not YAML, "error unmarshaling JSON: ..." for a value of the wrong kind.
std::optional<std::string> loadConfiguration(const std::string& path, Configuration& out,
                                             const EnvironmentLookup& env = processEnvironment);

// The same for the file's text, already read.
std::optional<std::string> loadConfigurationText(std::string_view text, Configuration& out,
                                                 const EnvironmentLookup& env = processEnvironment);

// The built-in defaults, filled only where the value is empty or zero.
void fillDefaults(Configuration& c);

// The configuration as the service runs with it, pretty-printed JSON in key order, with the
// values of the secret keys (the passwords, the Fastnet API key, the ThingPark secret, the
// callback token) withheld. It reads back as a configuration, secrets aside.
std::string effectiveConfiguration(const Configuration& configuration);

// Every configuration key in declaration order.
std::vector<std::string_view> configurationKeys();

}  // namespace orvo
