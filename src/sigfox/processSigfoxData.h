// The road every received Sigfox message travels, polled or replayed from the cache: its
// payload decoded into result frames, each completed with the message's meta information and
// uploaded to the platform.
#pragma once

#include <string>

#include "decoding/decodingSettings.h"
#include "peers/orvoPlatform.h"
#include "peers/sigfoxApi.h"

namespace orvo {

// Polling goes on with the next frame whatever became of one, and drops the rest of a message
// at a frame that cannot be serialised. Replay stops at the first frame the platform did not
// take now or answered as if the service were pointed or logged in wrongly (its file stays and
// is posted again, whole), and posts every other frame before it reports one the platform
// refused or that cannot be serialised. Either way the outcome names the first frame not
// taken, else the first reason the message cannot be delivered.
enum class UploadMode { Polling, Replay };

struct UploadOutcome {
  enum class Kind {
    Delivered,      // every frame was taken (2xx), or there was nothing to post
    NotTaken,       // the platform could not take a frame now: no answer, or 408, 429, 5xx
    Misdirected,    // a 3xx, 401, 403, 404 ... (see PlatformVerdict): pointed or logged in wrongly
    Refused,        // the platform refused a frame with another 4xx
    Undeliverable,  // the payload is not hexadecimal or a frame cannot be serialised
  };
  Kind kind = Kind::Delivered;
  // The answer to a frame not taken or refused (PlatformVerdict::detail); the reason it is
  // undeliverable.
  std::string detail;
  std::string retryAfter;  // NotTaken: the answer's Retry-After header, as sent
};

// Decodes the message's payload and posts each result frame, in order, to the platform.
UploadOutcome processSigfoxData(const SigfoxMessage& message, OrvoPlatform& platform,
                                const DecodingSettings& decoding,
                                UploadMode mode = UploadMode::Polling);

}  // namespace orvo
