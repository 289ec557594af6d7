/*
 * Decodes payloads written as hex and compares the JSON built from them with expected texts. A
 * payload goes through bytes, processData and serialiseResultFrame inside documents, while
 * expectedText builds the other side from a base document and its swaps; expectDocuments runs both
 * for a table of cases. The fixture holds the settings and the log capture, which a test adjusts
 * before it decodes. Further tests call the padding, the alarm flags and the digital inputs
 * directly, and the last two decode on two threads at once and from random bytes.
 */
#include "decoding/resultFrameStructure.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/configuration.h"
#include "core/logger.h"
#include "decoding/conversion.h"
#include "decoding/decodingSettings.h"
#include "decoding/elementDecoders.h"
#include "support/hex.h"
#include "support/logCapture.h"

namespace orvo {
namespace {

// Spaces are taken out before decoding, so the cases can group their hex byte by byte. Text that
// does not decode records a failure without ending the test, and the caller still gets whatever is
// in out.
std::vector<std::uint8_t> bytes(std::string hex) {
  std::erase(hex, ' ');
  std::vector<std::uint8_t> out;
  const auto error = decodeHex(hex, out);
  EXPECT_FALSE(error) << *error;
  return out;
}

// What would be posted for the payload: one text per frame, or the serialisation error.
std::vector<std::string> documents(const std::string& hex, const DecodingSettings& settings) {
  std::vector<std::string> out;
  // The frames keep the order in which processData returns them. Frame types 3, 4 and 6 give two,
  // the alert frame before the trend frame, and the cases list their documents in that order.
  for (const ResultFrame& frame : processData(bytes(hex), settings)) {
    const SerialisedFrame s = serialiseResultFrame(frame);
    // A serialisation error becomes a text of its own, so the list still has one entry per frame
    // and the error shows up in the comparison instead of shifting the frames after it.
    out.push_back(s.text ? *s.text : "error: " + s.error);
  }
  return out;
}

// Each case names only the members that differ from a base document, which is spelt out in
// full once or twice per frame type, so the byte under test stands out instead of hiding among
// ten unchanged members. The built texts are still compared byte for byte, so number
// formatting stays pinned. A scalar's "from" text takes the character after it as well, so
// that "battery_level":1 cannot match inside "battery_level":100.

// What a case expects in place of one piece of text of its base document.
struct Swap {
  std::string from;
  std::string to;
};

// A member that the case expects to be missing, taken out with the comma before it.
Swap dropped(std::string_view member) { return {"," + std::string(member), ""}; }

struct Expected {
  // This is a view, so the base text must outlive the case. The base documents are string
  // literals, which last for the whole run.
  std::string_view base;
  // Left empty, the base document is expected unchanged.
  std::vector<Swap> swaps = {};
};

// The swaps apply in order. Each must change exactly one place: a text that is missing or
// found twice would leave the case checking something other than it claims, so it fails.
std::string expectedText(const Expected& e) {
  std::string text(e.base);
  for (const Swap& s : e.swaps) {
    // The search runs over the text as the earlier swaps left it. A swap can therefore make a
    // later one ambiguous, or take away the text that a later one looks for.
    const std::size_t at = text.find(s.from);
    // The second search starts one character after the first match rather than behind it, so
    // overlapping matches count as a second place too.
    const bool once = at != std::string::npos && text.find(s.from, at + 1) == std::string::npos;
    // Equal texts would leave the document as it was, so a case that meant to change a member
    // would quietly check the base value.
    if (!once || s.from == s.to) {
      ADD_FAILURE() << "swap must change exactly one place: \"" << s.from << "\" in " << text;
      // The failed swap is skipped because at may be npos here, for which replace would throw. The
      // remaining swaps are still tried, so one run reports every bad swap of the case.
      continue;
    }
    text.replace(at, s.from.size(), s.to);
  }
  return text;
}

struct PayloadCase {
  const char* name;
  const char* hex;
  // One entry per expected frame, in the order of decoding. An empty list says that the payload
  // must give no frame at all.
  std::vector<Expected> documents;
};

// Runs every case even after a failure, since all checks here are non-fatal. The settings are
// shared by the whole table, so a case that needs other settings belongs in a test of its own.
void expectDocuments(std::span<const PayloadCase> cases, const DecodingSettings& settings) {
  for (const PayloadCase& c : cases) {
    // Adds the case name to each failure below, including those raised inside bytes and
    // expectedText, which know nothing of the case.
    SCOPED_TRACE(c.name);
    const std::vector<std::string> got = documents(c.hex, settings);
    std::vector<std::string> expected;
    for (const Expected& e : c.documents) expected.push_back(expectedText(e));
    // A wrong number of frames is reported, and the frames that both sides have are still
    // compared. The smaller size bounds the loop, so neither list is read past its end.
    EXPECT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
      EXPECT_EQ(got[i], expected[i]) << "frame " << i;
    }
  }
}

// Guards the helper that the tables below rely on: if it let a bad swap through, those cases could
// pass without checking what they name.
TEST(ExpectedText, eachSwapMustChangeExactlyOnePlace) {
  constexpr std::string_view base = R"({"a":1,"b":1,"c":[2]})";
  // The first swap turns "b":1 into "b":7. The second finds ,"c":[2] and removes it with its
  // comma, which leaves {"a":1,"b":7}.
  EXPECT_EQ(expectedText({base, {{R"("b":1)", R"("b":7)"}, dropped(R"("c":[2])")}}),
            R"({"a":1,"b":7})");
  // The three rejected swaps in turn: "d":1 is missing, ":1" stands at both a and b, and the last
  // would put back the same text. The macro catches the expected failure, so it does not count
  // against this test, and fails if there is none.
  EXPECT_NONFATAL_FAILURE(expectedText({base, {{R"("d":1)", R"("d":2)"}}}), "exactly one place");
  EXPECT_NONFATAL_FAILURE(expectedText({base, {{":1", ":2"}}}), "exactly one place");
  EXPECT_NONFATAL_FAILURE(expectedText({base, {{R"("a":1)", R"("a":1)"}}}), "exactly one place");
}

// Settings as an empty configuration gives them, with an empty lookup table under which every
// dBm value reads 0; log records are captured instead of written.
class Decoding : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture, so inputs, labels or a conversion set in one test do not reach
  // the next.
  DecodingSettings settings;
  // Capturing starts at debug level, because the test of the log messages compares debug records
  // as well as the warning.
  LogCapture log{"debug"};
};

// The payloads below decode with no digital inputs, no Brenlo inputs and no PT1000 label
// configured.

// Frame type 0: alert frame, from 00 85 11.
constexpr std::string_view kAlert =
    R"({"update":{"battery_level":1,"accelerometer":[{"id":1,"alert":true}],)"
    R"("temperature":[{"id":1,"alert":false}],"humidity":[{"id":1,"alert":false}],)"
    R"("air_pressure":[{"id":1,"alert":false}],"digital_event":[],"diagnostic_event":[]},)"
    R"("meta_info":{"serial":"","message_type":"Alert Frame","revision":0}})";

// Byte 0 carries the frame type in its low five bits and the revision in the upper three, so 0xE0
// is type 0, revision 7. Byte 1 holds the digital inputs and byte 2 the alarms. In 0x11, bit 0
// gives battery level 1 and bit 4 the accelerometer alert; here the battery level is a flag, not a
// measured level.
TEST_F(Decoding, alertFrame) {
  // 0xE0 as the alarm byte has only bits 5 to 7 set, so all five alarms stay off. With just one
  // byte received, the alarm byte is the padding 0xFF, and all five come on.
  const PayloadCase cases[] = {
      {"alert frame", "00 85 11", {{kAlert}}},
      {"alert frame revision 7, bits 5-7 of the alarm byte not read",
       "E0 00 E0",
       {{kAlert,
         {{R"("battery_level":1,)", R"("battery_level":0,)"},
          {R"("accelerometer":[{"id":1,"alert":true}])",
           R"("accelerometer":[{"id":1,"alert":false}])"},
          {R"("revision":0})", R"("revision":7})"}}}}},
      {"alert frame of one byte reads the alarm byte as padding",
       "00",
       {{kAlert,
         {{R"("temperature":[{"id":1,"alert":false}])", R"("temperature":[{"id":1,"alert":true}])"},
          {R"("humidity":[{"id":1,"alert":false}])", R"("humidity":[{"id":1,"alert":true}])"},
          {R"("air_pressure":[{"id":1,"alert":false}])",
           R"("air_pressure":[{"id":1,"alert":true}])"}}}}},
  };
  expectDocuments(cases, settings);
}

