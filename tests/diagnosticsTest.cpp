#include "provisioning/diagnostics.h"

#include <gtest/gtest.h>

#include <string>

#include "service/configuration.h"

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

TEST(WithholdSecrets, HidesConfiguredSecretsTheirBasicFormsAndTheGivenValues) {
  ConfigFile = Configuration{};
  ConfigFile.OrvoUsername = "u";
  ConfigFile.OrvoPassword = "pw";
  ConfigFile.FastnetAPIKey = "key";
  ConfigFile.ComsolThingParkSecret = "key-and-more";
  EXPECT_EQ(withholdSecrets("a pw, key-and-more, dTpwdw==, key and T0K", {"T0K", ""}),
            "a <withheld>, <withheld>, <withheld>, <withheld> and <withheld>");
  EXPECT_EQ(withholdSecrets("nothing here", {}), "nothing here");
  ConfigFile = Configuration{};
}

TEST(DumpRequest, OneLineWithTheCredentialsWithheld) {
  ConfigFile = Configuration{};
  ConfigFile.FastnetAPIKey = "k3y";
  http::Request request;
  request.method = "DELETE";
  request.url = "https://user:pass@host/path";
  request.headers = {{"authorization", "APIKEY k3y"}, {"x-note", "k3y inside"}};
  EXPECT_EQ(dumpRequest(request),
            "DELETE https://user:xxxxx@host/path {Authorization: <withheld>, X-Note: <withheld> "
            "inside}");
  ConfigFile = Configuration{};
}

}  // namespace
}  // namespace orvo
