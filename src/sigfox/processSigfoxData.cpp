#include "sigfox/processSigfoxData.h"

namespace orvo {

UploadOutcome processSigfoxData(const SigfoxMessage& message, OrvoPlatform& platform,
                                const DecodingSettings& decoding, UploadMode mode) {
  auto documents = buildFrameDocuments(message, decoding);
  if (!documents) {
    return {UploadOutcome::Kind::Undeliverable,
            {},
            "the payload is not hexadecimal: " + documents.error()};
  }
  UploadTally tally(mode);
  for (const FrameDocument& document : *documents) {
    const bool goOn = document.text ? tally.answered(platform.uploadFrame(*document.text))
                                    : tally.unserialisable(document.error);
    if (!goOn) break;
  }
  return tally.outcome();
}

}  // namespace orvo
