/*
 * Pins the exact text that JsonWriter and formatJsonFloat give for numbers, nesting and strings.
 * Table tests write each value into a fresh writer and compare the whole text, while a seeded
 * random test formats raw float bit patterns and parses them back. The writer reports failure
 * through its state: ok() and error() are read after the calls, and a later failure does not
 * replace the first error.
 */
#include "support/jsonWriter.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

namespace orvo {
namespace {

// Uses EXPECT because a fatal ASSERT can only stand in a function that returns void. The text is
// copied into a string of its own, since the writer ends with this function.
std::string floatText(float v) {
  JsonWriter w;
  w.value(v);
  EXPECT_TRUE(w.ok()) << w.error();
  return std::string(w.text());
}

struct FloatCase {
  float value;
  const char* text;
};

// Shortest digits that read back to the same 32-bit value, plain notation between 1e-6 and
// 1e21, and an exponent without leading zeros outside.
TEST(JsonWriter, floatsInShortestRoundTripForm) {
  // The rows 999999950000000000000 and 1e21 sit on either side of the upper bound: 21 plain
  // digits, then an exponent with its plus sign. Negative zero keeps its sign.
  const FloatCase cases[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {0.1f, "0.1"},  // not 0.10000000149011612
      {1.01f, "1.01"},
      {2.55f, "2.55"},
      {240.0f, "240"},
      {3.0f, "3"},
      {-7.5f, "-7.5"},
      {-33.9249f, "-33.9249"},
      {18.4232f, "18.4232"},
      {123456789.0f, "123456790"},  // stored as 123456792; nine digits suffice
      {0.000123f, "0.000123"},
      {1.5e-6f, "0.0000015"},
      {1e-6f, "0.000001"},            // the boundary itself is plain
      {9.999999e-7f, "9.999999e-7"},  // just below it is not
      {1e-7f, "1e-7"},
      {-1e-7f, "-1e-7"},
      {1.4e-45f, "1e-45"},
      {999999950000000000000.0f, "999999950000000000000"},
      {1e21f, "1e+21"},
      {-1e21f, "-1e+21"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
  };
  for (const auto& c : cases) EXPECT_EQ(floatText(c.value), c.text) << c.text;
}

// The significant digits of a number text, without sign, point, exponent and the zeros
// that only place the point.
std::string significantDigits(std::string_view text) {
  std::string digits;
  // The exponent is cut off first, or 1e-45 would yield 145. Both 0.0000015 and 1.5e-06 come out
  // as 15.
  for (const char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  const auto first = digits.find_first_not_of('0');
  // Zero has no significant digit, and erasing up to npos below would empty the string, so 0 and
  // 0e+00 both become "0".
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

// Every finite float reads back bit for bit, with the digits of the shortest scientific form,
// in the notation its magnitude calls for.
TEST(JsonWriter, randomFloatsReadBackExactly) {
  std::mt19937 rng(7);
  int tested = 0;
  while (tested < 200000) {
    // Raw bits reach every exponent, subnormals and both zeros, which a uniform range of values
    // would hardly touch. The fixed seed gives the same sequence on each run.
    const float v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    // Skipped before counting, so the loop tests 200000 finite values however many NaNs and
    // infinities are drawn.
    if (!std::isfinite(v)) continue;
    ++tested;
    char buf[kJsonFloatMax];
    const std::string text(buf, formatJsonFloat(buf, v));
    const float back = std::strtof(text.c_str(), nullptr);
    // Bits are compared because 0 and -0 are equal as floats.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(v)) << text;
    char sci[kJsonFloatMax];
    const char* sciEnd = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    ASSERT_EQ(significantDigits(text), significantDigits({sci, sciEnd})) << text;
    const float magnitude = std::fabs(v);
    const std::size_t e = text.find('e');
    // Zero lies below 1e-6 yet is written plainly, so it needs a condition of its own.
    if (magnitude == 0 || (magnitude >= 1e-6f && magnitude < 1e21f)) {
      ASSERT_EQ(e, std::string::npos) << text;
    } else {
      ASSERT_NE(e, std::string::npos) << text;
      ASSERT_TRUE(text[e + 1] == '+' || text[e + 1] == '-') << text;
      ASSERT_NE(text[e + 2], '0') << text;
    }
  }
}

TEST(JsonWriter, nanAndInfinityFailNamingTheValue) {
  struct Case {
    float value;
    const char* error;
  };
  const Case cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<float>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<float>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.beginArray();
    w.value(c.value);
    w.value(std::numeric_limits<float>::quiet_NaN());  // the first failure is the one named
    w.endArray();
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.error(), c.error);
  }
}

TEST(JsonWriter, integers) {
  // The minimum has no positive counterpart in 64 bits, so writing its sign and then negating it
  // would overflow.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"},
      {9, "9"},
      {10, "10"},
      {99, "99"},
      {100, "100"},
      {-1, "-1"},
      {-10, "-10"},
      {65281, "65281"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& [v, text] : cases) {
    JsonWriter w;
    w.value(v);
    EXPECT_EQ(w.text(), text);
  }
}

TEST(JsonWriter, compactNestingKeepsKeyOrder) {
  JsonWriter w;
  w.beginObject();
  w.key("z");
  w.beginArray();
  w.value(std::int64_t{-3});
  w.value(true);
  w.null();
  w.value("x");
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.endArray();
  w.key("a");
  w.beginObject();
  w.key("b");
  w.value(false);
  w.key("c");
  w.value(0.5f);
  w.endObject();
  w.endObject();
  ASSERT_TRUE(w.ok());
  // The key z stays ahead of a, so sorted keys would fail here. The empty object and array also
  // show that a comma follows a closed container but none appears inside an empty one.
  EXPECT_EQ(w.text(), R"({"z":[-3,true,null,"x",{},[]],"a":{"b":false,"c":0.5}})");
}

TEST(JsonWriter, textEscapesHtmlAndLineSeparators) {
  JsonWriter w;
  w.beginObject();
  w.dynamicKey("k<\"");
  w.value("a<b>&\"\\\n\u2028\u2029");
  w.dynamicKey("plain");
  w.value("");
  w.endObject();
  EXPECT_EQ(w.text(), R"({"k\u003c\"":"a\u003cb\u003e\u0026\"\\\n\u2028\u2029","plain":""})");
}

}  // namespace
}  // namespace orvo
