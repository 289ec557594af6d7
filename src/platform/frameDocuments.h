// The step every received Sigfox message takes to the platform, polled or replayed from the
// cache: its payload decoded into result frame documents, each completed with the message's meta
// information, and the tally of their uploads' answers. The poll's blocking upload
// (sigfox/processSigfoxData.h) and the delivery road's turns (delivery/deviceTurn.h) both use it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "decoding/decodingSettings.h"
#include "decoding/sigfoxMessage.h"
#include "platform/platformAnswer.h"
#include "support/expected.h"

namespace orvo {

// Both stop at the first frame the platform did not take now, held or that was misdirected (or
// that the breaker withheld): the replay's file stays and is posted again, whole; the poll ends
// the device's page there, and its next poll fetches the message again, since the platform's last
// update of the device did not move past it. Polling drops the rest of a message at a frame that
// cannot be serialised; replay posts every other frame before it reports one the platform refused
// or that cannot be serialised. Either way the outcome names the first frame not taken, else the
// first reason the message cannot be delivered.
enum class UploadMode { Polling, Replay };

struct UploadOutcome {
  enum class Kind {
    Delivered,      // every frame was taken (2xx), or there was nothing to post
    NotTaken,       // the platform could not take a frame now (NotNow), or the service stops
    Held,           // the platform's word on this device (DeviceHeld)
    Misdirected,    // the service is pointed or logged in wrongly
    Refused,        // the platform refused a frame (another 4xx)
    Undeliverable,  // the payload is not hexadecimal or a frame cannot be serialised
  };
  Kind kind = Kind::Delivered;
  // The answer to the frame the outcome is about (all but Delivered and Undeliverable).
  PlatformAnswer answer;
  // The answer's detail, or the reason the message is undeliverable.
  std::string detail;
};

// One result frame of a message: its document, or why it cannot be serialised.
struct FrameDocument {
  std::optional<std::string> text;
  std::string error;  // when there is no text
};

// The frames a message's payload decodes to, each completed with the message's meta
// information, in order; the error of a payload that is not hexadecimal.
Expected<std::vector<FrameDocument>> buildFrameDocuments(const SigfoxMessage& message,
                                                         const DecodingSettings& decoding);

// The outcome of a message's uploads, frame by frame in order, with the rules of the mode; each
// step says whether to go on with the next frame.
class UploadTally {
 public:
  explicit UploadTally(UploadMode mode) : mode_(mode) {}
  bool unserialisable(const std::string& error);
  bool answered(const PlatformAnswer& answer);
  const UploadOutcome& outcome() const { return outcome_; }

 private:
  UploadMode mode_;
  UploadOutcome outcome_;
};

}  // namespace orvo