// Frame type 1: trend frame with GPS, from 21 64 F6 32 64 0A FA D2 CF 02 CF A8. The coordinate
// is multiplied at single precision, hence 18.423199.
constexpr std::string_view kTrendGps =
    R"({"update":{"battery_level":100,)"
    R"("GPS":[{"id":1,"latitude":-33.9249,"longitude":18.423199}],)"
    R"("temperature":[{"id":1,"measurement":-10}],"humidity":[{"id":1,"measurement":50}],)"
    R"("air_pressure":[{"id":1,"measurement":100}],"ambient_light":[{"id":1,"measurement":10}]},)"
    R"("meta_info":{"serial":"","message_type":"Trend Frame","revision":1}})";
// A frame cut short after byte 2, from 01 05 16 FF 28: the padding 0xFF FF FF of the
// coordinates reads as -0.0001, and the record is sent all the same.
constexpr std::string_view kTrendGpsCut =
    R"({"update":{"battery_level":5,"GPS":[{"id":1,"latitude":-0.0001,"longitude":-0.0001}],)"
    R"("temperature":[{"id":1,"measurement":22}]},)"
    R"("meta_info":{"serial":"","message_type":"Trend Frame","revision":0}})";

// In the full frame 0x64 is battery level 100 and 0xF6 the signed temperature -10. The coordinates
// are signed 24-bit values, high byte first, in steps of 0.0001: FA D2 CF is -339249, giving
// -33.9249, and 02 CF A8 is 184232, giving about 18.4232.
TEST_F(Decoding, trendFrameWithGps) {
  // From byte 2 on, 0xFF means absent and spreads to the end of the frame. In 01 05 16 FF 28 the
  // temperature 0x16, 22, survives, but the received 0x28 is lost behind the 0xFF. With 0xFF in
  // byte 2 the temperature goes too, so it is never read as -1. Battery level has no such marker:
  // the one-byte frame reports the padding as 255.
  const PayloadCase cases[] = {
      {"trend frame with GPS", "21 64 F6 32 64 0A FA D2 CF 02 CF A8", {{kTrendGps}}},
      {"absent temperature blanks everything after it",
       "01 05 FF 32 64 0A FA D2 CF 02 CF A8",
       {{kTrendGpsCut, {dropped(R"("temperature":[{"id":1,"measurement":22}])")}}}},
      {"0xFF at byte 3 blanks bytes 3 to 11", "01 05 16 FF 28", {{kTrendGpsCut}}},
      {"two-byte trend frame",
       "01 05",
       {{kTrendGpsCut, {dropped(R"("temperature":[{"id":1,"measurement":22}])")}}}},
      {"one-byte trend frame reads battery level 255",
       "01",
       {{kTrendGpsCut,
         {{R"("battery_level":5,)", R"("battery_level":255,)"},
          dropped(R"("temperature":[{"id":1,"measurement":22}])")}}}},
  };
  expectDocuments(cases, settings);
}

// Frame type 2: trend frame with accelerometer, from 02 50 14 3C 64 0A FE 01 00 00 00 01. Its
// axes are unsigned 16-bit values, unlike the signed bytes of the later frame types.
constexpr std::string_view kTrendAccelerometer =
    R"({"update":{"battery_level":80,"accelerometer":[{"id":1,"x":65025,"y":0,"z":1}],)"
    R"("temperature":[{"id":1,"measurement":20}],"humidity":[{"id":1,"measurement":60}],)"
    R"("air_pressure":[{"id":1,"measurement":100}],"ambient_light":[{"id":1,"measurement":10}]},)"
    R"("meta_info":{"serial":"","message_type":"Trend Frame","revision":0}})";

// The axes are read high byte first, so FE 01 is 254 * 256 + 1 = 65025 rather than a negative
// number. Temperature is a signed byte: 0x14 is 20 and 0x80 is -128, an ordinary reading in this
// frame type, while types 4, 5 and 7 treat 0x80 as absent.
TEST_F(Decoding, trendFrameWithAccelerometer) {
  // In the first case the x axis, 03 E8, arrived whole, but the 0xFF at byte 8 blanks y and z, and
  // the accelerometer is left out as a whole rather than sent with one good axis. Air pressure 254
  // is the highest that can be told from the absent mark 0xFF.
  const PayloadCase cases[] = {
      {"padded axis removes the accelerometer",
       "02 50 14 3C 64 0A 03 E8 FF FF 00 10",
       {{kTrendAccelerometer, {dropped(R"("accelerometer":[{"id":1,"x":65025,"y":0,"z":1}])")}}}},
      {"unsigned raw axes", "02 50 14 3C 64 0A FE 01 00 00 00 01", {{kTrendAccelerometer}}},
      {"bytes 12 and 13 ignored",
       "02 50 14 3C 64 0A FE 01 00 00 00 01 FF FF",
       {{kTrendAccelerometer}}},
      {"coldest temperature and air pressure 254",
       "42 00 80 00 FE 00 00 00 00 00 00 00",
       {{kTrendAccelerometer,
         {{R"("battery_level":80,)", R"("battery_level":0,)"},
          {R"("x":65025,"y":0,"z":1)", R"("x":0,"y":0,"z":0)"},
          {R"("temperature":[{"id":1,"measurement":20}])",
           R"("temperature":[{"id":1,"measurement":-128}])"},
          {R"("humidity":[{"id":1,"measurement":60}])", R"("humidity":[{"id":1,"measurement":0}])"},
          {R"("air_pressure":[{"id":1,"measurement":100}])",
           R"("air_pressure":[{"id":1,"measurement":254}])"},
          {R"("ambient_light":[{"id":1,"measurement":10}])",
           R"("ambient_light":[{"id":1,"measurement":0}])"},
          {R"("revision":0})", R"("revision":2})"}}}}},
  };
  expectDocuments(cases, settings);
}

// The type is the low five bits alone, so 0xFF is type 31 with revision 7. Payloads of types that
// are not decoded give an empty list, just as an empty payload does, and not an error document.
TEST_F(Decoding, frameTypesEightToThirtyOneGiveNothing) {
  const PayloadCase cases[] = {
      {"frame type 8", "08 01 02", {}},
      {"frame type 9", "09", {}},
      {"frame type 31", "FF FF FF", {}},
      {"empty payload", "", {}},
  };
  expectDocuments(cases, settings);
}

// Frame type 3: combined frame, from 23 81 00 5A 16 2D.
constexpr std::string_view kCombinedAlert =
    R"({"update":{"battery_level":0,"accelerometer":[{"id":1,"alert":false}],)"
    R"("temperature":[{"id":1,"alert":false}],"humidity":[{"id":1,"alert":false}],)"
    R"("air_pressure":[{"id":1,"alert":false}],"digital_event":[],)"
    R"("diagnostic_event":[{"id":1,"label":"Environment Sensor Fault","status":true,)"
    R"("ports":[{"id":1,"type":"temperature"},{"id":1,"type":"humidity"}]}]},)"
    R"("meta_info":{"serial":"","message_type":"Alert Frame","revision":1}})";
// Second document of the same payload. Its battery level is byte 3, 0x5A = 90, whereas the alert
// document shows bit 0 of the alarm byte, here 0. Temperature 0x16 is 22 and humidity 0x2D is 45.
constexpr std::string_view kCombinedTrend =
    R"({"update":{"battery_level":90,"temperature":[{"id":1,"measurement":22}],)"
    R"("humidity":[{"id":1,"measurement":45}]},)"
    R"("meta_info":{"serial":"","message_type":"Trend Frame","revision":1}})";

