// Payload hex text through the frame parser to the documents the service would post, under
// both dBm conversions: every document serialises to JSON that parses back, or fails because
// a float is not finite.
#include <cstdint>
#include <string>
#include <vector>

#include "decoding/conversion.h"
#include "decoding/decodingSettings.h"
#include "decoding/resultFrame.h"
#include "decoding/resultFrameStructure.h"
#include "fuzzSupport.h"
#include "support/hex.h"
#include "support/json.h"

namespace {

void decodeAll(const std::vector<std::uint8_t>& payload, const orvo::DecodingSettings& settings) {
  for (const orvo::ResultFrame& frame : orvo::processData(payload, settings)) {
    const orvo::SerialisedFrame document = orvo::serialiseResultFrame(frame);
    if (document.text) {
      if (!orvo::parseJson(*document.text).value) {
        orvo::fuzz::broken("a serialised document parses back", *document.text);
      }
    } else if (document.error.find("NaN") == std::string::npos &&
               document.error.find("Inf") == std::string::npos) {
      orvo::fuzz::broken("only a non-finite float fails serialisation", document.error);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvo::fuzz::quietLogs();
  std::vector<std::uint8_t> payload;
  if (orvo::decodeHex(std::string_view(reinterpret_cast<const char*>(data), size), payload)) {
    return 0;
  }
  static const orvo::DecodingSettings byFormula =
      orvo::buildDecodingSettings({}, {orvo::ConversionMethod::Algorithm, {}});
  static const orvo::DecodingSettings byTable = orvo::buildDecodingSettings(
      {}, {orvo::ConversionMethod::Table, {{1.0f, -40.0f}, {2.0f, -30.0f}, {1000.0f, -20.0f}}});
  decodeAll(payload, byFormula);
  decodeAll(payload, byTable);
  return 0;
}
