#include "sigfox/processSigfoxData.h"

#include <charconv>
#include <cmath>

#include "core/logger.h"
#include "decoding/resultFrame.h"
#include "decoding/resultFrameStructure.h"
#include "platform/orvo.h"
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

UploadOutcome processSigfoxData(const SigfoxMessage& message, OrvoPlatform& platform,
                                const DecodingSettings& decoding, UploadMode mode) {
  using Kind = UploadOutcome::Kind;
  sigfoxLog.debug("Process Sigfox Message [{}]", message.Data);
  std::vector<std::uint8_t> payload;
  if (auto error = decodeHex(message.Data, payload)) {
    sigfoxLog.error("Could not process Sigfox frame. [{}]", *error);
    return {Kind::Undeliverable, "the payload is not hexadecimal: " + *error, {}};
  }
  UploadOutcome outcome;
  for (ResultFrame frame : processData(payload, decoding)) {
    MetaInformation& meta = frame.MetaInfo;
    meta.Serial = message.Device.ID;
    meta.DeviceType = "Sigfox";
    meta.SequenceNo = message.SeqNumber;
    meta.Received = std::to_string(epochMilliseconds(message.Time));
    meta.Snr = snrValue(message.Snr);
    const SerialisedFrame document = serialiseResultFrame(frame);
    if (!document.text) {
      sigfoxLog.error("Error marshalling to JSON. [{}]", document.error);
      if (outcome.kind == Kind::Delivered) {
        outcome = {Kind::Undeliverable, "a frame cannot be serialised: " + document.error, {}};
      }
      if (mode == UploadMode::Polling) break;
      continue;
    }
    sigfoxLog.debug("Sigfox data frame. [{}]", *document.text);
    const PlatformVerdict verdict = judgePlatformAnswer(platform.uploadFrame(*document.text));
    switch (verdict.kind) {
      case PlatformVerdict::Kind::Taken:
        break;
      case PlatformVerdict::Kind::NotNow:
      case PlatformVerdict::Kind::Misdirected:
        if (outcome.kind != Kind::NotTaken && outcome.kind != Kind::Misdirected) {
          outcome = {
              verdict.kind == PlatformVerdict::Kind::NotNow ? Kind::NotTaken : Kind::Misdirected,
              verdict.detail, verdict.retryAfter};
        }
        if (mode == UploadMode::Replay) return outcome;
        break;
      case PlatformVerdict::Kind::Refused:
        if (outcome.kind == Kind::Delivered) outcome = {Kind::Refused, verdict.detail, {}};
        break;
    }
  }
  return outcome;
}

}  // namespace orvo
