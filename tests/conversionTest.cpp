/*
 * Checks how raw receiver readings become dBm, from the CSV lookup file through to the JSON text
 * built for a payload. The fixture's load writes the given CSV to a temporary directory, has it
 * parsed and keeps the result in one member. The helpers expectConversions and documents read that
 * member, so a test fills it first, by load or by hand, and then looks at single values or whole
 * frames. Log lines are captured for the length of a test, which lets the error tests check what
 * was logged as well as what was returned.
 */
#include "decoding/conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <utility>

#include "decoding/decodingSettings.h"
#include "decoding/resultFrameStructure.h"
#include "support/logCapture.h"
#include "support/tempDir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

struct Lookup {
  float x;
  float dbm;
};

// The conversion under test is the one loaded last.
class Conversion : public ::testing::Test {
 protected:
  // An ASSERT here leaves load but not the calling test: after a failed load the test goes on with
  // the conversion it had before.
  void load(std::string_view content) {
    auto loaded = loadDbmConversion(dir.write("table.csv", content), ConversionMethod::Table);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->method, ConversionMethod::Table);
    conversion = std::move(*loaded);
  }
  std::vector<std::string> lines() const { return log.lines(); }

  void expectConversions(std::initializer_list<Lookup> cases) const {
    // Exact float comparison is intended: a table lookup hands back the stored dbm unchanged, and
    // -INFINITY equals itself.
    for (const auto& c : cases) EXPECT_EQ(convertToDbm(c.x, conversion), c.dbm) << "x = " << c.x;
  }

  // What would be posted for the payload under the conversion: one text per frame, or the
  // serialisation error.
  std::vector<std::string> documents(const std::vector<std::uint8_t>& payload) const {
    // Settings other than the conversion keep their defaults, so the expected texts depend on
    // those defaults too.
    DecodingSettings settings;
    settings.conversion = conversion;
    std::vector<std::string> out;
    for (const ResultFrame& frame : processData(payload, settings)) {
      const SerialisedFrame s = serialiseResultFrame(frame);
      out.push_back(s.text ? *s.text : "error: " + s.error);
    }
    return out;
  }

  DbmConversion conversion;
  TempDir dir;
  // Level "info" is needed: the "Initialize conversion" line is logged at info, and tests count
  // it.
  LogCapture log{"info"};
};

TEST_F(Conversion, stepFunctionWithoutInterpolation) {
  // An x takes the dbm of the highest voltage not above it: 1.9 gives -40 and 2.5 gives -30. Below
  // the lowest voltage the first row serves, so 0.5 also gives -40.
  load("3.0,-20\n1.0,-40\n2.0,-30\n");  // file order does not matter
  expectConversions(
      {{0.5f, -40}, {1.0f, -40}, {1.9f, -40}, {2.0f, -30}, {2.5f, -30}, {3.0f, -20}, {99, -20}});
}

TEST_F(Conversion, equalVoltagesKeepFileOrderSoTheLastWins) {
  // Sorted, the rows are (1, -50), (2, -30), (2, -25). The two rows at 2 must keep their file
  // order, since the lookup takes the last row that fits; an unstable sort could make 2.0 give
  // -30.
  load("2.0,-30\n1.0,-50\n2.0,-25\n");
  expectConversions({{1.5f, -50}, {2.0f, -25}, {7, -25}});
}

TEST_F(Conversion, fileFormat) {
  struct Case {
    const char* name;
    const char* content;
    // Expected rows stand in ascending voltage, not file order: in "number forms" the row for -1
    // comes fifth in the file and first here.
    std::vector<std::pair<float, float>> table;
  };
  // Two outcomes for a bad row are told apart. A field that is no number, a blank beside it
  // included, drops that row and reading goes on. A changed field count or a malformed quote ends
  // reading, and the rows before it stay. Too large for a float counts as no number, while too
  // small becomes zero; -0 would pass there as well, because it equals 0.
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
    for (const auto& row : conversion.table) table.emplace_back(row.voltage, row.dbm);
    EXPECT_EQ(table, c.table);
  }
}

