// The result frame document: the measurements of one decoded device message and where they
// came from, as posted to the Orvo platform. Field order is key order; an unset optional is
// an absent key, except where a comment says otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvo {

struct AccelerometerReading {
  std::int64_t ID = 0;
  std::optional<std::int64_t> X{};
  std::optional<std::int64_t> Y{};
  std::optional<std::int64_t> Z{};
  std::optional<bool> Alert{};
  bool operator==(const AccelerometerReading&) const = default;
};

struct GpsPosition {
  std::int64_t ID = 0;
  std::optional<float> Latitude{};
  std::optional<float> Longitude{};
  std::optional<bool> Alert{};
  bool operator==(const GpsPosition&) const = default;
};

struct TemperatureReading {
  std::int64_t ID = 0;
  std::optional<std::int64_t> Measurement{};
  std::optional<bool> Alert{};
  std::optional<std::string> Label{};
  bool operator==(const TemperatureReading&) const = default;
};

struct HumidityReading {
  std::int64_t ID = 0;
  std::optional<std::int64_t> Measurement{};
  std::optional<bool> Alert{};
  bool operator==(const HumidityReading&) const = default;
};

struct AirPressureReading {
  std::int64_t ID = 0;
  std::optional<float> Measurement{};
  std::optional<bool> Alert{};
  std::optional<std::string> Label{};
  std::optional<std::string> Unit{};
  bool operator==(const AirPressureReading&) const = default;
};

struct AmbientLightReading {
  std::int64_t ID = 0;
  std::optional<std::int64_t> Measurement{};
  std::optional<bool> Alert{};
  bool operator==(const AmbientLightReading&) const = default;
};

// Voltage, current, analogue, signal strength, distance and battery readings.
struct AnalogueReading {
  std::int64_t ID = 0;
  std::optional<float> Measurement{};
  std::optional<bool> Alert{};
  std::optional<std::string> Label{};
  std::optional<std::string> Unit{};
  std::optional<bool> Hidden{};
  bool operator==(const AnalogueReading&) const = default;
};

// One digital input; every field is always written.
struct DigitalEvent {
  std::int64_t ID = 0;
  std::string Label{};
  bool Status = false;
  bool operator==(const DigitalEvent&) const = default;
};

struct PortMapping {
  std::int64_t ID = 0;
  std::string Type{};
  bool operator==(const PortMapping&) const = default;
};

struct DiagnosticEvent {
  std::int64_t ID = 0;
  std::string Label{};
  bool Status = false;
  std::optional<std::vector<PortMapping>> Ports{};  // unset is written as "ports": null
  bool operator==(const DiagnosticEvent&) const = default;
};

// Plain lists are left out when empty; the two optional lists are written as [] when set
// but empty.
struct UpdateFrame {
  std::int64_t BatteryLevel = 0;  // always written
  std::vector<AccelerometerReading> Accelerometer{};
  std::vector<GpsPosition> GPS{};
  std::vector<TemperatureReading> Temperature{};
  std::vector<HumidityReading> Humidity{};
  std::vector<AirPressureReading> AirPressure{};
  std::vector<AmbientLightReading> AmbientLight{};
  std::optional<std::vector<DigitalEvent>> DigitalInputs{};
  std::vector<AnalogueReading> VoltageReadings{};
  std::vector<AnalogueReading> CurrentReadings{};
  std::vector<AnalogueReading> AnalogueReadings{};
  std::vector<AnalogueReading> DecibelMilliWattReadings{};
  std::vector<AnalogueReading> DistanceReadings{};
  std::optional<std::vector<DiagnosticEvent>> DiagnosticEvents{};
  std::optional<AnalogueReading> Battery{};
  bool operator==(const UpdateFrame&) const = default;
};

// Serial is always written; the other texts and numbers are left out when empty or zero,
// Revision only when set.
struct MetaInformation {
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
  bool operator==(const MetaInformation&) const = default;
};

struct ResultFrame {
  UpdateFrame Update;
  MetaInformation MetaInfo;
  bool operator==(const ResultFrame&) const = default;
};

// The compact document text, or the error when a float field holds NaN or an infinity
// (the error names the value).
struct SerialisedFrame {
  std::optional<std::string> text{};
  std::string error{};
};

SerialisedFrame serialiseResultFrame(const ResultFrame& frame);

}  // namespace orvo
