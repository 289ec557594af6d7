#include "sigfox/polling.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "core/heartbeat.h"
#include "core/logger.h"
#include "core/metrics.h"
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
std::int64_t nowSeconds(Clock& clock) {
  return std::chrono::floor<std::chrono::seconds>(clock.wall().time_since_epoch()).count();
}

void pause(Clock& clock) { clock.sleepFor(kPause); }

// A Sigfox 429 is waited out as the API asks (Retry-After, seconds or an HTTP date), at least
// the usual pause; never so long that one device holds its worker for minutes.
constexpr std::chrono::seconds kLongestRetryAfter{60};

void waitOutTooManyRequests(const http::Response& r, Clock& clock) {
  const auto asked =
      http::parseRetryAfter(http::findHeader(r.headers, "Retry-After").value_or(""), clock.wall());
  const auto wait =
      std::clamp(asked.value_or(kPause), std::chrono::seconds(kPause), kLongestRetryAfter);
  heartbeat(Loop::Main);
  clock.sleepFor(wait);
  heartbeat(Loop::Main);
}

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

PageEnd retrieveAndProcessSigfoxDeviceMessages(const Poll& poll, const DeviceRecord& device,
                                               std::int64_t offset, std::int64_t limit) {
  Clock& clock = poll.clock;
  SigfoxApi& sigfox = poll.sigfox;
  const std::int64_t now = nowSeconds(clock);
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
      return {PageEnd::Kind::FetchFailed, result.error()};
    }
    const http::Response& r = result.response();
    if (r.code == 200) break;
    sigfoxLog.info("Received error response message [{}]", r.status);
    if (r.code == 404 || r.code == 403) {
      return {PageEnd::Kind::FetchFailed, notFoundOrForbidden(device, r)};
    }
    if (r.code == 429) {
      waitOutTooManyRequests(r, clock);
    } else {
      pause(clock);
    }
    if (attempt == kAttempts) {
      sigfoxLog.warn("Retry failed for this device [{}]", device.Euid);
      return {PageEnd::Kind::FetchFailed, "retry failed"};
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
    return {PageEnd::Kind::FetchFailed, *error};
  }
  metrics::polledMessages(page.Data.size());
  std::stable_sort(page.Data.begin(), page.Data.end(),
                   [](const auto& a, const auto& b) { return a.Time < b.Time; });
  for (const SigfoxMessage& message : page.Data) {
    sigfoxLog.info("Sigfox message for [{}] received on [{}] value: [{}]. Status [{}]",
                   message.Device.ID, epochMilliseconds(message.Time), message.Data,
                   response.status);
    const UploadOutcome outcome = processSigfoxData(
        message,
        [&](const std::string& document) { return poll.upload(message.Device.ID, document); },
        poll.decoding);
    if (outcome.answer.verdict == PlatformAnswer::Verdict::Withheld) {
      return {PageEnd::Kind::BreakerOpen, outcome.detail};
    }
    switch (outcome.kind) {
      case UploadOutcome::Kind::NotTaken:
      case UploadOutcome::Kind::Held:
      case UploadOutcome::Kind::Misdirected:
        // Its later messages would move the platform's last update past this one, which would
        // then never be fetched again.
        sigfoxLog.warn(
            "The platform did not take the message of [{}] received on [{}]; its later messages "
            "wait for the next poll. [{}]",
            message.Device.ID, epochMilliseconds(message.Time), outcome.detail);
        return {PageEnd::Kind::NotTaken, outcome.detail};
      default:
        break;
    }
  }
  return {};
}

namespace {

// One device of a platform page: its one or two message pages, in their order. False when the
// platform breaker held an upload.
bool pollDevice(const Poll& poll, const DeviceRecord& device) {
  heartbeat(Loop::Main);
  if (device.Pac.empty()) {
    pollLog.debug("Device not a Sigfox device when PAC is nil. [{}]", device.DeviceID);
    return true;
  }
  pollLog.debug("Retrieve device data from Sigfox. [{}]", device.DeviceID);
  metrics::polledDevice();
  const std::int64_t now = nowSeconds(poll.clock);
  std::int64_t lastUpdate = device.DeviceLastUpdated / 1000;
  if (device.DeviceLastUpdated == 0) {
    warnNeverUpdated();
    lastUpdate = now - kNeverUpdatedLookBack;
  }
  const std::int64_t age = now - lastUpdate;
  const std::int64_t firstOffset = (age >= kWindowStart && age <= kWindowEnd) ? 100 : 0;
  PageEnd end = retrieveAndProcessSigfoxDeviceMessages(poll, device, firstOffset, kMessagePageSize);
  if (end.kind == PageEnd::Kind::FetchFailed) {
    pollLog.error("Could not fetch messages for Sigfox device. [{}]", end.error);
    return true;
  }
  if (end.kind == PageEnd::Kind::Done && firstOffset == 100) {
    pause(poll.clock);
    if (!poll.mayGoOn()) return true;
    end = retrieveAndProcessSigfoxDeviceMessages(poll, device, 0, kMessagePageSize);
  }
  return end.kind != PageEnd::Kind::BreakerOpen;
}

// The devices of one platform page, `concurrency` at a time, each taken in list order by the
// next free worker. False when a stop, a lost election or the platform breaker ended the page
// early: the poll ends.
bool pollDevices(const Poll& poll, const std::vector<DeviceRecord>& devices) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ended{false};
  std::atomic<bool> held{false};
  auto work = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= devices.size() || held) return;
      // A stop, or another instance taking over, ends the poll before its next device.
      if (!poll.mayGoOn()) {
        ended = true;
        return;
      }
      if (!pollDevice(poll, devices[i])) held = true;
    }
  };
  const std::size_t workers = std::min(std::max<std::size_t>(poll.concurrency, 1), devices.size());
  std::vector<std::thread> threads;
  // The calling thread is one of the workers; the others work for its loop, so their requests
  // keep it alive for the watchdog, and like it they give up their requests in flight once the
  // poll is no longer this instance's.
  for (std::size_t i = 1; i < workers; ++i) {
    try {
      threads.emplace_back([&work, &poll, loop = currentLoop()] {
        const LoopThread inLoop(loop);
        http::giveUpThisThreadsRequestsWhen([&poll] { return !poll.mayGoOn(); });
        work();
      });
    } catch (const std::system_error& e) {
      // Fewer workers than asked for still poll every device.
      pollLog.warn("Could not start a polling worker; [{}] poll instead. [{}]", threads.size() + 1,
                   e.what());
      break;
    }
  }
  work();
  for (std::thread& t : threads) t.join();
  if (held) {
    sigfoxLog.warn(
        "The poll ended early: the platform breaker holds every upload; the next poll fetches "
        "what is left");
  }
  return !ended && !held;
}

}  // namespace

void runSigfoxPoll(const Poll& poll) {
  metrics::pollStarted();
  for (std::int64_t offset = 0;; offset += kPlatformPageSize) {
    const auto page = poll.platform.fetchDevicePage(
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
    if (!pollDevices(poll, page->devices)) return;
    if (static_cast<std::int64_t>(page->devices.size()) < kPlatformPageSize) return;
  }
}

}  // namespace orvo
