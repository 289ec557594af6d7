#include "service/iot.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "core/configLoader.h"
#include "core/configuration.h"
#include "core/logger.h"
#include "core/version.h"
#include "service/certificates.h"
#include "service/daemon.h"
#include "service/election.h"
#include "service/options.h"
#include "support/file.h"
#include "support/http.h"
#include "support/text.h"
#include "support/url.h"

namespace orvo {
namespace {

// Start-up failures end the process with their text on standard error and status 2.
int fatal(const std::string& text) {
  (void)writeAll(STDERR_FILENO, text + "\n");
  return 2;
}

void listDigitalInputs(const Configuration& configuration) {
  if (!logging::enabled(Level::Info)) return;
  Log().info("Digital input configuration:");
  for (const DigitalInput& input : configuration.DigitalInputs) {
    const char* invert = !input.Invert ? "<nil>" : (*input.Invert ? "true" : "false");
    Log().info("DigitalInput{}={} [Invert {}]", input.ID, input.Label, invert);
  }
}

}  // namespace

int runService(int argc, char** argv) {
  const OptionsResult parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.failure) {
    (void)writeAll(STDERR_FILENO, *parsed.failure);
    return 2;
  }
  const Options& options = parsed.options;
  if (options.version) {
    (void)writeAll(STDOUT_FILENO, std::string("Version: ") + kVersion + "\n");
    return 0;
  }

  // Before logging is set up, so a bad proxy is reported in the logger's initial form.
  if (!options.proxy.empty()) {
    if (auto error = http::useProxy(options.proxy)) {
      Log().error("Could not parse proxy URL [{}]. {}", maskUrlPassword(options.proxy), *error);
    }
  }

  logging::setup(asciiLower(options.level), asciiLower(options.format));

  Expected<Configuration> loaded = loadConfiguration(options.config);
  if (!loaded) {
    Log().error("Could not read config from [{}]", options.config);
    return fatal(loaded.error());
  }
  Configuration configuration = std::move(*loaded);
  // The defaults come before the cache directory check, which needs the default path; no
  // record tells the two orders apart.
  fillDefaults(configuration);
  // A check looks at the configuration only, not at the machine it is run on.
  if (!options.check) {
    struct stat info {};
    if (::stat(configuration.CallbackCachePath.c_str(), &info) != 0 && errno == ENOENT) {
      return fatal("Cache directory does not exist @ " + configuration.CallbackCachePath);
    }
    listDigitalInputs(configuration);
  }
  if (const Expected<void> checked = checkConfiguration(configuration); !checked) {
    return fatal(checked.error());
  }
  if (const Expected<void> checked = checkTransportSettings(configuration); !checked) {
    return fatal(checked.error());
  }
  const Expected<Roles> roles = parseRoles(configuration.Roles);
  if (!roles) return fatal(roles.error());
  const Expected<std::vector<std::string>> endpoints = etcdEndpoints(configuration.EtcdEndpoints);
  if (!endpoints) return fatal(endpoints.error());
  if (options.check) {
    (void)writeAll(STDOUT_FILENO, effectiveConfiguration(configuration) + "\n");
    return 0;
  }
  return runDaemon(configuration, *roles, *endpoints);
}

}  // namespace orvo