// Bit 7 of the digital byte is the sensor fault: 0x81 sets it and 0x7F does not. Bit 0 of 0x81
// leaves no trace here, since no digital input is configured. Byte 2 holds the alarms, and bytes 3
// to 5 feed the trend document.
TEST_F(Decoding, combinedFrame) {
  // Absence spreads forward only. 0xFF as temperature drops the humidity 0x2D behind it, while
  // 0xEC is -20 and stays although the humidity after it is 0xFF. The payload 03 7F 1F ends before
  // the battery byte, so the trend document reports 255, yet its alarms are real: 0x1F sets all
  // five.
  const PayloadCase cases[] = {
      {"combined frame", "23 81 00 5A 16 2D", {{kCombinedAlert}, {kCombinedTrend}}},
      {"absent temperature takes humidity with it",
       "03 00 00 64 FF 2D",
       {{kCombinedAlert,
         {{R"("Environment Sensor Fault","status":true)",
           R"("Environment Sensor Fault","status":false)"},
          {R"("revision":1})", R"("revision":0})"}}},
        {kCombinedTrend,
         {{R"("battery_level":90,)", R"("battery_level":100,)"},
          dropped(R"("temperature":[{"id":1,"measurement":22}])"),
          dropped(R"("humidity":[{"id":1,"measurement":45}])"),
          {R"("revision":1})", R"("revision":0})"}}}}},
      {"negative temperature, absent humidity",
       "03 00 00 64 EC FF",
       {{kCombinedAlert,
         {{R"("Environment Sensor Fault","status":true)",
           R"("Environment Sensor Fault","status":false)"},
          {R"("revision":1})", R"("revision":0})"}}},
        {kCombinedTrend,
         {{R"("battery_level":90,)", R"("battery_level":100,)"},
          {R"("temperature":[{"id":1,"measurement":22}])",
           R"("temperature":[{"id":1,"measurement":-20}])"},
          dropped(R"("humidity":[{"id":1,"measurement":45}])"),
          {R"("revision":1})", R"("revision":0})"}}}}},
      {"three bytes: battery level 255, nothing measured",
       "03 7F 1F",
       {{kCombinedAlert,
         {{R"("battery_level":0,)", R"("battery_level":1,)"},
          {R"("accelerometer":[{"id":1,"alert":false}])",
           R"("accelerometer":[{"id":1,"alert":true}])"},
          {R"("temperature":[{"id":1,"alert":false}])", R"("temperature":[{"id":1,"alert":true}])"},
          {R"("humidity":[{"id":1,"alert":false}])", R"("humidity":[{"id":1,"alert":true}])"},
          {R"("air_pressure":[{"id":1,"alert":false}])",
           R"("air_pressure":[{"id":1,"alert":true}])"},
          {R"("Environment Sensor Fault","status":true)",
           R"("Environment Sensor Fault","status":false)"},
          {R"("revision":1})", R"("revision":0})"}}},
        {kCombinedTrend,
         {{R"("battery_level":90,)", R"("battery_level":255,)"},
          dropped(R"("temperature":[{"id":1,"measurement":22}])"),
          dropped(R"("humidity":[{"id":1,"measurement":45}])"),
          {R"("revision":1})", R"("revision":0})"}}}}},
      {"one byte: the missing digital byte reads 0xFF, so the fault is set",
       "03",
       {{kCombinedAlert,
         {{R"("battery_level":0,)", R"("battery_level":1,)"},
          {R"("accelerometer":[{"id":1,"alert":false}])",
           R"("accelerometer":[{"id":1,"alert":true}])"},
          {R"("temperature":[{"id":1,"alert":false}])", R"("temperature":[{"id":1,"alert":true}])"},
          {R"("humidity":[{"id":1,"alert":false}])", R"("humidity":[{"id":1,"alert":true}])"},
          {R"("air_pressure":[{"id":1,"alert":false}])",
           R"("air_pressure":[{"id":1,"alert":true}])"},
          {R"("revision":1})", R"("revision":0})"}}},
        {kCombinedTrend,
         {{R"("battery_level":90,)", R"("battery_level":255,)"},
          dropped(R"("temperature":[{"id":1,"measurement":22}])"),
          dropped(R"("humidity":[{"id":1,"measurement":45}])"),
          {R"("revision":1})", R"("revision":0})"}}}}},
  };
  expectDocuments(cases, settings);
}

// Frame type 4: Brenlo frame, from 24 5A 21 05 16 2D 2E 0C 1E FF 00 01.
constexpr std::string_view kBrenloAlert =
    R"({"update":{"battery_level":1,"temperature":[{"id":1,"alert":false},)"
    R"({"id":2,"alert":false,"label":"PT1000"}],"humidity":[{"id":1,"alert":true}],)"
    R"("digital_event":[{"id":1,"label":"Water 1","status":true},)"
    R"({"id":2,"label":"Water 2","status":false},{"id":3,"label":"Water 3","status":false},)"
    R"({"id":4,"label":"Light","status":false},{"id":5,"label":"Impact","status":false}],)"
    R"("diagnostic_event":[{"id":1,"label":"Environment Sensor Fault","status":true,)"
    R"("ports":[{"id":1,"type":"temperature"},{"id":1,"type":"humidity"}]}]},)"
    R"("meta_info":{"serial":"","message_type":"Alert Frame","revision":1}})";
// The trend values are scaled on the way: 0x2E is 46, less 10 gives 36 for the PT1000; 0x0C is 12,
// times 20 gives voltage 240; 0x1E is 30 tenths, current 3. The axes FF 00 01 are signed bytes, so
// -1, 0 and 1.
constexpr std::string_view kBrenloTrend =
    R"({"update":{"battery_level":90,"accelerometer":[{"id":1,"x":-1,"y":0,"z":1}],)"
    R"("temperature":[{"id":1,"measurement":22},{"id":2,"measurement":36,"label":"PT1000"}],)"
    R"("humidity":[{"id":1,"measurement":45}],"voltage":[{"id":1,"measurement":240}],)"
    R"("current":[{"id":1,"measurement":3}]},)"
    R"("meta_info":{"serial":"","message_type":"Trend Frame","revision":1}})";
// Revision 0 with every byte after the battery level zero, from 04 64: the PT1000 reads -10.
constexpr std::string_view kBrenloZeroAlert =
    R"({"update":{"battery_level":0,"temperature":[{"id":1,"alert":false},)"
    R"({"id":2,"alert":false,"label":"PT1000"}],"humidity":[{"id":1,"alert":false}],)"
    R"("digital_event":[{"id":1,"label":"Water 1","status":false},)"
    R"({"id":2,"label":"Water 2","status":false},{"id":3,"label":"Water 3","status":false},)"
    R"({"id":4,"label":"Light","status":false},{"id":5,"label":"Impact","status":false}],)"
    R"("diagnostic_event":[]},)"
    R"("meta_info":{"serial":"","message_type":"Alert Frame","revision":0}})";
// A short frame of this type is padded with zeros, and most zeros count as real readings. The
// measurements therefore appear as 0 instead of being left out as in types 1 to 3.
constexpr std::string_view kBrenloZeroTrend =
    R"({"update":{"battery_level":100,"accelerometer":[{"id":1,"x":0,"y":0,"z":0}],)"
    R"("temperature":[{"id":1,"measurement":0},{"id":2,"measurement":-10,"label":"PT1000"}],)"
    R"("humidity":[{"id":1,"measurement":0}],"voltage":[{"id":1,"measurement":0}],)"
    R"("current":[{"id":1,"measurement":0}]},)"
    R"("meta_info":{"serial":"","message_type":"Trend Frame","revision":0}})";

