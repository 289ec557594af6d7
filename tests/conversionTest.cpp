#include "decoding/conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "decoding/resultFrameStructure.h"
#include "support/logCapture.h"
#include "support/scopedConfig.h"
#include "support/tempDir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

class Conversion : public ::testing::Test {
 protected:
  void load(std::string_view content) {
    const auto error = InitConversion(dir.write("table.csv", content), kTableMethod);
    ASSERT_FALSE(error) << *error;
  }
  std::vector<std::string> lines() const { return log.lines(); }

  ScopedConfig config;
  TempDir dir;
  LogCapture log{"info"};
};

struct Lookup {
  float x;
  float dbm;
};

void expectConversions(std::initializer_list<Lookup> cases) {
  for (const auto& c : cases) EXPECT_EQ(ConvertTodBm(c.x), c.dbm) << "x = " << c.x;
}

TEST_F(Conversion, stepFunctionWithoutInterpolation) {
  load("3.0,-20\n1.0,-40\n2.0,-30\n");  // file order does not matter
  expectConversions(
      {{0.5f, -40}, {1.0f, -40}, {1.9f, -40}, {2.0f, -30}, {2.5f, -30}, {3.0f, -20}, {99, -20}});
}

TEST_F(Conversion, equalVoltagesKeepFileOrderSoTheLastWins) {
  load("2.0,-30\n1.0,-50\n2.0,-25\n");
  expectConversions({{1.5f, -50}, {2.0f, -25}, {7, -25}});
}

TEST_F(Conversion, fileFormat) {
  struct Case {
    const char* name;
    const char* content;
    std::vector<std::pair<float, float>> table;
  };
  const Case cases[] = {
      {"header row", "voltage,dbm\n1,-40\n2,-30\n", {{1, -40}, {2, -30}}},
      {"blank after the comma", "1.0, -40\n2.0,-30\n3.0, -20\n", {{2, -30}}},
      {"blank before the comma", "1.0 ,-40\n2.0,-30\n", {{2, -30}}},
      {"ragged third row ends reading", "1,-40\n2,-30\n3,-20,x\n4,-10\n", {{1, -40}, {2, -30}}},
      {"short row ends reading", "1,-40\n2\n3,-20\n", {{1, -40}}},
      {"single numeric field rows are skipped", "5\n6\n", {}},
      {"further columns ignored", "1,-40,note\n2,-30,\n", {{1, -40}, {2, -30}}},
      {"quoted fields, CRLF, blank lines",
       "\r\n\"1.5\",\"-35\"\r\n\r\n2,-30\r\n",
       {{1.5f, -35}, {2, -30}}},
      {"malformed quote ends reading", "1,-40\n2,\"-3\"0\n3,-20\n", {{1, -40}}},
      {"number forms",
       "1e3,-5\n+2,-6\n.5,-7\n3.,-8\n-1,+9\n1E-2,2e+1\n",
       {{-1, 9}, {0.01f, 20}, {0.5f, -7}, {2, -6}, {3, -8}, {1000, -5}}},
      {"not numbers", "0x10,-5\ninf,-5\nnan,-5\n1,-Inf\n1e50,-5\n1e,-5\n.,-5\n,-5\n1,\n", {}},
      {"too small for a float reads as zero", "1e-50,-40\n-1e-400,-30\n", {{0, -40}, {0, -30}}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.content);
    std::vector<std::pair<float, float>> table;
    for (const auto& row : lookupTable) table.emplace_back(row.voltage, row.dbm);
    EXPECT_EQ(table, c.table);
  }
}

TEST_F(Conversion, valuesAreTakenAtSinglePrecision) {
  // Just above the midpoint of the floats 16777216 and 16777218: a detour through double
  // lands exactly on the midpoint and rounds to even, 16777216.
  load("16777217.000000001,0.1\n");
  ASSERT_EQ(lookupTable.size(), 1u);
  EXPECT_EQ(lookupTable[0].voltage, 16777218.0f);
  EXPECT_EQ(lookupTable[0].dbm, 0.1f);
}

TEST_F(Conversion, emptyTableConvertsToZero) {
  load("voltage,dbm\n");
  EXPECT_TRUE(lookupTable.empty());
  expectConversions({{0, 0}, {31800, 0}});
}

TEST_F(Conversion, unreadableFileIsAnErrorAndLogged) {
  const std::string missing = (dir / "missing.csv").string();
  const auto error = InitConversion(missing, kTableMethod);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "open " + missing + ": No such file or directory");
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find(R"("level":"info","app":"orvo-zade","time":)"), std::string::npos);
  EXPECT_NE(logged[0].find(R"("message":"Initialize conversion 0")"), std::string::npos);
  EXPECT_NE(logged[1].find(R"("level":"error","app":"orvo-zade","time":)"), std::string::npos);
  EXPECT_NE(logged[1].find("\"message\":\"Could not read lookup file from [" + missing + "]. " +
                           *error + "\""),
            std::string::npos)
      << logged[1];

  const auto directory = InitConversion(dir.str(), kTableMethod);
  ASSERT_TRUE(directory);
  EXPECT_NE(directory->find("Is a directory"), std::string::npos) << *directory;
}

