/*
 * Turns one raw payload into the result frames to upload. processData brings the payload to twelve
 * bytes with normaliseFrame, takes the frame type from the low five bits of byte 0 and hands the
 * frame to the builder of that type. The builders read fixed byte positions and write through the
 * reference that addFrame returns. Where a measurement can be absent, its marker depends on the
 * layout: 0xFF for types 0 to 3, mostly 0x80 or 0x00 above that, so a check can't be carried over
 * from one builder to another.
 */
#include "decoding/resultFrameStructure.h"

#include <algorithm>

#include "core/logger.h"
#include "decoding/conversion.h"
#include "decoding/elementDecoders.h"

namespace orvo {
namespace {

const Log parserLog("frame-parser");

// Byte 0 packs two numbers: 0x24 is 001 00100 in binary, so frame type 4 in revision 1.
int frameTypeOf(const Frame& f) { return f[0] & 0x1F; }
std::int64_t revisionOf(const Frame& f) { return (f[0] >> 5) & 0x07; }
// The detour through int8_t brings in the sign before widening: 0xF6 becomes -10, not 246.
std::int64_t signedByte(std::uint8_t b) { return static_cast<std::int8_t>(b); }
unsigned bigEndian16(std::uint8_t high, std::uint8_t low) { return (high << 8) | low; }

// Frames are built in place: a result frame is a large record, and decoding is cheap next
// to moving it around.
UpdateFrame& addFrame(std::vector<ResultFrame>& frames, const char* messageType,
                      std::int64_t revision) {
  // The reference handed back lasts until the vector grows past its capacity. Builders of two
  // frames reserve both places first, so the second call doesn't move the first frame.
  ResultFrame& r = frames.emplace_back();
  r.MetaInfo.MessageType = messageType;
  r.MetaInfo.Revision = revision;
  return r.Update;
}

// 24-bit two's complement in units of 0.0001 degrees, multiplied at single precision.
float coordinate(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
  std::uint32_t raw = (std::uint32_t{b0} << 16) | (std::uint32_t{b1} << 8) | b2;
  // Copies the sign bit of the 24-bit value into the top byte, so that the cast below sees a
  // negative number: 0xFFFFFF becomes -1, or -0.0001 degrees, while 0x07A120 is 500000, or 50
  // degrees.
  if ((raw & 0x800000u) != 0) raw |= 0xFF000000u;
  return static_cast<float>(static_cast<std::int32_t>(raw)) * 0.0001f;
}

// Shared by frame types 1 and 2, which differ only in bytes 6 to 11: two 24-bit coordinates or
// three 16-bit axes. In a frame from normaliseFrame a 0xFF in one of bytes 2 to 5 has spread to
// the end, so an absent temperature takes humidity, air pressure and light with it.
void fillTrendRecord(UpdateFrame& u, const Frame& f, int frameType) {
  u.BatteryLevel = f[1];
  if (frameType == 1) {
    // No coordinate marks an absent position, so the record is always sent.
    u.GPS.push_back({.ID = 1,
                     .Latitude = coordinate(f[6], f[7], f[8]),
                     .Longitude = coordinate(f[9], f[10], f[11])});
  } else {
    const unsigned x = bigEndian16(f[6], f[7]);
    const unsigned y = bigEndian16(f[8], f[9]);
    const unsigned z = bigEndian16(f[10], f[11]);
    // One axis at 0xFFFF drops the whole reading. These axes are unsigned 16-bit values, unlike
    // the signed bytes that signedAxes takes.
    if (x != 0xFFFF && y != 0xFFFF && z != 0xFFFF) {
      u.Accelerometer.push_back({.ID = 1, .X = x, .Y = y, .Z = z});
    }
  }
  // The marker is tested on the raw byte, before the sign is applied. As 0xFF would decode to -1,
  // that temperature can't be reported in this layout.
  if (f[2] != 0xFF) u.Temperature.push_back({.ID = 1, .Measurement = signedByte(f[2])});
  if (f[3] != 0xFF) u.Humidity.push_back({.ID = 1, .Measurement = f[3]});
  const float airPressure = f[4];
  // Comparing floats for equality is exact here, since a float holds every byte value without
  // rounding.
  if (airPressure != 255.0f) u.AirPressure.push_back({.ID = 1, .Measurement = airPressure});
  if (f[5] != 0xFF) u.AmbientLight.push_back({.ID = 1, .Measurement = f[5]});
}

AccelerometerReading signedAxes(std::uint8_t x, std::uint8_t y, std::uint8_t z) {
  return {.ID = 1, .X = signedByte(x), .Y = signedByte(y), .Z = signedByte(z)};
}

// One step of the byte is 20, so 165 gives 3300 and the largest result is 5100.
float voltage(std::uint8_t b) { return static_cast<float>(b) * 20.0f; }
float current(std::uint8_t b) { return static_cast<float>(b) * 0.1f; }

}  // namespace

// For example the type 1 payload 01 64 15 FF 03 keeps its first three bytes, and everything from
// byte 3 on becomes 0xFF, the received 03 included.
Frame normaliseFrame(std::span<const std::uint8_t> payload) {
  Frame frame{};
  // Without this return payload[0] would read past the end. The zeroed frame looks like type 0,
  // revision 0, so processData turns empty payloads away before it calls here.
  if (payload.empty()) return frame;
  frame[0] = payload[0];
  const bool padded = (payload[0] & 0x1F) <= 3;
  // Byte 1 is taken as received; a one-byte payload reads it as its padding would.
  if (payload.size() > 1) {
    frame[1] = payload[1];
  } else {
    frame[1] = padded ? 0xFF : 0x00;
  }
  // Bounds both loops below: a long payload is cut at the twelfth byte and a short one isn't read
  // past its end.
  const std::size_t n = std::min(payload.size(), frame.size());
  if (padded) {
    bool absent = false;
    for (std::size_t i = 2; i < frame.size(); ++i) {
      // Once absent is set it stays set. The test of i against n must come before payload[i], as
      // it is what stops the read beyond a short payload.
      absent = absent || i >= n || payload[i] == 0xFF;
      frame[i] = absent ? 0xFF : payload[i];
    }
  } else {
    // Bytes from n on keep the 0x00 that Frame{} gave them.
    for (std::size_t i = 2; i < n; ++i) frame[i] = payload[i];
  }
  return frame;
}

std::vector<ResultFrame> processData(std::span<const std::uint8_t> payload,
                                     const DecodingSettings& settings) {
  if (payload.empty()) {
    parserLog.warn("Received empty frame, ignoring it");
    return {};
  }
  // The format texts bracket the byte lists, which formatBytes brackets as well: [[1 5 22]].
  const bool debug = debugEnabled();
  if (debug) {
    parserLog.debug("Processing data [{}] with length of [{}]", formatBytes(payload),
                    payload.size());
  }
  const Frame frame = normaliseFrame(payload);
  const int frameType = frameTypeOf(frame);
  if (debug) {
    // Has to match the limit for padding in normaliseFrame, or the log would describe the frame
    // wrongly.
    if (frameType <= 3) {
      parserLog.debug("Padded data [{}]", formatBytes(frame));
    } else {
      parserLog.debug("Brenlo-Frame and higher not padded. Raw data [{}]", formatBytes(frame));
    }
  }
  switch (frameType) {
    case 3:
      return buildCombinedFrame(frame, settings.digitalInputs);
    case 4:
      return buildBrenloFrame(frame, settings);
    case 5:
      return buildNelvaFrame(frame, settings.conversion);
    case 6:
      return buildDravoFrame(frame);
    case 7:
      return buildPressureFrame(frame, settings.brenloInputs);
    // Takes types 0, 1 and 2, and also 8 to 31, for which buildOriginalFrame returns an empty
    // list.
    default:
      return buildOriginalFrame(frame, settings.digitalInputs);
  }
}

std::vector<ResultFrame> buildOriginalFrame(const Frame& frame,
                                            std::span<const DigitalInput> digitalInputs) {
  const int frameType = frameTypeOf(frame);
  const std::int64_t revision = revisionOf(frame);
  std::vector<ResultFrame> frames;
  if (frameType == 0) {
    // The assignment replaces the whole Update record, so fields set on it earlier would be lost.
    // The message type and revision survive because they sit in MetaInfo, beside it.
    addFrame(frames, "Alert Frame", revision) =
        buildAlarmFrame(handleDigitalEventData(0, frame[1], digitalInputs),
                        handleAnalogueEventData(frame[2], 5), {});
  } else if (frameType == 1 || frameType == 2) {
    fillTrendRecord(addFrame(frames, "Trend Frame", revision), frame, frameType);
  }
  return frames;
}

std::vector<ResultFrame> buildCombinedFrame(const Frame& frame,
                                            std::span<const DigitalInput> digitalInputs) {
  const std::int64_t revision = revisionOf(frame);
  std::vector<ResultFrame> frames;
  frames.reserve(2);

  std::vector<DiagnosticEvent> diagnostics;
  // Byte 1 is read twice: bit 7 is the sensor fault, and the whole byte also goes to the digital
  // event decoder below.
  diagnostics.push_back(environmentSensorFault((frame[1] & 0x80) != 0));
  addFrame(frames, "Alert Frame", revision) =
      buildAlarmFrame(handleDigitalEventData(3, frame[1], digitalInputs),
                      handleAnalogueEventData(frame[2], 5), std::move(diagnostics));

  UpdateFrame& trend = addFrame(frames, "Trend Frame", revision);
  // The battery byte has no marker for absent and is passed on whatever its value, unlike the two
  // readings after it.
  trend.BatteryLevel = frame[3];
  if (frame[4] != 0xFF) trend.Temperature.push_back({.ID = 1, .Measurement = signedByte(frame[4])});
  if (frame[5] != 0xFF) trend.Humidity.push_back({.ID = 1, .Measurement = frame[5]});
  return frames;
}

std::vector<ResultFrame> buildBrenloFrame(const Frame& frame, const DecodingSettings& settings) {
  const std::int64_t revision = revisionOf(frame);
  std::vector<ResultFrame> frames;
  frames.reserve(2);

  std::vector<DiagnosticEvent> diagnostics;
  // Revision 0 gets no diagnostic entry at all, rather than one that reports no fault. From
  // revision 1 on, bit 5 of byte 2 carries the fault.
  if (revision >= 1) diagnostics.push_back(environmentSensorFault((frame[2] & 0x20) != 0));
  addFrame(frames, "Alert Frame", revision) = buildBrenloAlarmFrame(
      handleBrenloDigitalEventData(4, frame[2], settings.brenloInputs),
      handleAnalogueEventData(frame[3], 4), std::move(diagnostics), settings.pt1000Label);

  UpdateFrame& trend = addFrame(frames, "Trend Frame", revision);
  trend.BatteryLevel = frame[1];
  trend.Temperature.reserve(2);
  // 0x80 would be -128 as a signed byte, so giving it up as the marker leaves -1 (0xFF) usable
  // here. Humidity shares the marker, though it is read unsigned.
  if (frame[4] != 0x80) trend.Temperature.push_back({.ID = 1, .Measurement = signedByte(frame[4])});
  if (frame[5] != 0x80) trend.Humidity.push_back({.ID = 1, .Measurement = frame[5]});
  // Revision 0 marks an absent PT1000 channel with 0xFF, later revisions with 0x00.
  const std::uint8_t pt1000Absent = revision == 0 ? 0xFF : 0x00;
  // The channel is sent with an offset of 10, so byte 35 means 25. With the markers left out,
  // revision 0 covers -10 to 244 and later revisions -9 to 245. ID 2 keeps it apart from the
  // temperature in byte 4.
  if (frame[6] != pt1000Absent) {
    trend.Temperature.push_back(
        {.ID = 2, .Measurement = std::int64_t{frame[6]} - 10, .Label = settings.pt1000Label});
  }
  trend.CurrentReadings.push_back({.ID = 1, .Measurement = current(frame[8])});
  trend.VoltageReadings.push_back({.ID = 1, .Measurement = voltage(frame[7])});
  trend.Accelerometer.push_back(signedAxes(frame[9], frame[10], frame[11]));
  return frames;
}

std::vector<ResultFrame> buildNelvaFrame(const Frame& frame, const DbmConversion& conversion) {
  static const char* const names[] = {"PD-1 Out-1", "PD-1 Out-2", "PD-2 Out-1", "PD-2 Out-2"};
  static const char* const rawNames[] = {"PD-1 Out-1 Raw", "PD-1 Out-2 Raw", "PD-2 Out-1 Raw",
                                         "PD-2 Out-2 Raw"};
  std::vector<ResultFrame> frames;
  UpdateFrame& u = addFrame(frames, "Combined Frame", revisionOf(frame));
  // A fixed value: in this layout byte 1 isn't a battery level but the low byte of the first
  // voltage.
  u.BatteryLevel = 100;
  // The only little-endian values of all frame layouts.
  unsigned raw[4];
  float dbm[4];
  u.VoltageReadings.reserve(4);
  // Four hidden readings, one for each output, plus the two visible ones added after the loop.
  u.DecibelMilliWattReadings.reserve(6);
  for (std::size_t i = 0; i < 4; ++i) {
    // The later byte is passed as the high one, which reverses the order: bytes E8 03 give 0x03E8,
    // or 1000. The four values fill bytes 1 to 8.
    raw[i] = bigEndian16(frame[2 * i + 2], frame[2 * i + 1]);
    const auto mV = static_cast<float>(raw[i]);
    dbm[i] = convertToDbm(mV, conversion);
    const auto id = static_cast<std::int64_t>(i + 1);
    u.VoltageReadings.push_back(
        {.ID = id, .Measurement = mV, .Label = rawNames[i], .Unit = "mV", .Hidden = true});
    u.DecibelMilliWattReadings.push_back(
        {.ID = id, .Measurement = dbm[i], .Label = names[i], .Unit = "dBm", .Hidden = true});
  }
  // Each sensing point reports Out-2 once it rises above 1000, else Out-1.
  u.DecibelMilliWattReadings.push_back({.ID = 256,
                                        .Measurement = raw[1] > 1000 ? dbm[1] : dbm[0],
                                        .Label = "PD-1 Out",
                                        .Unit = "dBm"});
  // The second sensing point uses the third and fourth values. The limit is compared with the raw
  // millivolts, not the dBm value, and exactly 1000 still selects Out-1. IDs 256 and 257 stay
  // clear of the hidden readings' 1 to 4.
  u.DecibelMilliWattReadings.push_back({.ID = 257,
                                        .Measurement = raw[3] > 1000 ? dbm[3] : dbm[2],
                                        .Label = "PD-2 Out",
                                        .Unit = "dBm"});
  if (frame[9] != 0x80) u.Temperature.push_back({.ID = 1, .Measurement = signedByte(frame[9])});
  if (frame[10] != 0x80) u.Humidity.push_back({.ID = 1, .Measurement = frame[10]});
  // Just the value 0x01 counts as a power loss; another non-zero byte doesn't.
  u.DigitalInputs = std::vector<DigitalEvent>{{1, "Power Loss", frame[11] == 0x01}};
  return frames;
}

std::vector<ResultFrame> buildDravoFrame(const Frame& frame) {
  const std::int64_t revision = revisionOf(frame);
  std::vector<ResultFrame> frames;
  frames.reserve(2);

  UpdateFrame& alert = addFrame(frames, "Alert Frame", revision);
  // In the alert frame the battery level is a flag, 1 or 0, taken from the first analogue flag of
  // byte 3. The level itself, byte 1, goes into the trend frame.
  alert.BatteryLevel = handleAnalogueEventData(frame[3], 1)[0] ? 1 : 0;
  alert.DigitalInputs = handleDravoEventData(6, frame[2]);

  UpdateFrame& trend = addFrame(frames, "Trend Frame", revision);
  trend.BatteryLevel = frame[1];
  const unsigned distance = bigEndian16(frame[4], frame[5]);
  const auto cm = static_cast<float>(distance);
  // 0xFF01 and above are not valid distances; only the hidden raw record keeps them.
  trend.DistanceReadings.reserve(2);
  // Bytes 01 2C give 300 cm and pass. 0xFF00, or 65280, is the last value accepted.
  if (distance <= 0xFF00) {
    trend.DistanceReadings.push_back(
        {.ID = 1, .Measurement = cm, .Label = "Distance", .Unit = "cm"});
  }
  trend.DistanceReadings.push_back(
      {.ID = 2, .Measurement = cm, .Label = "DistanceRaw", .Unit = "cm", .Hidden = true});
  trend.Accelerometer.push_back(signedAxes(frame[6], frame[7], frame[8]));
  return frames;
}

std::vector<ResultFrame> buildPressureFrame(const Frame& frame,
                                            std::span<const DigitalInput> brenloInputs) {
  // The flags are attached to the readings of the same frame instead of going out in an alert
  // frame: 0 for battery, 1 for temperature, 2 for humidity and 3 for air pressure.
  const AlarmFlags flags = handleAnalogueEventData(frame[3], 4);
  std::vector<ResultFrame> frames;
  UpdateFrame& u = addFrame(frames, "Combined Frame", revisionOf(frame));
  u.BatteryLevel = frame[1];
  u.DigitalInputs = handleBrenloDigitalEventData(7, frame[2], brenloInputs);
  // Only the environment sensor fault of frame type 4 would go here.
  u.DiagnosticEvents = std::vector<DiagnosticEvent>{};
  if (frame[4] != 0x80) {
    u.Temperature.push_back({.ID = 1, .Measurement = signedByte(frame[4]), .Alert = flags[1]});
  }
  if (frame[5] != 0x80) {
    u.Humidity.push_back({.ID = 1, .Measurement = frame[5], .Alert = flags[2]});
  }
  // Zero marks an absent pressure. Otherwise one step is 0.01 bar, so byte 101 gives 1.01.
  if (frame[6] != 0x00) {
    u.AirPressure.push_back({.ID = 1,
                             .Measurement = static_cast<float>(frame[6] * 0.01),
                             .Alert = flags[3],
                             .Label = "Air Pressure",
                             .Unit = "Bar"});
  }
  u.CurrentReadings.push_back({.ID = 1, .Measurement = current(frame[8])});
  u.VoltageReadings.push_back({.ID = 1, .Measurement = voltage(frame[7])});
  u.Accelerometer.push_back(signedAxes(frame[9], frame[10], frame[11]));
  // Byte 1 is reported a second time, because the plain BatteryLevel above has no room for the
  // alert flag.
  u.Battery = AnalogueReading{
      .ID = 1, .Measurement = static_cast<float>(frame[1]), .Alert = flags[0], .Label = "Battery"};
  return frames;
}

}  // namespace orvo
