#include "sigfox/cacheMonitor.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/configuration.h"
#include "core/logger.h"
#include "platform/devicePage.h"
#include "sigfox/callbackCache.h"
#include "sigfox/processSigfoxData.h"
#include "support/file.h"
#include "support/url.h"

namespace orvo {
namespace {

const Log sigfoxLog("sigfox");
const Log lookupLog("sigfox-orvo");

bool endsWithJson(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, ".json") == 0;
}

// The regular files of the directory, or the reason it cannot be listed.
std::optional<std::string> listFiles(const std::string& directory, std::vector<std::string>& out) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return fmt::format("open {}: {}", directory, std::strerror(errno));
  const int fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(fd, entry->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode)) continue;
    out.push_back(name);
  }
  ::closedir(dir);
  return std::nullopt;
}

}  // namespace

void MonitorCallbackCache() {
  runCacheMonitor(
      serviceClock(), [] { return channelSigfoxCallback.take(); },
      [](Clock::Steady deadline) { return channelSigfoxCallback.waitUntil(deadline); },
      [] { return true; });
}

void runCacheMonitor(Clock& clock, const std::function<bool()>& takeWakeUp,
                     const std::function<bool(Clock::Steady deadline)>& waitForWakeUp,
                     const std::function<bool()>& keepGoing) {
  sigfoxLog.debug("Starting callback cache monitor routine");
  Ticker ticker(clock.steady(), kCacheScanPeriod);
  while (keepGoing()) {
    ticker.advance(clock.steady());
    // One scan per tick or wake-up; when both are there the other one causes the next scan.
    if (ticker.pending()) {
      ticker.take();
    } else if (!takeWakeUp() && !waitForWakeUp(ticker.nextDue())) {
      continue;
    }
    checkForCacheMessages();
  }
}

void checkForCacheMessages() {
  sigfoxLog.debug("Checking for cached messages");
  std::vector<std::string> names;
  if (auto error = listFiles(ConfigFile.CallbackCachePath, names)) {
    sigfoxLog.error("Could not check cached messages. {}", *error);
    return;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (endsWithJson(name)) handleCachedFile(name);
  }
}

void handleCachedFile(const std::string& name) {
  const std::string path = ConfigFile.CallbackCachePath + "/" + name;
  const FileRead file = readWholeFile(path);
  if (!file.content) {
    sigfoxLog.error("Could not open cached Sigfox file [{}]\n. {}", path, file.error);
    return;
  }
  bool handled = true;
  SigfoxDataMessage message;
  if (auto error = readSigfoxDataMessageFile(*file.content, message)) {
    sigfoxLog.error("Could not parse JSON data out of [{}]. Deleting cached file. {}", path,
                    *error);
  } else {
    handled = processCallbackMessage(message.Device, message.Data, message.Time, message.SNR);
  }
  if (!handled) return;
  if (::unlink(path.c_str()) != 0) {
    sigfoxLog.error("Could not delete cached Sigfox file [{}]\n. {}", path, std::strerror(errno));
  }
}

bool processCallbackMessage(const std::string& device, const std::string& data, std::int64_t time,
                            const std::string& snr) {
  sigfoxLog.info("Process Sigfox callback data for [{}] received on [{}] value: [{}].", device,
                 time, data);
  if (device.empty() || data.empty()) {
    lookupLog.error("Ignoring empty message");
    return true;
  }
  const auto page =
      fetchDevicePage(fmt::format("/orvoservice/iot/device?euid={}&offset={}&limit={}",
                                  escapeQueryValue(device), 0, 1),
                      lookupLog);
  if (!page) return false;
  if (page->devices.empty()) {
    lookupLog.warn("Data callback received on a device [{}] that does NOT exist on this Orvo.",
                   device);
    return true;
  }
  SigfoxMessageStruct message;
  message.Device.ID = device;
  message.Time = time;
  message.Data = data;
  message.Snr = snr;
  // A frame the platform never answered must not be lost with the file.
  return processSigfoxData(message);
}

}  // namespace orvo