TEST_F(Conversion, algorithmMethodReadsNoFile) {
  load("1,-40\n");
  EXPECT_FALSE(InitConversion("/nonexistent/lookup-table.csv", kAlgorithmMethod));
  EXPECT_EQ(conversionMethod, kAlgorithmMethod);
  EXPECT_TRUE(lookupTable.empty());
  EXPECT_NE(lines().back().find(R"("message":"Initialize conversion 1")"), std::string::npos);

  EXPECT_EQ(ConvertTodBm(31800), 0.0f);
  EXPECT_EQ(ConvertTodBm(0), -INFINITY);
}

TEST(ConversionMethod, onlyTheExactWordSelectsTheFormula) {
  EXPECT_EQ(conversionMethodFor("algorithm"), kAlgorithmMethod);
  EXPECT_EQ(conversionMethodFor("Algorithm"), kTableMethod);
  EXPECT_EQ(conversionMethodFor(""), kTableMethod);
  EXPECT_EQ(conversionMethodFor("table"), kTableMethod);
}

std::vector<std::string> documents(const std::vector<std::uint8_t>& payload) {
  std::vector<std::string> out;
  for (const ResultFrameStruct& frame : ProcessData(payload)) {
    const SerialisedFrame s = serialiseResultFrame(frame);
    out.push_back(s.text ? *s.text : "error: " + s.error);
  }
  return out;
}

TEST_F(Conversion, nelvaFrameByFormula) {
  ASSERT_FALSE(InitConversion("", kAlgorithmMethod));
  // Raw readings 1000, 1001, 16, 32: PD-1 reports Out-2 (1001 > 1000), PD-2 Out-1.
  EXPECT_EQ(
      documents({0x05, 0xE8, 0x03, 0xE9, 0x03, 0x10, 0x00, 0x20, 0x00, 0xE2, 0x80, 0x01}),
      std::vector<std::string>{
          R"({"update":{"battery_level":100,"temperature":[{"id":1,"measurement":-30}],)"
          R"("digital_event":[{"id":1,"label":"Power Loss","status":true}],)"
          R"("voltage":[)"
          R"({"id":1,"measurement":1000,"label":"PD-1 Out-1 Raw","unit":"mV","hidden":true},)"
          R"({"id":2,"measurement":1001,"label":"PD-1 Out-2 Raw","unit":"mV","hidden":true},)"
          R"({"id":3,"measurement":16,"label":"PD-2 Out-1 Raw","unit":"mV","hidden":true},)"
          R"({"id":4,"measurement":32,"label":"PD-2 Out-2 Raw","unit":"mV","hidden":true}],)"
          R"("signal_strength":[)"
          R"({"id":1,"measurement":-15.024271,"label":"PD-1 Out-1","unit":"dBm","hidden":true},)"
          R"({"id":2,"measurement":-15.019931,"label":"PD-1 Out-2","unit":"dBm","hidden":true},)"
          R"({"id":3,"measurement":-32.98307,"label":"PD-2 Out-1","unit":"dBm","hidden":true},)"
          R"({"id":4,"measurement":-29.97277,"label":"PD-2 Out-2","unit":"dBm","hidden":true},)"
          R"({"id":256,"measurement":-15.019931,"label":"PD-1 Out","unit":"dBm"},)"
          R"({"id":257,"measurement":-32.98307,"label":"PD-2 Out","unit":"dBm"}]},)"
          R"("meta_info":{"serial":"","message_type":"Combined Frame","revision":0}})"});
}

TEST_F(Conversion, zeroReadingByFormulaCannotBePosted) {
  ASSERT_FALSE(InitConversion("", kAlgorithmMethod));
  EXPECT_EQ(documents({0x05, 0x10, 0x27}),
            std::vector<std::string>{"error: json: unsupported value: -Inf"});
}

TEST_F(Conversion, nelvaCombinedValueSwitchesAbove1000) {
  load("0,-50\n20,-40\n1001,-10\n");
  // Out-1 1001 and Out-2 1000 on PD-1: 1000 is not above 1000, so Out-1 (-10) is reported;
  // PD-2 has Out-1 16 (-50) and Out-2 1001 (-10).
  const auto docs =
      documents({0x05, 0xE9, 0x03, 0xE8, 0x03, 0x10, 0x00, 0xE9, 0x03, 0x00, 0x00, 0x00});
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_NE(
      docs[0].find(R"("signal_strength":[)"
                   R"({"id":1,"measurement":-10,"label":"PD-1 Out-1","unit":"dBm","hidden":true},)"
                   R"({"id":2,"measurement":-40,"label":"PD-1 Out-2","unit":"dBm","hidden":true},)"
                   R"({"id":3,"measurement":-50,"label":"PD-2 Out-1","unit":"dBm","hidden":true},)"
                   R"({"id":4,"measurement":-10,"label":"PD-2 Out-2","unit":"dBm","hidden":true},)"
                   R"({"id":256,"measurement":-10,"label":"PD-1 Out","unit":"dBm"},)"
                   R"({"id":257,"measurement":-10,"label":"PD-2 Out","unit":"dBm"}]})"),
      std::string::npos)
      << docs[0];
}

}  // namespace
}  // namespace orvo
