// The frame parser: one raw payload in, the result frames of its frame type out.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/configuration.h"
#include "decoding/conversion.h"
#include "decoding/decodingSettings.h"
#include "decoding/resultFrame.h"

namespace orvo {

// The twelve frame bytes every builder reads: byte 0 holds the frame type (bits 0-4) and
// the layout revision (bits 5-7).
using Frame = std::array<std::uint8_t, 12>;

// The frame of a non-empty payload. Frame types 0 to 3 mark absent measurements with 0xFF,
// so from the first 0xFF at byte 2 or later, or from the end of the payload, every byte is
// 0xFF; higher frame types copy the payload and leave missing bytes 0x00. Byte 1 of a
// one-byte payload reads as that padding too. Bytes beyond the twelfth are ignored.
Frame normaliseFrame(std::span<const std::uint8_t> payload);

// Decodes one payload into the frames to upload, in upload order; empty for an empty
// payload and for frame types 8 to 31. Only Update, MetaInfo.MessageType and
// MetaInfo.Revision are filled. The result depends on the payload and the settings alone;
// safe on several threads at once.
std::vector<ResultFrame> processData(std::span<const std::uint8_t> payload,
                                     const DecodingSettings& settings);

// Frame types 0 (alert), 1 (trend with GPS) and 2 (trend with accelerometer); nothing for
// any other frame type.
std::vector<ResultFrame> buildOriginalFrame(const Frame& frame,
                                            std::span<const DigitalInput> digitalInputs);
// Frame type 3: an alert frame, then a trend frame.
std::vector<ResultFrame> buildCombinedFrame(const Frame& frame,
                                            std::span<const DigitalInput> digitalInputs);
// Frame type 4: an alert frame, then a trend frame; the Brenlo inputs and the PT1000 label of
// the settings.
std::vector<ResultFrame> buildBrenloFrame(const Frame& frame, const DecodingSettings& settings);
// Frame type 5: one combined frame with millivolt and dBm readings.
std::vector<ResultFrame> buildNelvaFrame(const Frame& frame, const DbmConversion& conversion);
// Frame type 6: an alert frame, then a trend frame.
std::vector<ResultFrame> buildDravoFrame(const Frame& frame);
// Frame type 7: one combined frame.
std::vector<ResultFrame> buildPressureFrame(const Frame& frame,
                                            std::span<const DigitalInput> brenloInputs);

}  // namespace orvo
