#include "support/base64.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace orvo {
namespace {

TEST(Base64, encodesTheRfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // Every bit pattern of the alphabet's last two letters, and bytes above 0x7F.
      {"\xfb\xff\xbf", "+/+/"},
      {std::string("\0\0\0", 3), "AAAA"},
      {std::string("\xff\xfe", 2), "//4="},
      {"user:", "dXNlcjo="},
  };
  for (const auto& [bytes, encoded] : cases) {
    EXPECT_EQ(base64Encode(bytes), encoded) << bytes;
    EXPECT_EQ(base64Decode(encoded), bytes) << encoded;
  }
  for (const char* text : {"Zg=", "Zg", "Z===", "Zm=v", "Zg==Zg==", "Zm9v!A==", "Zm 9"}) {
    EXPECT_FALSE(base64Decode(text)) << text;
  }
}

}  // namespace
}  // namespace orvo
