// Sigfox message polling: the platform's registered Sigfox devices, page by page, and for
// each the messages sent since the platform last heard from it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "decoding/decodingSettings.h"
#include "peers/orvoPlatform.h"
#include "peers/sigfoxApi.h"
#include "platform/deviceRegister.h"
#include "platform/platformAnswer.h"
#include "support/clock.h"

namespace orvo {

// One of the poll's uploads: a frame document of a device's message, sent when the platform
// breaker lets it and answered once (Withheld when it does not).
using PollUpload =
    std::function<PlatformAnswer(const std::string& device, const std::string& document)>;

// What a poll works with, handed down by the service. Its "now" and its pauses are `clock`'s;
// `mayGoOn` says no at a stop or once another instance took the poll over.
struct Poll {
  OrvoPlatform& platform;  // the device pages
  SigfoxApi& sigfox;
  const DecodingSettings& decoding;
  Clock& clock;
  std::function<bool()> mayGoOn;
  PollUpload upload;
  std::size_t concurrency = 1;  // PollConcurrency
};

// One complete poll; the main loop calls it on every polling tick. The platform's pages are
// read one after another; the devices of a page are polled `concurrency` at a time, each
// device's requests in their order; 1 polls one device after another on the calling thread.
// Returns when every device's work is done, or once `mayGoOn` says no (a stop, a lost election)
// before a device's next step; the workers' requests in flight are given up then too. A message
// the platform did not take ends its device's page: the next poll fetches it again, since the
// platform's last update of the device did not move past it. While the platform breaker holds
// every request the poll ends, with one record.
void runSigfoxPoll(const Poll& poll);

// How the fetch and upload of one page of a device's messages ended.
struct PageEnd {
  enum class Kind {
    Done,         // every message uploaded, or none to upload
    FetchFailed,  // the page could not be fetched or read (`error`)
    NotTaken,     // a message the platform did not take; the later ones wait for the next poll
    BreakerOpen,  // the platform breaker held an upload: the poll ends
  };
  Kind kind = Kind::Done;
  std::string error;
};

// Fetches one page of one device's messages and uploads them in time order.
PageEnd retrieveAndProcessSigfoxDeviceMessages(const Poll& poll, const DeviceRecord& device,
                                               std::int64_t offset, std::int64_t limit);

inline constexpr std::int64_t kPlatformPageSize = 1000;
inline constexpr std::int64_t kMessagePageSize = 100;

}  // namespace orvo
