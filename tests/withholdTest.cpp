#include "support/withhold.h"

#include <gtest/gtest.h>

#include <string>

namespace orvo {
namespace {

TEST(WithholdJsonMembers, HidesNamedValuesWhateverTheirShapeOrTheTextsState) {
  const std::initializer_list<std::string_view> keys = {"appkey", "pac"};
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {R"({"appkey":"K","a":"appkey"})", R"({"appkey":"<withheld>","a":"appkey"})"},
      {R"([{"PAC" : 12, "x":[{"AppKey":{"k":"v,]"}}]}])",
       R"([{"PAC" : "<withheld>", "x":[{"AppKey":"<withheld>"}]}])"},
      // Escaped keys are the same keys to the reader.
      {R"({"app\u006bey":"K"})", R"({"app\u006bey":"<withheld>"})"},
      {R"({"note":"say \"pac\": here","pac":"P"})",
       R"({"note":"say \"pac\": here","pac":"<withheld>"})"},
      // Cut off: still hidden.
      {R"({"result":[{"euid":"E","appkey":"SECRETKEY)",
       R"({"result":[{"euid":"E","appkey":"<withheld>")"},
      {R"({"pac":)", R"({"pac":"<withheld>")"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(withholdJsonMembers(c.text, keys), c.shown) << c.text;
  }
  const std::string deep = std::string(100000, '[') + "{\"pac\":\"P\"}" + std::string(100000, ']');
  EXPECT_EQ(withholdJsonMembers(deep, keys).find("\"P\""), std::string::npos);
}

TEST(WithholdFormFields, HidesNamedFieldsOnly) {
  EXPECT_EQ(withholdFormFields("grant_type=client_credentials&Client_Secret=s3&x=client_secret",
                               {"client_secret"}),
            "grant_type=client_credentials&Client_Secret=<withheld>&x=client_secret");
  EXPECT_EQ(withholdFormFields("", {"a"}), "");
  EXPECT_EQ(withholdFormFields("a&&a=1&", {"a"}), "a&&a=<withheld>&");
}

}  // namespace
}  // namespace orvo
