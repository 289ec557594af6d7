/*
 * Checks the JSON text that serialiseResultFrame makes of a ResultFrame. Most tests fill a frame,
 * pass it through text() and compare the whole string, so key order, left-out keys, number form
 * and escaping all count. The last test calls the serialiser directly, because it needs the error
 * that text() treats as a failure. Each test builds its own frames and shares no state with the
 * others.
 */
#include "decoding/resultFrame.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvo {
namespace {

// A failed serialisation is reported with its error but doesn't stop the test: the empty string
// returned then fails the caller's comparison as well.
std::string text(const ResultFrame& frame) {
  const SerialisedFrame s = serialiseResultFrame(frame);
  EXPECT_TRUE(s.text) << s.error;
  return s.text.value_or("");
}

// The battery level and the serial are written even when zero or empty; everything else left unset
// has no key at all.
TEST(ResultFrame, nothingSetButTheSerial) {
  ResultFrame f;
  f.MetaInfo.Serial = "1A2B3C";
  EXPECT_EQ(text(f), R"({"update":{"battery_level":0},"meta_info":{"serial":"1A2B3C"}})");
  f.MetaInfo.Serial.clear();
  EXPECT_EQ(text(f), R"({"update":{"battery_level":0},"meta_info":{"serial":""}})");
}

// Every key at once, so the order of keys and the form of every kind show in one text.
TEST(ResultFrame, everyFieldInKeyOrder) {
  ResultFrame f;
  UpdateFrame& u = f.Update;
  u.BatteryLevel = 7;
  // The values sit at awkward edges: narrowed to a signed 16-bit number, 65535 would come out as
  // -1.
  u.Accelerometer = {{.ID = 1, .X = -1, .Y = 0, .Z = 65535, .Alert = false}};
  // Floats are expected in their short form. Printed as a double, 0.1f would show as
  // 0.10000000149011612.
  u.GPS = {{.ID = 2, .Latitude = -33.9249f, .Longitude = 0.1f, .Alert = true}};
  u.Temperature = {{.ID = 3, .Measurement = -40, .Alert = true, .Label = "PT1000"}};
  u.Humidity = {{.ID = 4, .Measurement = 0, .Alert = false}};
  u.AirPressure = {{.ID = 5, .Measurement = 1.01f, .Alert = true, .Label = "p", .Unit = "Bar"}};
  u.AmbientLight = {{.ID = 6, .Measurement = 255, .Alert = false}};
  u.DigitalInputs = std::vector<DigitalEvent>{{8, "Door", true}};
  u.VoltageReadings = {{.ID = 1, .Measurement = 240.0f}};
  u.CurrentReadings = {{.ID = 1, .Measurement = 3.0f}};
  u.AnalogueReadings = {{.ID = 1, .Alert = true}};
  // An id of 256 doesn't fit in one byte, where it would wrap to 0.
  u.DecibelMilliWattReadings = {
      {.ID = 256, .Measurement = -15.5f, .Label = "PD-1 Out", .Unit = "dBm"}};
  u.DistanceReadings = {
      {.ID = 2, .Measurement = 300.0f, .Label = "DistanceRaw", .Unit = "cm", .Hidden = true}};
  u.DiagnosticEvents = std::vector<DiagnosticEvent>{
      {1, "Fault", false, std::vector<PortMapping>{{1, "temperature"}}}};
  // A single object rather than a list, and separate from the battery_level number.
  u.Battery = AnalogueReading{.ID = 1, .Measurement = 90.0f, .Alert = true, .Label = "Battery"};
  MetaInformation& m = f.MetaInfo;
  m.Serial = "S";
  m.DeviceType = "Sigfox";
  m.MessageType = "Trend Frame";
  m.MoteEui = "M";
  m.AppEui = "A";
  m.GatewayEui = "G";
  m.SequenceNo = 42;
  m.Received = "0";
  m.Snr = -7.5f;
  m.Rssi = -120.25f;
  // A revision of 0 is still written once set, unlike a sequence number, SNR or RSSI of 0.
  m.Revision = 0;
  EXPECT_EQ(
      text(f),
      R"({"update":{"battery_level":7,)"
      R"("accelerometer":[{"id":1,"x":-1,"y":0,"z":65535,"alert":false}],)"
      R"("GPS":[{"id":2,"latitude":-33.9249,"longitude":0.1,"alert":true}],)"
      R"("temperature":[{"id":3,"measurement":-40,"alert":true,"label":"PT1000"}],)"
      R"("humidity":[{"id":4,"measurement":0,"alert":false}],)"
      R"("air_pressure":[{"id":5,"measurement":1.01,"alert":true,"label":"p","unit":"Bar"}],)"
      R"("ambient_light":[{"id":6,"measurement":255,"alert":false}],)"
      R"("digital_event":[{"id":8,"label":"Door","status":true}],)"
      R"("voltage":[{"id":1,"measurement":240}],)"
      R"("current":[{"id":1,"measurement":3}],)"
      R"("analogue":[{"id":1,"alert":true}],)"
      R"("signal_strength":[{"id":256,"measurement":-15.5,"label":"PD-1 Out","unit":"dBm"}],)"
      R"("distance":[{"id":2,"measurement":300,"label":"DistanceRaw","unit":"cm","hidden":true}],)"
      R"("diagnostic_event":[{"id":1,"label":"Fault","status":false,"ports":[{"id":1,"type":"temperature"}]}],)"
      R"("battery":{"id":1,"measurement":90,"alert":true,"label":"Battery"}},)"
      R"("meta_info":{"serial":"S","device_type":"Sigfox","message_type":"Trend Frame",)"
      R"("mote_eui":"M","app_eui":"A","gateway_eui":"G","sequence_no":42,"received":"0",)"
      R"("snr":-7.5,"rssi":-120.25,"revision":0}})");
}

TEST(ResultFrame, optionalsSetToZeroAreWrittenUnsetAreNot) {
  ResultFrame f;
  // The second entry has no measurement, so it must shrink to its id alone, while the first keeps
  // its 0.
  f.Update.VoltageReadings = {{.ID = 1, .Measurement = 0.0f}, {.ID = 2}};
  f.Update.Temperature = {{.ID = 1, .Measurement = 0, .Alert = false, .Label = ""}};
  // With nothing set, the object is still written, as its id of 0.
  f.Update.Battery = AnalogueReading{};
  EXPECT_EQ(text(f),
            R"({"update":{"battery_level":0,"temperature":[{"id":1,"measurement":0,"alert":false,)"
            R"("label":""}],"voltage":[{"id":1,"measurement":0},{"id":2}],"battery":{"id":0}},)"
            R"("meta_info":{"serial":""}})");
}

// A list that is set but empty gives [], while an unset one loses its key. Ports differ: unset,
// they are written as null.
TEST(ResultFrame, optionalListsAndPorts) {
  ResultFrame f;
  f.Update.DigitalInputs = std::vector<DigitalEvent>{};
  f.Update.DiagnosticEvents = std::vector<DiagnosticEvent>{
      {1, "No ports", true, std::nullopt}, {2, "Empty ports", false, std::vector<PortMapping>{}}};
  EXPECT_EQ(text(f), R"({"update":{"battery_level":0,"digital_event":[],"diagnostic_event":[)"
                     R"({"id":1,"label":"No ports","status":true,"ports":null},)"
                     R"({"id":2,"label":"Empty ports","status":false,"ports":[]}]},)"
                     R"("meta_info":{"serial":""}})");
}

TEST(ResultFrame, zeroMetaNumbersAndEmptyTextsAreLeftOut) {
  ResultFrame f;
  f.MetaInfo.SequenceNo = 0;
  f.MetaInfo.Snr = 0.0f;
  f.MetaInfo.Rssi = -0.0f;  // negative zero is zero too
  f.MetaInfo.Revision = 7;
  EXPECT_EQ(text(f), R"({"update":{"battery_level":0},"meta_info":{"serial":"","revision":7}})");
}

TEST(ResultFrame, labelsAreEscaped) {
  ResultFrame f;
  f.MetaInfo.Serial = "<id>";
  f.Update.DigitalInputs = std::vector<DigitalEvent>{{1, "Water & \"Light\"\u2028", true}};
  EXPECT_EQ(text(f), R"({"update":{"battery_level":0,"digital_event":[{"id":1,)"
                     R"("label":"Water \u0026 \"Light\"\u2028","status":true}]},)"
                     R"("meta_info":{"serial":"\u003cid\u003e"}})");
}

TEST(ResultFrame, anInfiniteOrNanFloatFailsTheWholeDocument) {
  const float inf = std::numeric_limits<float>::infinity();
  ResultFrame reading;
  reading.Update.DecibelMilliWattReadings = {{.ID = 1, .Measurement = -inf}};
  ResultFrame snr;
  // NaN is not equal to zero, so the rule that leaves out a zero SNR doesn't hide it.
  snr.MetaInfo.Snr = std::numeric_limits<float>::quiet_NaN();
  ResultFrame gps;
  // The latitude is valid, so one bad number among good ones is enough to fail the frame.
  gps.Update.GPS = {{.ID = 1, .Latitude = 1.0f, .Longitude = inf}};

  const std::pair<ResultFrame, const char*> cases[] = {
      {reading, "json: unsupported value: -Inf"},
      {snr, "json: unsupported value: NaN"},
      {gps, "json: unsupported value: +Inf"},
  };
  for (const auto& [frame, error] : cases) {
    const SerialisedFrame s = serialiseResultFrame(frame);
    // No partial text may be returned beside the error.
    EXPECT_FALSE(s.text);
    EXPECT_EQ(s.error, error);
  }
}

}  // namespace
}  // namespace orvo