TEST_F(Conversion, valuesAreTakenAtSinglePrecision) {
  // Just above the midpoint of the floats 16777216 and 16777218: a detour through double
  // lands exactly on the midpoint and rounds to even, 16777216.
  load("16777217.000000001,0.1\n");
  ASSERT_EQ(conversion.table.size(), 1u);
  // Doubles near 2^24 are about 3.7e-9 apart, so the trailing 1e-9 would be lost in one. Parsed
  // straight to float, it tips the value up to 16777218.
  EXPECT_EQ(conversion.table[0].voltage, 16777218.0f);
  EXPECT_EQ(conversion.table[0].dbm, 0.1f);
}

TEST_F(Conversion, emptyTableConvertsToZero) {
  // The header is skipped as not numeric, so the load succeeds with no rows.
  load("voltage,dbm\n");
  EXPECT_TRUE(conversion.table.empty());
  expectConversions({{0, 0}, {31800, 0}});
  // As a conversion that was never loaded.
  conversion = DbmConversion{};
  expectConversions({{0, 0}, {31800, 0}});
}

TEST_F(Conversion, unreadableFileIsAnErrorAndLogged) {
  const std::string missing = (dir / "missing.csv").string();
  const auto loaded = loadDbmConversion(missing, ConversionMethod::Table);
  ASSERT_FALSE(loaded);
  const std::string& error = loaded.error();
  EXPECT_EQ(error, "open " + missing + ": No such file or directory");
  const auto logged = lines();
  // The info line comes first, even though the file cannot be opened; the 0 in it stands for the
  // table method, as 1 does for the formula.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find(R"("level":"info","app":"orvo-zade","time":)"), std::string::npos);
  EXPECT_NE(logged[0].find(R"("message":"Initialize conversion 0")"), std::string::npos);
  EXPECT_NE(logged[1].find(R"("level":"error","app":"orvo-zade","time":)"), std::string::npos);
  EXPECT_NE(logged[1].find("\"message\":\"Could not read lookup file from [" + missing + "]. " +
                           error + "\""),
            std::string::npos)
      << logged[1];

  // On Linux a directory can be opened for reading and fails at the first read, so this covers a
  // failure after the open.
  const auto directory = loadDbmConversion(dir.str(), ConversionMethod::Table);
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.error().find("Is a directory"), std::string::npos) << directory.error();
}

TEST_F(Conversion, algorithmMethodReadsNoFile) {
  auto loaded = loadDbmConversion("/nonexistent/lookup-table.csv", ConversionMethod::Algorithm);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->method, ConversionMethod::Algorithm);
  EXPECT_TRUE(loaded->table.empty());
  ASSERT_EQ(lines().size(), 1u);  // nothing read, so no error either
  EXPECT_NE(lines().back().find(R"("message":"Initialize conversion 1")"), std::string::npos);

  conversion = std::move(*loaded);
  // The formula agrees with 10 * log10(x / 31800): 31800 gives 0, and 0 gives minus infinity.
  expectConversions({{31800, 0.0f}, {0, -INFINITY}});
}

// The match is case-sensitive, and other words, the empty one included, fall back to the table.
TEST(ConversionMethod, onlyTheExactWordSelectsTheFormula) {
  EXPECT_EQ(conversionMethodFor("algorithm"), ConversionMethod::Algorithm);
  EXPECT_EQ(conversionMethodFor("Algorithm"), ConversionMethod::Table);
  EXPECT_EQ(conversionMethodFor(""), ConversionMethod::Table);
  EXPECT_EQ(conversionMethodFor("table"), ConversionMethod::Table);
}

// Readings are 16-bit, low byte first: 0xE8 0x03 is 1000, which converts to 10 * log10(1000 /
// 31800) = -15.024271. The byte 0xE2, taken as signed, is the temperature -30.
TEST_F(Conversion, nelvaFrameByFormula) {
  conversion.method = ConversionMethod::Algorithm;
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

// JSON has no infinity, so one such measurement costs the whole frame: the result is a single
// error entry and no text.
TEST_F(Conversion, zeroReadingByFormulaCannotBePosted) {
  conversion.method = ConversionMethod::Algorithm;
  EXPECT_EQ(documents({0x05, 0x10, 0x27}),
            std::vector<std::string>{"error: json: unsupported value: -Inf"});
}

TEST_F(Conversion, nelvaCombinedValueSwitchesAbove1000) {
  // The rows make a wrong choice visible: 1000 falls one short of the 1001 row and gives -40, 16
  // gives -50, and the reported outputs give -10. The threshold applies to the raw Out-2 reading,
  // not to its dBm.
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
