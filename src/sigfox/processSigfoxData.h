// The poll's upload of one received Sigfox message: its frame documents (platform/frameDocuments.h)
// posted to the platform one after another, the caller waiting for each answer.
#pragma once

#include "decoding/decodingSettings.h"
#include "decoding/sigfoxMessage.h"
#include "peers/orvoPlatform.h"
#include "platform/frameDocuments.h"

namespace orvo {

// Decodes the message's payload and posts each result frame, in order, to the platform.
UploadOutcome processSigfoxData(const SigfoxMessage& message, OrvoPlatform& platform,
                                const DecodingSettings& decoding,
                                UploadMode mode = UploadMode::Polling);

}  // namespace orvo