// Bits 0 to 4 of byte 2 are the five inputs, and bit 5 is the sensor fault, reported from revision
// 1 on: 0x21 sets Water 1 and the fault. Byte 3 holds the alarms for battery, temperature,
// humidity and PT1000 from bit 0 up, so 0x05 raises battery and humidity.
TEST_F(Decoding, brenloFrame) {
  // The mark for an absent PT1000 depends on the revision. At revision 0 it is 0xFF, and 0x00
  // reads -10; at revision 1 it is 0x00, and 0xFF reads 255 - 10 = 245. Temperature and humidity
  // use 0x80 in both, so 0x81 is the coldest temperature, -127. The alert document lists the
  // PT1000 even where the trend document leaves it out.
  const PayloadCase cases[] = {
      {"Brenlo frame revision 1",
       "24 5A 21 05 16 2D 2E 0C 1E FF 00 01",
       {{kBrenloAlert}, {kBrenloTrend}}},
      {"Brenlo frame revision 0 has no diagnostic event",
       "04 5A 21 05 16 2D 2E 0C 1E FF 00 01",
       {{kBrenloAlert,
         {{R"("diagnostic_event":[{"id":1,"label":"Environment Sensor Fault","status":true,)"
           R"("ports":[{"id":1,"type":"temperature"},{"id":1,"type":"humidity"}]}])",
           R"("diagnostic_event":[])"},
          {R"("revision":1})", R"("revision":0})"}}},
        {kBrenloTrend, {{R"("revision":1})", R"("revision":0})"}}}}},
      {"two-byte Brenlo frame reads zeros, PT1000 -10 at revision 0",
       "04 64",
       {{kBrenloZeroAlert}, {kBrenloZeroTrend}}},
      {"Brenlo bytes 12 and 13 ignored",
       "04 64 00 00 00 00 00 00 00 00 00 00 07 07",
       {{kBrenloZeroAlert}, {kBrenloZeroTrend}}},
      {"one-byte Brenlo frame reads battery level 0",
       "04",
       {{kBrenloZeroAlert},
        {kBrenloZeroTrend, {{R"("battery_level":100,)", R"("battery_level":0,)"}}}}},
      {"Brenlo revision 1: 0x00 marks the PT1000 absent, current 0.1, signed axes",
       "24 64 00 00 81 80 00 01 01 80 7F 00",
       {{kBrenloZeroAlert,
         {{R"("diagnostic_event":[])",
           R"("diagnostic_event":[{"id":1,"label":"Environment Sensor Fault","status":false,)"
           R"("ports":[{"id":1,"type":"temperature"},{"id":1,"type":"humidity"}]}])"},
          {R"("revision":0})", R"("revision":1})"}}},
        {kBrenloZeroTrend,
         {{R"("x":0,"y":0,"z":0)", R"("x":-128,"y":127,"z":0)"},
          {R"("temperature":[{"id":1,"measurement":0},)"
           R"({"id":2,"measurement":-10,"label":"PT1000"}])",
           R"("temperature":[{"id":1,"measurement":-127}])"},
          dropped(R"("humidity":[{"id":1,"measurement":0}])"),
          {R"("voltage":[{"id":1,"measurement":0}])", R"("voltage":[{"id":1,"measurement":20}])"},
          {R"("current":[{"id":1,"measurement":0}])", R"("current":[{"id":1,"measurement":0.1}])"},
          {R"("revision":0})", R"("revision":1})"}}}}},
      {"Brenlo revision 1: PT1000 byte 0xFF is 245",
       "24 64 1F 0F 80 80 FF 00 00 00 00 00",
       {{kBrenloZeroAlert,
         {{R"("battery_level":0,)", R"("battery_level":1,)"},
          {R"("temperature":[{"id":1,"alert":false},{"id":2,"alert":false,"label":"PT1000"}])",
           R"("temperature":[{"id":1,"alert":true},{"id":2,"alert":true,"label":"PT1000"}])"},
          {R"("humidity":[{"id":1,"alert":false}])", R"("humidity":[{"id":1,"alert":true}])"},
          {R"("Water 1","status":false)", R"("Water 1","status":true)"},
          {R"("Water 2","status":false)", R"("Water 2","status":true)"},
          {R"("Water 3","status":false)", R"("Water 3","status":true)"},
          {R"("Light","status":false)", R"("Light","status":true)"},
          {R"("Impact","status":false)", R"("Impact","status":true)"},
          {R"("diagnostic_event":[])",
           R"("diagnostic_event":[{"id":1,"label":"Environment Sensor Fault","status":false,)"
           R"("ports":[{"id":1,"type":"temperature"},{"id":1,"type":"humidity"}]}])"},
          {R"("revision":0})", R"("revision":1})"}}},
        {kBrenloZeroTrend,
         {{R"("temperature":[{"id":1,"measurement":0},)"
           R"({"id":2,"measurement":-10,"label":"PT1000"}])",
           R"("temperature":[{"id":2,"measurement":245,"label":"PT1000"}])"},
          dropped(R"("humidity":[{"id":1,"measurement":0}])"),
          {R"("revision":0})", R"("revision":1})"}}}}},
      {"Brenlo revision 0: no temperature list when both are absent",
       "04 64 00 00 80 80 FF 00 00 00 00 00",
       {{kBrenloZeroAlert},
        {kBrenloZeroTrend,
         {dropped(R"("temperature":[{"id":1,"measurement":0},)"
                  R"({"id":2,"measurement":-10,"label":"PT1000"}])"),
          dropped(R"("humidity":[{"id":1,"measurement":0}])")}}}},
  };
  // Both documents of a payload are compared, so a change to the alert part cannot hide behind a
  // correct trend part.
  expectDocuments(cases, settings);
}

// Frame type 5: Nelva frame, from 05 E8 03 E9 03 10 00 20 00 E2 80 01.
constexpr std::string_view kNelva =
    R"({"update":{"battery_level":100,"temperature":[{"id":1,"measurement":-30}],)"
    R"("digital_event":[{"id":1,"label":"Power Loss","status":true}],)"
    R"("voltage":[)"
    R"({"id":1,"measurement":1000,"label":"PD-1 Out-1 Raw","unit":"mV","hidden":true},)"
    R"({"id":2,"measurement":1001,"label":"PD-1 Out-2 Raw","unit":"mV","hidden":true},)"
    R"({"id":3,"measurement":16,"label":"PD-2 Out-1 Raw","unit":"mV","hidden":true},)"
    R"({"id":4,"measurement":32,"label":"PD-2 Out-2 Raw","unit":"mV","hidden":true}],)"
    R"("signal_strength":[)"
    R"({"id":1,"measurement":0,"label":"PD-1 Out-1","unit":"dBm","hidden":true},)"
    R"({"id":2,"measurement":0,"label":"PD-1 Out-2","unit":"dBm","hidden":true},)"
    R"({"id":3,"measurement":0,"label":"PD-2 Out-1","unit":"dBm","hidden":true},)"
    R"({"id":4,"measurement":0,"label":"PD-2 Out-2","unit":"dBm","hidden":true},)"
    R"({"id":256,"measurement":0,"label":"PD-1 Out","unit":"dBm"},)"
    R"({"id":257,"measurement":0,"label":"PD-2 Out","unit":"dBm"}]},)"
    R"("meta_info":{"serial":"","message_type":"Combined Frame","revision":0}})";

// The four voltages are 16-bit values with the low byte first, unlike the axes of type 2: E8 03 is
// 0x03E8 = 1000. Byte 9 is the signed temperature, 0xE2 = -30, byte 10 the humidity, where 0x80
// means absent, and byte 11 the power loss. No byte carries a battery level, which reads 100 in
// both cases.
TEST_F(Decoding, nelvaFrame) {
  // 0xA5 is type 5 with revision 5, and 10 27 is 0x2710 = 10000. The missing bytes read zero, not
  // 0x80, so a humidity of 0 appears that the base document does not have; the temperature swap
  // puts it in, because it stands directly after the temperature.
  const PayloadCase cases[] = {
      {"Nelva frame", "05 E8 03 E9 03 10 00 20 00 E2 80 01", {{kNelva}}},
      {"three-byte Nelva frame",
       "A5 10 27",
       {{kNelva,
         {{R"("temperature":[{"id":1,"measurement":-30}],)",
           R"("temperature":[{"id":1,"measurement":0}],"humidity":[{"id":1,"measurement":0}],)"},
          {R"("Power Loss","status":true)", R"("Power Loss","status":false)"},
          {R"("measurement":1000,"label":"PD-1 Out-1 Raw")",
           R"("measurement":10000,"label":"PD-1 Out-1 Raw")"},
          {R"("measurement":1001,"label":"PD-1 Out-2 Raw")",
           R"("measurement":0,"label":"PD-1 Out-2 Raw")"},
          {R"("measurement":16,"label":"PD-2 Out-1 Raw")",
           R"("measurement":0,"label":"PD-2 Out-1 Raw")"},
          {R"("measurement":32,"label":"PD-2 Out-2 Raw")",
           R"("measurement":0,"label":"PD-2 Out-2 Raw")"},
          {R"("revision":0})", R"("revision":5})"}}}}},
  };
  expectDocuments(cases, settings);
}

