#include "service/iot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/configLoader.h"
#include "core/configuration.h"
#include "core/logger.h"
#include "core/version.h"
#include "decoding/conversion.h"
#include "provisioning/delete.h"
#include "provisioning/register.h"
#include "service/mainLoop.h"
#include "service/options.h"
#include "sigfox/cacheMonitor.h"
#include "sigfox/callbackServer.h"
#include "sigfox/disengage.h"
#include "sigfox/polling.h"
#include "support/file.h"
#include "support/http.h"
#include "support/text.h"
#include "support/url.h"

namespace orvo {
namespace {

const Log sigfoxLog("sigfox");

// Longer periods would overflow the timers' arithmetic; nobody polls less than every 19 years.
constexpr std::int64_t kMaxPollFreqMinute = 10'000'000;

// How long a minute of the two timers lasts. End-to-end tests shorten it through
// ORVO_ZADE_TEST_MINUTE_MS, so that they need not wait minutes for a poll; nothing else sets it.
std::chrono::milliseconds timerMinute() {
  const char* text = std::getenv("ORVO_ZADE_TEST_MINUTE_MS");
  std::int64_t ms = 0;
  if (text != nullptr) {
    const std::string_view v(text);
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
    if (ec != std::errc() || end != v.data() + v.size() || ms < 1 || ms > 60'000) ms = 0;
  }
  return std::chrono::milliseconds(ms > 0 ? ms : 60'000);
}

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

// Everything after the configuration: conversion, background tasks and the loop, which
// never ends.
int runDaemon() {
  if (InitConversion(ConfigFile.LookupTableFile, conversionMethodFor(ConfigFile.LookupMethod))) {
    Log().error("Could not load lookup table file [{}]", ConfigFile.LookupTableFile);
    return 0;
  }

  if (ConfigFile.CallbackToken.empty()) {
    sigfoxLog.warn(
        "Sigfox callbacks are accepted without authentication; set CallbackToken to require a "
        "bearer token");
  }
  sigfoxLog.debug("Started listening for Sigfox data");
  auto started = startCallbackServer({.listenAddress = ConfigFile.IOTPort,
                                      .eventRoute = ConfigFile.SigfoxRoute,
                                      .dataRoute = ConfigFile.SigfoxDataRoute,
                                      .cacheDirectory = ConfigFile.CallbackCachePath,
                                      .token = ConfigFile.CallbackToken,
                                      .disengage = disengageV2SeqNumber});
  if (auto* error = std::get_if<std::string>(&started)) {
    sigfoxLog.error("Could not start Sigfox callback. [{}]", *error);
    return fatal("Sigfox callback is required.");
  }
  // Both run for the life of the process; the loop below never checks on them.
  static auto server = std::move(std::get<0>(started));
  sigfoxLog.info("Listening for Sigfox callbacks on [{}]", server->address());
  std::thread(MonitorCallbackCache).detach();

  MainLoopRuns runs;
  runs.poll = getOrvoSigfoxDevices;
  runs.registerDevices = getDeviceRegisterList;
  runs.deleteDevices = getDeviceDeleteList;
  const auto minute = timerMinute();
  runMainLoop(
      runs, minute * ConfigFile.PollFreqMinute, serviceClock(), [] { return true; },
      std::mt19937(std::random_device{}()), minute);
  return 0;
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
  struct stat info {};
  if (::stat(ConfigFile.CallbackCachePath.c_str(), &info) != 0 && errno == ENOENT) {
    return fatal("Cache directory does not exist @ " + ConfigFile.CallbackCachePath);
  }

  listDigitalInputs();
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
  return runDaemon();
}

}  // namespace orvo
