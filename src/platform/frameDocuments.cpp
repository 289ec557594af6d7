#include "platform/frameDocuments.h"

#include <charconv>
#include <cmath>

#include "core/logger.h"
#include "decoding/resultFrame.h"
#include "decoding/resultFrameStructure.h"
#include "support/hex.h"

namespace orvo {
namespace {

const Log sigfoxLog("sigfox");

// A 32-bit float from decimal text; 0 for empty text, text that is not a number, and values
// a document could not carry (NaN, infinities, out of range).
float snrValue(std::string_view text) {
  if (!text.empty() && text[0] == '+') {  // "+7.5" is a number too, "+-7.5" is not
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return 0;
  }
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return 0;
  return value;
}

}  // namespace

Expected<std::vector<FrameDocument>> buildFrameDocuments(const SigfoxMessage& message,
                                                         const DecodingSettings& decoding) {
  sigfoxLog.debug("Process Sigfox Message [{}]", message.Data);
  std::vector<std::uint8_t> payload;
  if (auto error = decodeHex(message.Data, payload)) {
    sigfoxLog.error("Could not process Sigfox frame. [{}]", *error);
    return Unexpected(*error);
  }
  std::vector<FrameDocument> documents;
  for (ResultFrame frame : processData(payload, decoding)) {
    MetaInformation& meta = frame.MetaInfo;
    meta.Serial = message.Device.ID;
    meta.DeviceType = "Sigfox";
    meta.SequenceNo = message.SeqNumber;
    meta.Received = std::to_string(epochMilliseconds(message.Time));
    meta.Snr = snrValue(message.Snr);
    SerialisedFrame document = serialiseResultFrame(frame);
    if (!document.text) {
      sigfoxLog.error("Error marshalling to JSON. [{}]", document.error);
      documents.push_back({std::nullopt, std::move(document.error)});
      continue;
    }
    sigfoxLog.debug("Sigfox data frame. [{}]", *document.text);
    documents.push_back({std::move(*document.text), {}});
  }
  return documents;
}

bool UploadTally::unserialisable(const std::string& error) {
  if (outcome_.kind == UploadOutcome::Kind::Delivered) {
    outcome_ = {UploadOutcome::Kind::Undeliverable, {}, "a frame cannot be serialised: " + error};
  }
  return mode_ == UploadMode::Replay;
}

bool UploadTally::answered(const PlatformAnswer& answer) {
  using Kind = UploadOutcome::Kind;
  using Verdict = PlatformAnswer::Verdict;
  const auto stopper = [](Kind k) {
    return k == Kind::NotTaken || k == Kind::Held || k == Kind::Misdirected;
  };
  // The first frame not taken (or held, or misdirected) names the outcome, even after a refusal
  // or a frame that cannot be serialised; a refusal only when all before it went.
  auto first = [&](Kind kind) {
    const bool stops = stopper(kind);
    if (stops ? !stopper(outcome_.kind) : outcome_.kind == Kind::Delivered) {
      outcome_ = {kind, answer, answer.detail};
    }
    return !stops;
  };
  switch (answer.verdict) {
    case Verdict::Taken:
    case Verdict::DeviceUnknown:  // never an upload's
      return true;
    case Verdict::NotNow:
    case Verdict::Interrupted:
    case Verdict::Withheld:
      return first(Kind::NotTaken);
    case Verdict::DeviceHeld:
      return first(Kind::Held);
    case Verdict::Misdirected:
      return first(Kind::Misdirected);
    case Verdict::Refused:
      return first(Kind::Refused);
  }
  return true;
}

}  // namespace orvo