// Frame type 6: Dravo frame, from 46 55 05 01 01 2C FE 00 02.
constexpr std::string_view kDravoAlert =
    R"({"update":{"battery_level":1,"digital_event":[{"id":1,"label":"Water","status":true},)"
    R"({"id":2,"label":"Light","status":false},{"id":3,"label":"Impact","status":true}]},)"
    R"("meta_info":{"serial":"","message_type":"Alert Frame","revision":2}})";
// The distance is sent twice: once for display and once as a hidden raw record. Both are read from
// bytes 4 and 5, high byte first: 01 2C is 300.
constexpr std::string_view kDravoTrend =
    R"({"update":{"battery_level":85,"accelerometer":[{"id":1,"x":-2,"y":0,"z":2}],)"
    R"("distance":[{"id":1,"measurement":300,"label":"Distance","unit":"cm"},)"
    R"({"id":2,"measurement":300,"label":"DistanceRaw","unit":"cm","hidden":true}]},)"
    R"("meta_info":{"serial":"","message_type":"Trend Frame","revision":2}})";

// 0x46 is type 6 with revision 2. In byte 2, bits 0 to 2 are Water, Light and Impact, so 0x05 sets
// the first and the last. Bit 0 of byte 3 is the battery flag of the alert document, while the
// trend document takes its level from byte 1, 0x55 = 85.
TEST_F(Decoding, dravoFrame) {
  // The limit for a usable distance lies between FF 00 and FF 01: 65280 appears in both records,
  // 65281 in the raw one alone. The last case drops the first record with the comma after it, not
  // before, as it opens the list. Its axes 7F 80 FF show the signed range: 127, -128 and -1.
  const PayloadCase cases[] = {
      {"Dravo frame", "46 55 05 01 01 2C FE 00 02", {{kDravoAlert}, {kDravoTrend}}},
      {"two-byte Dravo frame",
       "06 64",
       {{kDravoAlert,
         {{R"("battery_level":1,)", R"("battery_level":0,)"},
          {R"("Water","status":true)", R"("Water","status":false)"},
          {R"("Impact","status":true)", R"("Impact","status":false)"},
          {R"("revision":2})", R"("revision":0})"}}},
        {kDravoTrend,
         {{R"("battery_level":85,)", R"("battery_level":100,)"},
          {R"("x":-2,"y":0,"z":2)", R"("x":0,"y":0,"z":0)"},
          {R"("measurement":300,"label":"Distance",)", R"("measurement":0,"label":"Distance",)"},
          {R"("measurement":300,"label":"DistanceRaw",)",
           R"("measurement":0,"label":"DistanceRaw",)"},
          {R"("revision":2})", R"("revision":0})"}}}}},
      {"Dravo: bits 3-7 ignored, 65280 is still a distance",
       "06 00 F8 FE FF 00",
       {{kDravoAlert,
         {{R"("battery_level":1,)", R"("battery_level":0,)"},
          {R"("Water","status":true)", R"("Water","status":false)"},
          {R"("Impact","status":true)", R"("Impact","status":false)"},
          {R"("revision":2})", R"("revision":0})"}}},
        {kDravoTrend,
         {{R"("battery_level":85,)", R"("battery_level":0,)"},
          {R"("x":-2,"y":0,"z":2)", R"("x":0,"y":0,"z":0)"},
          {R"("measurement":300,"label":"Distance",)",
           R"("measurement":65280,"label":"Distance",)"},
          {R"("measurement":300,"label":"DistanceRaw",)",
           R"("measurement":65280,"label":"DistanceRaw",)"},
          {R"("revision":2})", R"("revision":0})"}}}}},
      {"Dravo: 65281 only in the raw record",
       "06 00 07 FF FF 01 7F 80 FF",
       {{kDravoAlert,
         {{R"("Light","status":false)", R"("Light","status":true)"},
          {R"("revision":2})", R"("revision":0})"}}},
        {kDravoTrend,
         {{R"("battery_level":85,)", R"("battery_level":0,)"},
          {R"("x":-2,"y":0,"z":2)", R"("x":127,"y":-128,"z":-1)"},
          {R"({"id":1,"measurement":300,"label":"Distance","unit":"cm"},)", ""},
          {R"("measurement":300,"label":"DistanceRaw",)",
           R"("measurement":65281,"label":"DistanceRaw",)"},
          {R"("revision":2})", R"("revision":0})"}}}}},
  };
  expectDocuments(cases, settings);
}

// Frame type 7: pressure frame, from 07 5A 03 0F 16 2D 65 0C 1E FF 00 01.
constexpr std::string_view kPressure =
    R"({"update":{"battery_level":90,"accelerometer":[{"id":1,"x":-1,"y":0,"z":1}],)"
    R"("temperature":[{"id":1,"measurement":22,"alert":true}],)"
    R"("humidity":[{"id":1,"measurement":45,"alert":true}],)"
    R"("air_pressure":[{"id":1,"measurement":1.01,"alert":true,"label":"Air Pressure",)"
    R"("unit":"Bar"}],)"
    R"("digital_event":[{"id":1,"label":"Water 1","status":true},)"
    R"({"id":2,"label":"Water 2","status":true},{"id":3,"label":"Water 3","status":false},)"
    R"({"id":4,"label":"Light","status":false},{"id":5,"label":"Impact","status":false}],)"
    R"("voltage":[{"id":1,"measurement":240}],"current":[{"id":1,"measurement":3}],)"
    R"("diagnostic_event":[],"battery":{"id":1,"measurement":90,"alert":true,"label":"Battery"}},)"
    R"("meta_info":{"serial":"","message_type":"Combined Frame","revision":0}})";
// Every byte after the battery level zero, from 07 50: air pressure 0x00 marks it absent.
constexpr std::string_view kPressureZero =
    R"({"update":{"battery_level":80,"accelerometer":[{"id":1,"x":0,"y":0,"z":0}],)"
    R"("temperature":[{"id":1,"measurement":0,"alert":false}],)"
    R"("humidity":[{"id":1,"measurement":0,"alert":false}],)"
    R"("digital_event":[{"id":1,"label":"Water 1","status":false},)"
    R"({"id":2,"label":"Water 2","status":false},{"id":3,"label":"Water 3","status":false},)"
    R"({"id":4,"label":"Light","status":false},{"id":5,"label":"Impact","status":false}],)"
    R"("voltage":[{"id":1,"measurement":0}],"current":[{"id":1,"measurement":0}],)"
    R"("diagnostic_event":[],"battery":{"id":1,"measurement":80,"alert":false,"label":"Battery"}},)"
    R"("meta_info":{"serial":"","message_type":"Combined Frame","revision":0}})";

