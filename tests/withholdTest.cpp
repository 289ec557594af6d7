#include "support/withhold.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(SecretMask, WithholdsEveryKnownValueOfSixCharactersOrMoreWhereverItStands) {
  const SecretMask secrets(
      std::vector<std::string>{"orvo-pw", "", "short", "token-abc", "token-abcdef"});
  struct Case {
    std::string text;
    std::string shown;
  };
  for (const Case& c : {
           Case{"", ""},
           Case{"nothing secret here", "nothing secret here"},
           Case{"bad password orvo-pw.", "bad password <withheld>."},
           // Letter case aside: a hexadecimal value may come back in either case.
           Case{"ORVO-PW and Orvo-Pw", "<withheld> and <withheld>"},
           // The longer value whole, not the shorter within it.
           Case{"token-abcdef", "<withheld>"},
           Case{"token-abcde", "<withheld>de"},
           Case{"orvo-pworvo-pw", "<withheld><withheld>"},
           // Under six characters a value is never looked for.
           Case{"short host", "short host"},
       }) {
    EXPECT_EQ(secrets.apply(c.text), c.shown) << c.text;
  }
  // The device in hand adds its PAC; the mask it came from stays as it was.
  const SecretMask withPac = secrets.with("0A1B2C3D");
  EXPECT_EQ(withPac.apply("PAC 0a1b2c3d, orvo-pw"), "PAC <withheld>, <withheld>");
  EXPECT_EQ(secrets.apply("PAC 0a1b2c3d"), "PAC 0a1b2c3d");
  EXPECT_EQ(SecretMask().apply("orvo-pw"), "orvo-pw");
}

}  // namespace
}  // namespace orvo
