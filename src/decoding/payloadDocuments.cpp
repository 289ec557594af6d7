/*
 * Runs one payload through the whole decoding chain: settings from the configuration, frames from
 * processData(), then one text per frame. Failures come back in problem and error. A lookup table
 * that cannot be loaded leaves no documents at all, while a frame that cannot be serialised keeps
 * those of the frames before it.
 */
#include "decoding/payloadDocuments.h"

#include <fmt/format.h>

#include "decoding/conversion.h"
#include "decoding/decodingSettings.h"
#include "decoding/resultFrame.h"
#include "decoding/resultFrameStructure.h"

namespace orvo {

PayloadDocuments decodePayloadDocuments(const std::vector<std::uint8_t>& payload,
                                        const Configuration& config) {
  PayloadDocuments out;
  // Only Nelva frames convert to dBm; other payloads decode without a lookup table at hand.
  DbmConversion conversion;
  // The low five bits of the first byte decide, so 0x05 and 0x25 both match. The test for an empty
  // payload must come first, as there is no first byte to read then.
  if (!payload.empty() && (payload[0] & 0x1F) == 5) {
    auto loaded =
        loadDbmConversion(config.LookupTableFile, conversionMethodFor(config.LookupMethod));
    if (!loaded) {
      out.problem = PayloadDocuments::Problem::LookupTable;
      out.error =
          "Could not load lookup table file [" + config.LookupTableFile + "]: " + loaded.error();
      return out;
    }
    conversion = std::move(*loaded);
  }
  const DecodingSettings settings = buildDecodingSettings(config, std::move(conversion));
  const std::vector<ResultFrame> frames = processData(payload, settings);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SerialisedFrame document = serialiseResultFrame(frames[i]);
    if (!document.text) {
      out.problem = PayloadDocuments::Problem::Unserialisable;
      // Frames are counted from 1 in the message, so index 1 of three reads "frame 2 of 3".
      out.error = fmt::format("frame {} of {} ({}) cannot be serialised: {}", i + 1, frames.size(),
                              frames[i].MetaInfo.MessageType, document.error);
      return out;
    }
    out.documents.push_back(std::move(*document.text));
  }
  return out;
}

}  // namespace orvo