// Measurements and alarms share one document here. Byte 3 holds the alarms for battery,
// temperature, humidity and air pressure in bits 0 to 3, so 0x0F raises all four and 0x10 none.
// Air pressure is in hundredths: 0x65 is 101, giving 1.01, and the largest byte, 0xFF, gives 2.55.
TEST_F(Decoding, pressureFrame) {
  // The battery level is written at the top and again in the battery record, hence two swaps
  // whenever byte 1 changes. Zero does not mean the same everywhere: in the last case humidity
  // 0x00 is the reading 0, but air pressure 0x00 is absent and missing from the document.
  const PayloadCase cases[] = {
      {"pressure frame", "07 5A 03 0F 16 2D 65 0C 1E FF 00 01", {{kPressure}}},
      {"two-byte pressure frame", "07 50", {{kPressureZero}}},
      {"pressure frame keeps 0xFF as data",
       "07 00 FF 10",
       {{kPressureZero,
         {{R"("battery_level":80,)", R"("battery_level":0,)"},
          {R"("Water 1","status":false)", R"("Water 1","status":true)"},
          {R"("Water 2","status":false)", R"("Water 2","status":true)"},
          {R"("Water 3","status":false)", R"("Water 3","status":true)"},
          {R"("Light","status":false)", R"("Light","status":true)"},
          {R"("Impact","status":false)", R"("Impact","status":true)"},
          {R"("battery":{"id":1,"measurement":80,)", R"("battery":{"id":1,"measurement":0,)"}}}}},
      {"pressure revision 3: 2.55 bar, 127 degrees, absent humidity, 0.1 A",
       "67 64 00 00 7F 80 FF 01 01 00 00 00",
       {{kPressureZero,
         {{R"("battery_level":80,)", R"("battery_level":100,)"},
          {R"("temperature":[{"id":1,"measurement":0,"alert":false}])",
           R"("temperature":[{"id":1,"measurement":127,"alert":false}])"},
          // Air pressure takes the place where humidity stood.
          {R"("humidity":[{"id":1,"measurement":0,"alert":false}])",
           R"("air_pressure":[{"id":1,"measurement":2.55,"alert":false,"label":"Air Pressure",)"
           R"("unit":"Bar"}])"},
          {R"("voltage":[{"id":1,"measurement":0}])", R"("voltage":[{"id":1,"measurement":20}])"},
          {R"("current":[{"id":1,"measurement":0}])", R"("current":[{"id":1,"measurement":0.1}])"},
          {R"("battery":{"id":1,"measurement":80,)", R"("battery":{"id":1,"measurement":100,)"},
          {R"("revision":0})", R"("revision":3})"}}}}},
      {"pressure: -127 degrees, air pressure 0x00 absent",
       "07 64 00 00 81 00 00",
       {{kPressureZero,
         {{R"("battery_level":80,)", R"("battery_level":100,)"},
          {R"("temperature":[{"id":1,"measurement":0,"alert":false}])",
           R"("temperature":[{"id":1,"measurement":-127,"alert":false}])"},
          {R"("battery":{"id":1,"measurement":80,)", R"("battery":{"id":1,"measurement":100,)"}}}}},
  };
  expectDocuments(cases, settings);
}

// normaliseFrame brings each payload to 12 bytes, cutting longer ones. Types 0 to 3 are filled
// with 0xFF and types 4 and up with zero. In the 0xFF group, the first 0xFF from byte 2 on also
// overwrites what was received after it.
TEST(NormaliseFrame, paddingByFrameType) {
  struct Case {
    const char* payload;
    const char* frame;
  };
  // The third case shows the overwriting: the received 00 00 10 behind the 0xFF at byte 8 become
  // FF FF FF. In the last, 0x28 is type 8 with revision 1, so the revision bits must be masked off
  // before the filling is chosen; the 0xFF at byte 1 leaves the zeros alone.
  const Case cases[] = {
      {"01 05 16 FF 28", "01 05 16 FF FF FF FF FF FF FF FF FF"},
      {"03 05", "03 05 FF FF FF FF FF FF FF FF FF FF"},
      {"02 50 14 3C 64 0A 03 E8 FF 00 00 10", "02 50 14 3C 64 0A 03 E8 FF FF FF FF"},
      {"00 FF 01", "00 FF 01 FF FF FF FF FF FF FF FF FF"},  // byte 1 is taken as received
      {"02", "02 FF FF FF FF FF FF FF FF FF FF FF"},
      {"02 00 01 02 03 04 05 06 07 08 09 0A FF FF", "02 00 01 02 03 04 05 06 07 08 09 0A"},
      {"04 05 06", "04 05 06 00 00 00 00 00 00 00 00 00"},
      {"07 00 FF 10", "07 00 FF 10 00 00 00 00 00 00 00 00"},
      {"05", "05 00 00 00 00 00 00 00 00 00 00 00"},
      {"06 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D", "06 01 02 03 04 05 06 07 08 09 0A 0B"},
      {"28 FF", "28 FF 00 00 00 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    const Frame frame = normaliseFrame(bytes(c.payload));
    // The frame is copied into a vector so that both sides have the same type and a failure prints
    // the bytes of each.
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.end()), bytes(c.frame)) << c.payload;
  }
}

// Byte lists inside the bracketed fields of the messages: [[1 5 22 ...]].
TEST_F(Decoding, logsThePayloadAndTheFrame) {
  // The empty payload is turned away before anything is logged at debug level, so the warning is
  // the only record.
  EXPECT_TRUE(processData({}, settings).empty());
  const std::vector<LogRecord> records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "warn");
  EXPECT_EQ(records[0].module, "frame-parser");
  EXPECT_EQ(records[0].message, "Received empty frame, ignoring it");

  // The capture keeps adding records, so it is emptied before each part to leave just those of the
  // next call.
  log.clear();
  // The first message shows the five bytes as received, with 40 for 0x28. The second shows the
  // frame after padding, where that 40 has become 255.
  processData(bytes("01 05 16 FF 28"), settings);
  EXPECT_EQ(
      log.messages("debug"),
      (std::vector<std::string>{"Processing data [[1 5 22 255 40]] with length of [5]",
                                "Padded data [[1 5 22 255 255 255 255 255 255 255 255 255]]"}));

  log.clear();
  // Type 8 gives no frame, yet both messages are logged: the payload and its zero-filled form are
  // recorded before the type is found to have no decoder. The wording says not padded, although
  // the list has twelve bytes.
  processData(bytes("08 FF"), settings);
  EXPECT_EQ(log.messages("debug"),
            (std::vector<std::string>{
                "Processing data [[8 255]] with length of [2]",
                "Brenlo-Frame and higher not padded. Raw data [[8 255 0 0 0 0 0 0 0 0 0 0]]"}));
}

TEST_F(Decoding, debugRecordsAreSkippedAboveDebugLevel) {
  // Raises the threshold of the running capture, which keeps catching records.
  logging::setup("info", "json");
  // The same payload logs two debug records in the test above, so an empty capture here comes from
  // the threshold and not from the choice of payload.
  processData(bytes("01 05 16 FF 28"), settings);
  EXPECT_TRUE(log.lines().empty());
  // A capture that caught nothing at all would pass the line above as well.
  processData({}, settings);
  // The warning for an empty payload lies above the info threshold and must still arrive, which
  // shows that the capture is working.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Received empty frame, ignoring it"});
}

// The second argument is the number of flags wanted, and flag i is bit i: 0x11 is binary 10001, so
// the first and the fifth of five are set.
TEST(AnalogueEventData, bitsLeastSignificantFirst) {
  EXPECT_EQ(handleAnalogueEventData(0x11, 5), (AlarmFlags{true, false, false, false, true}));
  EXPECT_EQ(handleAnalogueEventData(0x80, 8),
            (AlarmFlags{false, false, false, false, false, false, false, true}));
  // Flags past bit 7 do not exist in the byte.
  EXPECT_EQ(handleAnalogueEventData(0xFF, 10),
            (AlarmFlags{true, true, true, true, true, true, true, true, false, false}));
  // A count of zero or below gives an empty list. Turned into an unsigned size, -1 would ask for
  // an enormous one.
  EXPECT_TRUE(handleAnalogueEventData(0xFF, 0).empty());
  EXPECT_TRUE(handleAnalogueEventData(0xFF, -1).empty());
}

TEST(AlarmFrame, shortFlagListsReadAsFalse) {
  // One flag is given where five alarms are read. The first is the battery flag, hence level 1;
  // the others have no flag and must read false instead of running past the end of the list.
  const UpdateFrame u = buildAlarmFrame({}, AlarmFlags{true}, {});
  EXPECT_EQ(u.BatteryLevel, 1);
  EXPECT_EQ(u.Accelerometer.at(0).Alert, false);
  EXPECT_EQ(u.AirPressure.at(0).Alert, false);
}

// Inputs as configured: labels, order, inversion and the range check.
class DigitalInputs : public Decoding {};

