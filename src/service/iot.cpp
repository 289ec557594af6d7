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
#include "service/daemon.h"
#include "service/election.h"
#include "service/options.h"
#include "support/file.h"
#include "support/http.h"
#include "support/text.h"
#include "support/url.h"

namespace orvo {
namespace {

// etcd grants no shorter lease than 2 s; an hour without a renewal is no election any more.
constexpr std::int64_t kMinElectionTTL = 2;
constexpr std::int64_t kMaxElectionTTL = 3600;

// Longer periods would overflow the timers' arithmetic; nobody polls less than every 19 years.
constexpr std::int64_t kMaxPollFreqMinute = 10'000'000;

// Start-up failures end the process with their text on standard error and status 2.
int fatal(const std::string& text) {
  (void)writeAll(STDERR_FILENO, text + "\n");
  return 2;
}

void listDigitalInputs() {
  if (!logging::enabled(Level::Info)) return;
  Log().info("Digital input configuration:");
  for (const DigitalInput& input : ConfigFile.DigitalInputs) {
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

  ConfigFile = Configuration{};
  if (auto error = loadConfiguration(options.config, ConfigFile)) {
    Log().error("Could not read config from [{}]", options.config);
    return fatal(*error);
  }

  if (ConfigFile.CallbackCachePath.empty()) ConfigFile.CallbackCachePath = kDefaultCachePath;
  // A check looks at the configuration only, not at the machine it is run on.
  if (!options.check) {
    struct stat info {};
    if (::stat(ConfigFile.CallbackCachePath.c_str(), &info) != 0 && errno == ENOENT) {
      return fatal("Cache directory does not exist @ " + ConfigFile.CallbackCachePath);
    }
    listDigitalInputs();
  }
  fillDefaults(ConfigFile);
  if (ConfigFile.PollFreqMinute < 1 || ConfigFile.PollFreqMinute > kMaxPollFreqMinute) {
    return fatal("PollFreqMinute must be a whole number of minutes from 1 to " +
                 std::to_string(kMaxPollFreqMinute) + ", not " +
                 std::to_string(ConfigFile.PollFreqMinute));
  }
  if (ConfigFile.ReplayConcurrency < 1 || ConfigFile.ReplayConcurrency > kMaxReplayConcurrency) {
    return fatal("ReplayConcurrency must be a whole number from 1 to " +
                 std::to_string(kMaxReplayConcurrency) + ", not " +
                 std::to_string(ConfigFile.ReplayConcurrency));
  }
  if (ConfigFile.MaxConnections < 0) {
    return fatal(
        "MaxConnections must be a whole number of connections, or 0 for the default, "
        "not " +
        std::to_string(ConfigFile.MaxConnections));
  }
  const auto roles = parseRoles(ConfigFile.Roles);
  if (const auto* error = std::get_if<std::string>(&roles)) return fatal(*error);
  std::string endpointError;
  const std::vector<std::string> endpoints = etcdEndpoints(ConfigFile.EtcdEndpoints, endpointError);
  if (!endpointError.empty()) return fatal(endpointError);
  if (ConfigFile.ElectionTTL < kMinElectionTTL || ConfigFile.ElectionTTL > kMaxElectionTTL) {
    return fatal(fmt::format("ElectionTTL must be a whole number of seconds from {} to {}, not {}",
                             kMinElectionTTL, kMaxElectionTTL, ConfigFile.ElectionTTL));
  }
  if (options.check) {
    (void)writeAll(STDOUT_FILENO, effectiveConfiguration(ConfigFile) + "\n");
    return 0;
  }
  return runDaemon(std::get<Roles>(roles), endpoints);
}

}  // namespace orvo
