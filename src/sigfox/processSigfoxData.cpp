/*
 * Builds a message's frame documents, then uploads them one by one while a tally decides whether
 * to go on.
 */
#include "sigfox/processSigfoxData.h"

namespace orvo {

UploadOutcome processSigfoxData(const SigfoxMessage& message, const DocumentUpload& upload,
                                const DecodingSettings& decoding) {
  auto documents = buildFrameDocuments(message, decoding);
  // Returns before the first upload, so no part of such a message is sent.
  if (!documents) {
    return {UploadOutcome::Kind::Undeliverable,
            {},
            "the payload is not hexadecimal: " + documents.error()};
  }
  UploadTally tally(UploadMode::Polling);
  for (const FrameDocument& document : *documents) {
    // A document without text is never uploaded, yet its error still counts in the tally.
    const bool goOn = document.text ? tally.answered(upload(*document.text))
                                    : tally.unserialisable(document.error);
    if (!goOn) break;
  }
  return tally.outcome();
}

}  // namespace orvo
