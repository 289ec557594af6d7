/*
 * Turns the status bytes of alert frames into event lists and alert records. The handle functions
 * pick bits out of a byte, as digital events or as a list of flags; the build functions then move
 * the event lists into an UpdateFrame and put each flag on its measurement. Flags are read through
 * a bounds check, so a short list yields false instead of a read past its end. Configured inputs
 * with an ID out of range are left out, so there can be fewer events than inputs.
 */
#include "decoding/elementDecoders.h"

#include <utility>

#include "core/logger.h"

namespace orvo {
namespace {

// Index 0 is the least significant bit: of 0x05, indexes 0 and 2 are true.
bool bit(std::uint8_t byte, int index) { return ((byte >> index) & 1) != 0; }

bool flag(const AlarmFlags& flags, std::size_t index) {
  return index < flags.size() && flags[index];
}

const Log digitalInputLog("handle-digital-input");

// The record shows the zero-based index, not the configured ID: ID 9 is logged as 8.
void logOutOfRange(std::int64_t id) {
  // Wraps instead of overflowing for the smallest configurable ID.
  const auto index = static_cast<std::int64_t>(static_cast<std::uint64_t>(id) - 1);
  digitalInputLog.error("Index [{}] for digital event out of range, ignoring it.", index);
}

// State of a configured input after the inversion that frame types 3 and higher honour.
bool applyInvert(bool state, int frameType, const DigitalInput& input) {
  // The whole && condition chooses between the negated and the plain state. An unset Invert counts
  // as false, and below frame type 3 the setting has no effect.
  return frameType >= 3 && input.Invert.value_or(false) ? !state : state;
}

}  // namespace

std::vector<DigitalEvent> handleDigitalEventData(int frameType, std::uint8_t digital,
                                                 std::span<const DigitalInput> inputs) {
  std::vector<DigitalEvent> events;
  events.reserve(inputs.size());
  for (const DigitalInput& input : inputs) {
    if (input.ID < 1 || input.ID > 8) {
      logOutOfRange(input.ID);
      continue;
    }
    // Bit 7 carries the sensor fault of frame type 3, so input 8 has no state bit.
    const bool state = input.ID <= 7 && bit(digital, static_cast<int>(input.ID - 1));
    // The inversion comes after the bit is read, so from frame type 3 on an input 8 with Invert
    // set reports true.
    events.push_back({input.ID, input.Label, applyInvert(state, frameType, input)});
  }
  return events;
}

AlarmFlags handleAnalogueEventData(std::uint8_t byte, int count) {
  // A negative count would become a huge size in the cast, so it gives an empty list instead. A
  // count of 10 with byte 0xFF gives eight true flags and two false ones.
  AlarmFlags flags(count > 0 ? static_cast<std::size_t>(count) : 0, false);
  for (int i = 0; i < count && i < 8; ++i) flags[static_cast<std::size_t>(i)] = bit(byte, i);
  return flags;
}

UpdateFrame buildAlarmFrame(std::vector<DigitalEvent> digitalEvents, const AlarmFlags& flags,
                            std::vector<DiagnosticEvent> diagnosticEvents) {
  UpdateFrame u;
  u.BatteryLevel = flag(flags, 0) ? 1 : 0;
  // Flags 1 to 4 belong to temperature, humidity, air pressure and accelerometer in that order, so
  // the record pushed first takes the last flag.
  u.Accelerometer.push_back({.ID = 1, .Alert = flag(flags, 4)});
  u.Temperature.push_back({.ID = 1, .Alert = flag(flags, 1)});
  u.Humidity.push_back({.ID = 1, .Alert = flag(flags, 2)});
  u.AirPressure.push_back({.ID = 1, .Alert = flag(flags, 3)});
  u.DigitalInputs = std::move(digitalEvents);
  u.DiagnosticEvents = std::move(diagnosticEvents);
  return u;
}

std::vector<DigitalEvent> handleBrenloDigitalEventData(int frameType, std::uint8_t digital,
                                                       std::span<const DigitalInput> inputs) {
  std::vector<DigitalEvent> events;
  if (inputs.empty()) {
    static const char* const defaultLabels[] = {"Water 1", "Water 2", "Water 3", "Light", "Impact"};
    events.reserve(5);
    // IDs count from 1, bits and labels from 0: byte 0x09 reports "Water 1" (bit 0) and "Light"
    // (bit 3) as true.
    for (int k = 1; k <= 5; ++k) events.push_back({k, defaultLabels[k - 1], bit(digital, k - 1)});
    return events;
  }
  events.reserve(inputs.size());
  for (const DigitalInput& input : inputs) {
    if (input.ID < 1 || input.ID > 5) {
      logOutOfRange(input.ID);
      continue;
    }
    const bool state = bit(digital, static_cast<int>(input.ID - 1));
    events.push_back({input.ID, input.Label, applyInvert(state, frameType, input)});
  }
  return events;
}

UpdateFrame buildBrenloAlarmFrame(std::vector<DigitalEvent> digitalEvents, const AlarmFlags& flags,
                                  std::vector<DiagnosticEvent> diagnosticEvents,
                                  std::string pt1000Label) {
  UpdateFrame u;
  u.BatteryLevel = flag(flags, 0) ? 1 : 0;
  u.Temperature.reserve(2);
  u.Temperature.push_back({.ID = 1, .Alert = flag(flags, 1)});
  // Flag 3 means the second temperature here but air pressure in buildAlarmFrame(), so the same
  // flags must not be handed to the other builder.
  u.Temperature.push_back({.ID = 2, .Alert = flag(flags, 3), .Label = std::move(pt1000Label)});
  u.Humidity.push_back({.ID = 1, .Alert = flag(flags, 2)});
  u.DigitalInputs = std::move(digitalEvents);
  u.DiagnosticEvents = std::move(diagnosticEvents);
  return u;
}

DiagnosticEvent environmentSensorFault(bool status) {
  // Both ports carry ID 1, the ID the build functions give the first temperature and humidity
  // records; the type tells them apart.
  return {1, "Environment Sensor Fault", status,
          std::vector<PortMapping>{{1, "temperature"}, {1, "humidity"}}};
}

std::vector<DigitalEvent> handleDravoEventData(int /*frameType*/, std::uint8_t events) {
  // Bits above 2 are ignored: 0x05 and 0xFD both report water and impact without light.
  return {
      {1, "Water", bit(events, 0)}, {2, "Light", bit(events, 1)}, {3, "Impact", bit(events, 2)}};
}

}  // namespace orvo
