#include "support/hex.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Hex, decodesEitherCase) {
  Bytes upper, lower;
  EXPECT_FALSE(decodeHex("0A1BFF00", upper));
  EXPECT_FALSE(decodeHex("0a1bff00", lower));
  EXPECT_EQ(upper, (Bytes{0x0A, 0x1B, 0xFF, 0x00}));
  EXPECT_EQ(lower, upper);
}

TEST(Hex, emptyTextIsNoBytes) {
  Bytes out{1, 2};
  EXPECT_FALSE(decodeHex("", out));
  EXPECT_TRUE(out.empty());
}

TEST(Hex, rejectsOddLengthAndBadDigits) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"0A1", "odd length hexadecimal text (3 digits)"},
      {"0G", "invalid hexadecimal digit 'G' at position 1"},
      {"01 02", "invalid hexadecimal digit ' ' at position 2"},
      {"0x01", "invalid hexadecimal digit 'x' at position 1"},
      {"zz1", "invalid hexadecimal digit 'z' at position 0"},
      {"\xC3\xA9", "invalid hexadecimal digit 0xC3 at position 0"},
  };
  for (const auto& c : cases) {
    Bytes out{9};
    const auto error = decodeHex(c.text, out);
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(*error, c.error);
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace orvo
