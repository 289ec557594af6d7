// Decoders shared by several frame builders: digital inputs by configuration, bit flags,
// and the alert measurement records.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/configuration.h"
#include "decoding/resultFrame.h"

namespace orvo {

// Alarm and event bits, flag 0 from bit 0.
using AlarmFlags = std::vector<bool>;

// One event per entry of inputs (configuration order, duplicates kept): input k is bit k-1 of
// the byte for k = 1..7; input 8 always reads false since bit 7 is not an input. Invert
// applies from frame type 3 on. Entries outside 1..8 are logged and skipped.
std::vector<DigitalEvent> handleDigitalEventData(int frameType, std::uint8_t digital,
                                                 std::span<const DigitalInput> inputs);

// The first count bits of the byte, least significant first; flags past bit 7 are false.
AlarmFlags handleAnalogueEventData(std::uint8_t byte, int count);

// Alert record of frame types 0 and 3: BatteryLevel from flag 0, one temperature,
// humidity, air pressure and accelerometer record carrying the alerts of flags 1 to 4, and
// both event lists (present even when empty). Missing flags read as false.
UpdateFrame buildAlarmFrame(std::vector<DigitalEvent> digitalEvents, const AlarmFlags& flags,
                            std::vector<DiagnosticEvent> diagnosticEvents);

// Inputs 1..5 of Brenlo and pressure frames by the Brenlo inputs; without any entry the five
// inputs with their built-in labels, never inverted. Entries outside 1..5 are logged and
// skipped.
std::vector<DigitalEvent> handleBrenloDigitalEventData(int frameType, std::uint8_t digital,
                                                       std::span<const DigitalInput> inputs);

// Alert record of the Brenlo frame: BatteryLevel from flag 0; temperature 1 (flag 1), the
// PT1000 temperature 2 (flag 3, with the label given) and humidity 1 (flag 2); both event
// lists.
UpdateFrame buildBrenloAlarmFrame(std::vector<DigitalEvent> digitalEvents, const AlarmFlags& flags,
                                  std::vector<DiagnosticEvent> diagnosticEvents,
                                  std::string pt1000Label);

// The environment sensor fault of the combined and Brenlo frames, tied to temperature 1 and
// humidity 1.
DiagnosticEvent environmentSensorFault(bool status);

// The three fixed Dravo events: Water (bit 0), Light (bit 1), Impact (bit 2). The frame
// type is not used.
std::vector<DigitalEvent> handleDravoEventData(int frameType, std::uint8_t events);

}  // namespace orvo
