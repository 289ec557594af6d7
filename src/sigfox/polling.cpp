#include "sigfox/polling.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/clock.h"
#include "core/heartbeat.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "core/stopping.h"
#include "sigfox/processSigfoxData.h"
#include "support/http.h"
#include "support/url.h"

namespace orvo {
namespace {

// Devices last updated between 25 hours and 5 days ago (both ends included) get the older
// page of their messages too.
constexpr std::int64_t kWindowStart = 90000;
constexpr std::int64_t kWindowEnd = 432000;
constexpr std::int64_t kNeverUpdatedLookBack = 7200;
constexpr int kAttempts = 3;
constexpr std::chrono::seconds kPause{1};

// "Now" is the current time truncated to whole seconds.
std::int64_t nowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(serviceClock().wall().time_since_epoch()).count();
}

void pause() { serviceClock().sleepFor(kPause); }

const Log sigfoxLog("sigfox");
const Log pollLog("sigfox-orvo");

// The platform's times are someone else's numbers: the largest one must not overflow.
std::int64_t wrappingAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

void warnNeverUpdated() { sigfoxLog.warn("Device last update was zero setting to 2 hours back"); }

// 404 and 403 carry the error body's message in the error they return.
std::string notFoundOrForbidden(const DeviceRecord& device, const http::Response& r) {
  SigfoxErrorBody body;
  if (auto error = parseSigfoxErrorMessage(r.body, body)) {
    sigfoxLog.error("Error with JSON conversion for [{}]. Failed: [{}]", device.Euid, *error);
  }
  return fmt::format("sigfox device [{}] {}, {}", device.Euid,
                     r.code == 404 ? "not found" : "forbidden", body.Message);
}

}  // namespace

std::optional<std::string> retrieveAndProcessSigfoxDeviceMessages(
    OrvoPlatform& platform, SigfoxApi& sigfox, const DecodingSettings& decoding,
    const DeviceRecord& device, std::int64_t offset, std::int64_t limit) {
  const std::int64_t now = nowSeconds();
  std::int64_t lastUpdate = device.DeviceLastUpdated;
  if (lastUpdate == 0) {
    warnNeverUpdated();
    lastUpdate = now * 1000 - kNeverUpdatedLookBack * 1000;
  }
  sigfoxLog.info(
      "Retrieving message(s) for OrvoDevId: [{}]. Euid: [{}]. Offset: [{}] Limit: [{}] Last {}",
      device.DeviceID, device.Euid, offset, limit, lastUpdate);
  // The identifier comes from the platform: one path segment, whatever it holds.
  const http::Request request = sigfox.request(
      "GET", fmt::format("/devices/{}/messages?since={}&before={}&offset={}&limit={}",
                         escapePathSegment(device.Euid), wrappingAdd(lastUpdate, 1), now * 1000,
                         offset, limit));

  http::Result result = http::Result::failure("no attempt");
  for (int attempt = 1;; ++attempt) {
    result = sigfox.send(request, "messages");
    if (!result) {
      sigfoxLog.error("Could not perform device retrieval request for [{}]. Failed: [{}]",
                      device.Euid, result.error());
      return result.error();
    }
    const http::Response& r = result.response();
    if (r.code == 200) break;
    sigfoxLog.info("Received error response message [{}]", r.status);
    if (r.code == 404 || r.code == 403) return notFoundOrForbidden(device, r);
    pause();
    if (attempt == kAttempts) {
      sigfoxLog.warn("Retry failed for this device [{}]", device.Euid);
      return std::string("retry failed");
    }
  }

  const http::Response& response = result.response();
  SigfoxMessagePage page;
  // A page whose body broke off is not read, even when its first part would parse.
  const JsonParse parsed = response.bodyError.empty() ? parseFirstJson(response.body)
                                                      : JsonParse{std::nullopt, response.bodyError};
  std::optional<std::string> error =
      parsed.value ? parseSigfoxMessages(*parsed.value, page) : parsed.error;
  if (error) {
    sigfoxLog.error("Error with JSON conversion for [{}]. Failed: [{}]", device.Euid, *error);
    return error;
  }
  metrics::polledMessages(page.Data.size());
  std::stable_sort(page.Data.begin(), page.Data.end(),
                   [](const auto& a, const auto& b) { return a.Time < b.Time; });
  for (const SigfoxMessage& message : page.Data) {
    sigfoxLog.info("Sigfox message for [{}] received on [{}] value: [{}]. Status [{}]",
                   message.Device.ID, epochMilliseconds(message.Time), message.Data,
                   response.status);
    processSigfoxData(message, platform, decoding);
  }
  return std::nullopt;
}

void runSigfoxPoll(OrvoPlatform& platform, SigfoxApi& sigfox, const DecodingSettings& decoding) {
  metrics::pollStarted();
  for (std::int64_t offset = 0;; offset += kPlatformPageSize) {
    const auto page = platform.fetchDevicePage(
        fmt::format("/orvoservice/iot/device?DeviceCommunication=3&DeviceRegistered=REGISTERED"
                    "&offset={}&limit={}",
                    offset, kPlatformPageSize),
        "device-list", pollLog);
    if (!page) return;
    if (!page->ok()) {
      pollLog.error("Could not parse Orvo body. [{}]", page->error);
      return;
    }
    pollLog.info("Orvo has [{}] devices(s) registered.", page->devices.size());
    for (const DeviceRecord& device : page->devices) {
      // A stop, or another instance taking over, ends the poll before its next device.
      if (!singletonStepsAllowed()) return;
      heartbeat(Loop::Main);
      if (device.Pac.empty()) {
        pollLog.debug("Device not a Sigfox device when PAC is nil. [{}]", device.DeviceID);
        continue;
      }
      pollLog.debug("Retrieve device data from Sigfox. [{}]", device.DeviceID);
      metrics::polledDevice();
      const std::int64_t now = nowSeconds();
      std::int64_t lastUpdate = device.DeviceLastUpdated / 1000;
      if (device.DeviceLastUpdated == 0) {
        warnNeverUpdated();
        lastUpdate = now - kNeverUpdatedLookBack;
      }
      const std::int64_t age = now - lastUpdate;
      const std::int64_t firstOffset = (age >= kWindowStart && age <= kWindowEnd) ? 100 : 0;
      if (auto error = retrieveAndProcessSigfoxDeviceMessages(platform, sigfox, decoding, device,
                                                              firstOffset, kMessagePageSize)) {
        pollLog.error("Could not fetch messages for Sigfox device. [{}]", *error);
        continue;
      }
      if (firstOffset == 100) {
        pause();
        if (!singletonStepsAllowed()) return;
        retrieveAndProcessSigfoxDeviceMessages(platform, sigfox, decoding, device, 0,
                                               kMessagePageSize);
      }
    }
    if (static_cast<std::int64_t>(page->devices.size()) < kPlatformPageSize) return;
  }
}

}  // namespace orvo
