// The result frame document: the measurements of one decoded device message and where they
// came from, as posted to the Orvo platform. Field order is key order; an unset optional is
// an absent key, except where a comment says otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvo {

struct AccelerometerStruct {
  std::int64_t ID = 0;
  std::optional<std::int64_t> X{};
  std::optional<std::int64_t> Y{};
  std::optional<std::int64_t> Z{};
  std::optional<bool> Alert{};
  bool operator==(const AccelerometerStruct&) const = default;
};

struct GPSStruct {
  std::int64_t ID = 0;
  std::optional<float> Latitude{};
  std::optional<float> Longitude{};
  std::optional<bool> Alert{};
  bool operator==(const GPSStruct&) const = default;
};

struct TemperatureStruct {
  std::int64_t ID = 0;
  std::optional<std::int64_t> Measurement{};
  std::optional<bool> Alert{};
  std::optional<std::string> Label{};
  bool operator==(const TemperatureStruct&) const = default;
};

struct HumidityStruct {
  std::int64_t ID = 0;
  std::optional<std::int64_t> Measurement{};
  std::optional<bool> Alert{};
  bool operator==(const HumidityStruct&) const = default;
};

struct AirPressureStruct {
  std::int64_t ID = 0;
  std::optional<float> Measurement{};
  std::optional<bool> Alert{};
  std::optional<std::string> Label{};
  std::optional<std::string> Unit{};
  bool operator==(const AirPressureStruct&) const = default;
};

struct AmbientLightStruct {
  std::int64_t ID = 0;
  std::optional<std::int64_t> Measurement{};
  std::optional<bool> Alert{};
  bool operator==(const AmbientLightStruct&) const = default;
};

// Voltage, current, analogue, signal strength, distance and battery readings.
struct AnalogueStruct {
  std::int64_t ID = 0;
  std::optional<float> Measurement{};
  std::optional<bool> Alert{};
  std::optional<std::string> Label{};
  std::optional<std::string> Unit{};
  std::optional<bool> Hidden{};
  bool operator==(const AnalogueStruct&) const = default;
};

// One digital input; every field is always written.
struct DigitalEventStruct {
  std::int64_t ID = 0;
  std::string Label{};
  bool Status = false;
  bool operator==(const DigitalEventStruct&) const = default;
};

struct PortMapping {
  std::int64_t ID = 0;
  std::string Type{};
  bool operator==(const PortMapping&) const = default;
};

struct DiagnosticEventStruct {
  std::int64_t ID = 0;
  std::string Label{};
  bool Status = false;
  std::optional<std::vector<PortMapping>> Ports{};  // unset is written as "ports": null
  bool operator==(const DiagnosticEventStruct&) const = default;
};

// Plain lists are left out when empty; the two optional lists are written as [] when set
// but empty.
struct UpdateFrameStruct {
  std::int64_t BatteryLevel = 0;  // always written
  std::vector<AccelerometerStruct> Accelerometer{};
  std::vector<GPSStruct> GPS{};
  std::vector<TemperatureStruct> Temperature{};
  std::vector<HumidityStruct> Humidity{};
  std::vector<AirPressureStruct> AirPressure{};
  std::vector<AmbientLightStruct> AmbientLight{};
  std::optional<std::vector<DigitalEventStruct>> DigitalInputs{};
  std::vector<AnalogueStruct> VoltageReadings{};
  std::vector<AnalogueStruct> CurrentReadings{};
  std::vector<AnalogueStruct> AnalogueReadings{};
  std::vector<AnalogueStruct> DecibelMilliWattReadings{};
  std::vector<AnalogueStruct> DistanceReadings{};
  std::optional<std::vector<DiagnosticEventStruct>> DiagnosticEvents{};
  std::optional<AnalogueStruct> Battery{};
  bool operator==(const UpdateFrameStruct&) const = default;
};

// Serial is always written; the other texts and numbers are left out when empty or zero,
// Revision only when set.
struct MetaInfoStruct {
  std::string Serial{};
  std::string DeviceType{};
  std::string MessageType{};
  std::string MoteEui{};
  std::string AppEui{};
  std::string GatewayEui{};
  std::int64_t SequenceNo = 0;
  std::string Received{};
  float Snr = 0;
  float Rssi = 0;
  std::optional<std::int64_t> Revision{};
  bool operator==(const MetaInfoStruct&) const = default;
};

struct ResultFrameStruct {
  UpdateFrameStruct Update;
  MetaInfoStruct MetaInfo;
  bool operator==(const ResultFrameStruct&) const = default;
};

// The compact document text, or the error when a float field holds NaN or an infinity
// (the error names the value).
struct SerialisedFrame {
  std::optional<std::string> text{};
  std::string error{};
};

SerialisedFrame serialiseResultFrame(const ResultFrameStruct& frame);

}  // namespace orvo
