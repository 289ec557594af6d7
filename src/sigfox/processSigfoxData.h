// The poll's upload of one received Sigfox message: its frame documents (platform/frameDocuments.h)
// posted to the platform one after another, the caller waiting for each answer.
#pragma once

#include <functional>
#include <string>

#include "decoding/decodingSettings.h"
#include "decoding/sigfoxMessage.h"
#include "platform/frameDocuments.h"
#include "platform/platformAnswer.h"

namespace orvo {

// Sends one document and returns the platform's answer, read once.
using DocumentUpload = std::function<PlatformAnswer(const std::string& document)>;

// Decodes the message's payload and posts each result frame, in order, until one is not taken
// (the poll's rules, platform/frameDocuments.h).
UploadOutcome processSigfoxData(const SigfoxMessage& message, const DocumentUpload& upload,
                                const DecodingSettings& decoding);

}  // namespace orvo
