#include "support/url.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace orvo {
namespace {

using Cases = std::vector<std::pair<std::string, std::string>>;

TEST(Url, pathSegmentCannotLeaveItsSegment) {
  const Cases cases = {
      {"1A2B3C", "1A2B3C"},
      {"70b3d5499a1b2c3d", "70b3d5499a1b2c3d"},
      {"a-b.c_d~e", "a-b.c_d~e"},
      {"a/b", "a%2Fb"},
      {"../x", "..%2Fx"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"a?b#c", "a%3Fb%23c"},
      {"a b+c", "a%20b%2Bc"},
      {"%2F", "%252F"},
      {"ü", "%C3%BC"},
      {std::string("\0\r\n", 3), "%00%0D%0A"},
      {"", ""},
  };
  for (const auto& [segment, expected] : cases)
    EXPECT_EQ(escapePathSegment(segment), expected) << segment;
}

TEST(Url, queryValueReadsBackTheSameWhicheverWayItIsDecoded) {
  const Cases cases = {
      {"1A2B3C", "1A2B3C"},
      {"a b", "a%20b"},
      {"a+b", "a%2Bb"},
      {"a&limit=1000", "a%26limit%3D1000"},
      {"x#y", "x%23y"},
      {"a/b", "a%2Fb"},
      {"", ""},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(escapeQueryValue(value), expected) << value;
}

TEST(Url, passwordIsMaskedEvenInTextThatDoesNotParse) {
  const Cases cases = {
      {"http://user:secret@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"http://user:secret@proxy:3128/path?q=1", "http://user:xxxxx@proxy:3128/path?q=1"},
      {"http://user:@proxy", "http://user:xxxxx@proxy"},
      {"http://:secret@proxy", "http://:xxxxx@proxy"},
      {"user:secret@proxy:3128", "user:xxxxx@proxy:3128"},
      {"http://user:p@ss@proxy", "http://user:xxxxx@proxy"},
      {"http://user:pa/ss@proxy", "http://user:xxxxx@proxy"},
      {"://user:secret@[::1", "://user:xxxxx@[::1"},
      {"http://user:secret@pro xy:99999", "http://user:xxxxx@pro xy:99999"},
      // Nothing to hide.
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"proxy:3128", "proxy:3128"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(maskUrlPassword(text), expected) << text;
}

}  // namespace
}  // namespace orvo
