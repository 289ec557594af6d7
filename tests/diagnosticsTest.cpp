#include "provisioning/diagnostics.h"

#include <gtest/gtest.h>

#include <string>

namespace orvo {
namespace {

TEST(WithholdSecrets, HidesSecretsWhereTheyStandAsValuesAndNothingElse) {
  // Values are withheld by their member or field name, never by what they hold: text that
  // merely contains a configured secret's characters ("orvo", "1") is not mangled.
  struct Case {
    std::string body;
    std::string shown;
  };
  const Case cases[] = {
      {R"({"host":"orvo.example:1","app_key":"K1","pac":"P1"})",
       R"({"host":"orvo.example:1","app_key":"<withheld>","pac":"<withheld>"})"},
      {R"({"access_token":"T","refresh_token":"R","token_type":"bearer"})",
       R"({"access_token":"<withheld>","refresh_token":"<withheld>","token_type":"bearer"})"},
      {"access_token=T&token_type=bearer", "access_token=<withheld>&token_type=bearer"},
      {"plain text with orvo and 1 in it", "plain text with orvo and 1 in it"},
  };
  for (const Case& c : cases) EXPECT_EQ(withholdSecrets(c.body), c.shown) << c.body;
}

TEST(DumpRequest, OneLineWithTheCredentialsWithheld) {
  http::Request request;
  request.method = "DELETE";
  request.url = "https://user:pass@orvo.example/path";
  request.headers = {{"authorization", "APIKEY k3y"},
                     {"x-note", "k3y inside"},
                     {"Proxy-Authorization", "Basic eA=="}};
  EXPECT_EQ(dumpRequest(request),
            "DELETE https://user:xxxxx@orvo.example/path {Authorization: <withheld>, X-Note: k3y "
            "inside, Proxy-Authorization: <withheld>}");
}

}  // namespace
}  // namespace orvo