// ID n reads bit n - 1. In 0x85, binary 10000101, Door reads bit 2 and Pump bit 0, both set. The
// results follow the configured order, not the IDs, and an ID listed twice gives two events.
// Inversion set to false acts like inversion left unset.
TEST_F(DigitalInputs, configuredInputsInConfigurationOrder) {
  const std::vector<DigitalInput> inputs = {{3, "Door", std::nullopt},
                                            {1, "Pump", std::nullopt},
                                            {8, "Spare", std::nullopt},
                                            {1, "Pump again", false}};
  const std::vector<DigitalEvent> expected = {
      {3, "Door", true}, {1, "Pump", true}, {8, "Spare", false}, {1, "Pump again", true}};
  // Bit 7 is the sensor fault of frame type 3, not input 8.
  EXPECT_EQ(handleDigitalEventData(0, 0x85, inputs), expected);
}

// The first argument is the frame type. With 0x01, type 0 ignores the invert setting, so Pump
// stays true. Type 3 flips the two inputs that ask for it: Pump becomes false and Spare, which
// reads false before inversion, becomes true. Door has inversion off and stays false.
TEST_F(DigitalInputs, invertFromFrameTypeThreeOn) {
  const std::vector<DigitalInput> inputs = {
      {1, "Pump", true}, {8, "Spare", true}, {2, "Door", false}};
  EXPECT_EQ(
      handleDigitalEventData(0, 0x01, inputs),
      (std::vector<DigitalEvent>{{1, "Pump", true}, {8, "Spare", false}, {2, "Door", false}}));
  EXPECT_EQ(
      handleDigitalEventData(3, 0x01, inputs),
      (std::vector<DigitalEvent>{{1, "Pump", false}, {8, "Spare", true}, {2, "Door", false}}));
}

// The valid IDs are 1 to 8. The message names the index, which is the ID less one, so ID 9 logs 8
// and ID 0 logs -1. A bad entry is left out without stopping the rest: Two still reads bit 1 of
// 0x02.
TEST_F(DigitalInputs, outOfRangeEntriesAreLoggedAndSkipped) {
  const std::vector<DigitalInput> inputs = {{9, "Nine", std::nullopt},
                                            {2, "Two", std::nullopt},
                                            {0, "Zero", std::nullopt},
                                            {INT64_MIN, "Smallest", std::nullopt}};
  EXPECT_EQ(handleDigitalEventData(0, 0x02, inputs), (std::vector<DigitalEvent>{{2, "Two", true}}));
  ASSERT_EQ(log.lines().size(), 3u);
  const std::vector<LogRecord> records = log.records();
  // Fatal on purpose: the loop below indexes the three messages by record number, and a fourth
  // record would read past them.
  ASSERT_EQ(records.size(), 3u);
  // The index of the smallest ID wraps rather than overflowing.
  const char* const messages[] = {
      "Index [8] for digital event out of range, ignoring it.",
      "Index [-1] for digital event out of range, ignoring it.",
      "Index [9223372036854775807] for digital event out of range, ignoring it."};
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, "error") << i;
    EXPECT_EQ(records[i].module, "handle-digital-input") << i;
    EXPECT_EQ(records[i].message, messages[i]);
  }
}

TEST_F(DigitalInputs, alertFramesCarryTheConfiguredInputs) {
  // The three entries cover the differences between types 0 and 3: an inverted input, a plain one,
  // and input 8, whose bit is not read as an input.
  settings.digitalInputs = {{1, "Pump", true}, {7, "Door", std::nullopt}, {8, "Spare", true}};
  // A one-byte payload reads its digital byte as 0xFF; no inversion below frame type 3.
  EXPECT_EQ(
      documents("00", settings),
      std::vector<std::string>{expectedText(
          {kAlert,
           {{R"("temperature":[{"id":1,"alert":false}])",
             R"("temperature":[{"id":1,"alert":true}])"},
            {R"("humidity":[{"id":1,"alert":false}])", R"("humidity":[{"id":1,"alert":true}])"},
            {R"("air_pressure":[{"id":1,"alert":false}])",
             R"("air_pressure":[{"id":1,"alert":true}])"},
            {R"("digital_event":[])", R"("digital_event":[{"id":1,"label":"Pump","status":true},)"
                                      R"({"id":7,"label":"Door","status":true},)"
                                      R"({"id":8,"label":"Spare","status":false}])"}}})});
  // In 0x81 bit 0 is set, so Pump inverts to false. Bit 6 is clear, which leaves Door false. Spare
  // starts from false and inverts to true, while bit 7 itself appears as the sensor fault. The
  // trend document has no inputs and changes only in its revision.
  EXPECT_EQ(documents("03 81 00 5A 16 2D", settings),
            (std::vector<std::string>{
                expectedText({kCombinedAlert,
                              {{R"("digital_event":[])",
                                R"("digital_event":[{"id":1,"label":"Pump","status":false},)"
                                R"({"id":7,"label":"Door","status":false},)"
                                R"({"id":8,"label":"Spare","status":true}])"},
                               {R"("revision":1})", R"("revision":0})"}}}),
                expectedText({kCombinedTrend, {{R"("revision":1})", R"("revision":0})"}}})}));
}

TEST_F(DigitalInputs, brenloInputsReplaceTheDefaultLabels) {
  // Only IDs 1 to 5 exist for these inputs, so Six, index 5, is logged and skipped. Configured
  // entries replace the default list as a whole: Water 1 and the others no longer appear, not even
  // for IDs without an entry.
  settings.brenloInputs = {{5, "Tilt", true}, {2, "Leak", std::nullopt}, {6, "Six", true}};
  // Inversion applies to frame types 4 and 7 alike.
  const std::vector<DigitalEvent> expected = {{5, "Tilt", false}, {2, "Leak", true}};
  // 0x12 has bits 1 and 4 set. Tilt, ID 5, is therefore on and inverts to false, and Leak, ID 2,
  // is on without inversion.
  EXPECT_EQ(handleBrenloDigitalEventData(4, 0x12, settings.brenloInputs), expected);
  EXPECT_EQ(handleBrenloDigitalEventData(7, 0x12, settings.brenloInputs), expected);
  // One message comes from each of the two direct calls. The count is taken before the payload
  // below is decoded, which meets the same bad entry and logs again.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.count("Index [5] for digital event out of range, ignoring it."), 2u);
  for (const LogRecord& r : log.records()) EXPECT_EQ(r.module, "handle-digital-input");

  // DigitalInputs play no part in Brenlo, pressure, Dravo or Nelva frames.
  settings.digitalInputs = {{1, "Pump", std::nullopt}};
  // Pump must not show up although bit 0 would be its input. The whole list is swapped at once,
  // since the entries differ in number, order and label.
  EXPECT_EQ(documents("07 00 12", settings),
            std::vector<std::string>{
                expectedText({kPressureZero,
                              {{R"("battery_level":80,)", R"("battery_level":0,)"},
                               {R"("digital_event":[{"id":1,"label":"Water 1","status":false},)"
                                R"({"id":2,"label":"Water 2","status":false},)"
                                R"({"id":3,"label":"Water 3","status":false},)"
                                R"({"id":4,"label":"Light","status":false},)"
                                R"({"id":5,"label":"Impact","status":false}])",
                                R"("digital_event":[{"id":5,"label":"Tilt","status":false},)"
                                R"({"id":2,"label":"Leak","status":true}])"},
                               {R"("battery":{"id":1,"measurement":80,)",
                                R"("battery":{"id":1,"measurement":0,)"}}})});
}

TEST_F(DigitalInputs, pt1000LabelFromConfiguration) {
  Configuration config;
  // Without a configured label the settings fall back to PT1000, the text that the base documents
  // carry.
  EXPECT_EQ(buildDecodingSettings(config, {}).pt1000Label, "PT1000");
  config.PT1000Label = "Boiler & Tank";
  EXPECT_EQ(documents("04 64 00 00 80 80 2E 00 00 00 00 00", buildDecodingSettings(config, {})),
            (std::vector<std::string>{
                expectedText({kBrenloZeroAlert,
                              {{R"({"id":2,"alert":false,"label":"PT1000"})",
                                R"({"id":2,"alert":false,"label":"Boiler \u0026 Tank"})"}}}),
                expectedText(
                    {kBrenloZeroTrend,
                     {{R"("temperature":[{"id":1,"measurement":0},)"
                       R"({"id":2,"measurement":-10,"label":"PT1000"}])",
                       R"("temperature":[{"id":2,"measurement":36,"label":"Boiler \u0026 Tank"}])"},
                      dropped(R"("humidity":[{"id":1,"measurement":0}])")}})}));
}

// Decoding reads the settings handed in and nothing else: two installations' settings, used on
// two threads at once, decode the same payloads each its own way.
TEST(DecodingSettings, twoSettingsOnTwoThreadsAtOnceDecodeEachItsOwnWay) {
  LogCapture log{"error"};  // spares the capture the debug records
  Configuration pumpHouse;
  pumpHouse.DigitalInputs = {{1, "Pump", true}};
  pumpHouse.PT1000Label = "Boiler";
  Configuration tankFarm;
  tankFarm.DigitalInputs = {{1, "Door", std::nullopt}};
  tankFarm.PT1000Label = "Tank";
  // The table has an exact entry for the 1001 mV used below, so that reading gives -10 under these
  // settings, while the formula gives -15.019931 for the same bytes. The two results cannot be
  // mistaken for each other.
  const DecodingSettings byTable = buildDecodingSettings(
      pumpHouse, {ConversionMethod::Table, {{0, -50}, {20, -40}, {1001, -10}}});
  const DecodingSettings byFormula =
      buildDecodingSettings(tankFarm, {ConversionMethod::Algorithm, {}});

  // What tells each settings' documents apart.
  struct Case {
    const char* hex;
    const char* byTable;
    const char* byFormula;
  };
  const Case cases[] = {
      // Input 1 set: inverted for the pump from frame type 3 on.
      {"03 81 00 5A 16 2D", R"({"id":1,"label":"Pump","status":false})",
       R"({"id":1,"label":"Door","status":true})"},
      {"04 64 00 00 80 80 2E 00 00 00 00 00", R"({"id":2,"measurement":36,"label":"Boiler"})",
       R"({"id":2,"measurement":36,"label":"Tank"})"},
      // PD-1 reports Out-1, 1001 mV.
      {"05 E9 03 E8 03 10 00 E9 03 00 00 00",
       R"({"id":256,"measurement":-10,"label":"PD-1 Out","unit":"dBm"})",
       R"({"id":256,"measurement":-15.019931,"label":"PD-1 Out","unit":"dBm"})"},
  };
  // A payload may give two documents, and the distinguishing text may be in either, so the search
  // runs over all of them. The line break keeps a match from spanning two documents.
  auto joined = [](const std::vector<std::string>& docs) {
    std::string all;
    for (const std::string& d : docs) all += d + "\n";
    return all;
  };
  std::vector<std::vector<std::string>> tableDocs;
  std::vector<std::vector<std::string>> formulaDocs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    // Decoded here on one thread, these documents become the reference for the threads below, so a
    // difference there comes from running at the same time.
    tableDocs.push_back(documents(c.hex, byTable));
    formulaDocs.push_back(documents(c.hex, byFormula));
    const std::string table = joined(tableDocs.back());
    const std::string formula = joined(formulaDocs.back());
    // Checked both ways: each set of documents must hold its own text and must not hold that of
    // the other settings. The first check alone would miss documents that mix the two.
    EXPECT_NE(table.find(c.byTable), std::string::npos) << table;
    EXPECT_EQ(table.find(c.byFormula), std::string::npos) << table;
    EXPECT_NE(formula.find(c.byFormula), std::string::npos) << formula;
    EXPECT_EQ(formula.find(c.byTable), std::string::npos) << formula;
  }

  // Both threads decode all the while the other does; each counts the documents that are not
  // those of its own settings.
  std::latch start(2);
  // Each thread counts into an int of its own, so the counters need no lock. The cases and the
  // expected documents are only read.
  auto decodeMany = [&](const DecodingSettings& settings,
                        const std::vector<std::vector<std::string>>& expected, int& wrong) {
    start.arrive_and_wait();
    for (int round = 0; round < 1000; ++round) {
      for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The full texts are compared, so a single label or value taken from the other settings
        // counts as wrong.
        if (documents(cases[i].hex, settings) != expected[i]) ++wrong;
      }
    }
  };
  int wrongByTable = 0;
  int wrongByFormula = 0;
  // std::thread copies its arguments, so the wrappers are needed to hand over the very settings
  // object under test and to let the count reach the variable here.
  std::thread tableThread(decodeMany, std::cref(byTable), std::cref(tableDocs),
                          std::ref(wrongByTable));
  std::thread formulaThread(decodeMany, std::cref(byFormula), std::cref(formulaDocs),
                            std::ref(wrongByFormula));
  // Both joins must come before the counters are read, and before the locals that the threads
  // refer to go out of scope.
  tableThread.join();
  formulaThread.join();
  EXPECT_EQ(wrongByTable, 0);
  EXPECT_EQ(wrongByFormula, 0);
}

// Any payload decodes and serialises; how many frames come back depends on the frame type
// alone.
TEST_F(Decoding, randomPayloadsNeverCrash) {
  // Both input lists mix valid entries with IDs out of range, so skipping runs along with
  // decoding. The bad entries log errors, which still pass the threshold set below.
  settings.digitalInputs = {{1, "A", true}, {8, "H", false}, {9, "bad", std::nullopt}};
  settings.brenloInputs = {{1, "A", true}, {0, "bad", std::nullopt}, {5, "E", std::nullopt}};
  // Spares the capture the debug records of 40 000 payloads.
  logging::setup("error", "json");
  // The fixed seed repeats the same sequence on every run with the same standard library, so a
  // failing payload can be found again.
  std::mt19937 rng(20240611);
  // Lengths 0 to 14 cover the empty payload, frames cut short, the full 12 bytes and payloads with
  // bytes to spare.
  std::uniform_int_distribution<int> length(0, 14);
  // Drawn as int and narrowed later, because the standard does not allow this distribution for
  // 8-bit types.
  std::uniform_int_distribution<int> byte(0, 255);
  for (ConversionMethod method : {ConversionMethod::Table, ConversionMethod::Algorithm}) {
    settings.conversion.method = method;
    // The formula runs with an empty table, so it cannot be leaning on table entries.
    settings.conversion.table = method == ConversionMethod::Table
                                    ? std::vector<LookupEntry>{{0, -60}, {500, -30}, {40000, -5}}
                                    : std::vector<LookupEntry>{};
    for (int n = 0; n < 20000; ++n) {
      std::vector<std::uint8_t> payload(static_cast<std::size_t>(length(rng)));
      for (auto& b : payload) b = static_cast<std::uint8_t>(byte(rng));
      const auto frames = processData(payload, settings);
      std::size_t expected = 0;
      if (!payload.empty()) {
        // The upper three bits are the revision and must not affect the number of frames: 0x24 and
        // 0x04 both expect two.
        switch (payload[0] & 0x1F) {
          case 0:
          case 1:
          case 2:
          case 5:
          case 7:
            expected = 1;
            break;
          case 3:
          case 4:
          case 6:
            expected = 2;
            break;
          default:
            expected = 0;
        }
      }
      // Stops at the first wrong count and prints the payload, rather than repeating the same
      // fault for thousands of payloads.
      ASSERT_EQ(frames.size(), expected) << formatBytes(payload);
      for (const auto& frame : frames) {
        const SerialisedFrame s = serialiseResultFrame(frame);
        // Only a zero reading under the formula can fail (10·log10 0).
        if (!s.text) {
          // The table's values are finite, so each of its frames must serialise. The formula turns
          // a reading of 0 into minus infinity, which JSON cannot hold, and that exact error is
          // the only one accepted.
          EXPECT_EQ(method, ConversionMethod::Algorithm);
          EXPECT_EQ(s.error, "json: unsupported value: -Inf") << formatBytes(payload);
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvo
