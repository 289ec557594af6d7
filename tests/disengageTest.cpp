#include "peers/peers.h"

#include <gtest/gtest.h>

#include "core/systemClock.h"
#include "support/logCapture.h"
#include "support/scopedProcessState.h"
#include "support/standIn.h"

namespace orvo {
namespace {

class DisengageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configuration.SigfoxURL = sigfox.url() + "/v2";
    configuration.SigfoxUsername = "u";
    configuration.SigfoxPassword = "";
  }
  void disengage(const std::string& deviceId) {
    Peers(configuration, systemClock()).sigfox.disengageSequenceNumber(deviceId);
  }
  std::vector<std::string> lines() const { return log.lines(); }

  ScopedProcessState processState;
  Configuration configuration;
  LogCapture log{"info"};
  StandIn sigfox;
};

TEST_F(DisengageTest, NoContentIsTheOnlySuccess) {
  sigfox.answer("POST", "/v2/devices/1A2B/disengage", Answer::of(204));
  disengage("1A2B");
  ASSERT_EQ(sigfox.requests().size(), 1u);
  const RecordedRequest r = sigfox.requests()[0];
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Authorization"), "Basic dTo=");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].find(R"("level":"info","app":"orvo-zade","module":"sigfox",)"),
            std::string::npos);
  EXPECT_NE(
      lines()[0].find(
          R"("message":"v2 - Successfully disengaged sequence number for Sigfox device [1A2B]")"),
      std::string::npos);
}

TEST_F(DisengageTest, FailuresLogTheErrorBodyWithTheDevice) {
  const std::string prefix =
      R"({"level":"error","app":"orvo-zade","module":"sigfox","deviceID":"1A2B","time":)";
  sigfox.answer(
      "POST", "/v2/devices/1A2B/disengage",
      Answer::json(200, R"({"message":"M","errors":[{"type":"T","field":"F","message":"X"}]})"));
  disengage("1A2B");
  ASSERT_EQ(lines().size(), 3u);
  for (const auto& l : lines()) EXPECT_EQ(l.rfind(prefix, 0), 0u) << l;
  EXPECT_NE(lines()[0].find("Could NOT disengage sequence number for Sigfox device [1A2B]"),
            std::string::npos);
  EXPECT_NE(lines()[1].find(R"("message":"Error message [M]")"), std::string::npos);
  EXPECT_NE(lines()[2].find(R"("message":"Sub-error [Error of [T] on [F]. [X]]")"),
            std::string::npos);

  log.clear();
  sigfox.answer("POST", "/v2/devices/1A2B/disengage", Answer::of(500, "<html>oops</html>"));
  disengage("1A2B");
  ASSERT_EQ(lines().size(), 3u);
  EXPECT_NE(lines()[1].find("Could not unmarshal error response |<html>oops</html>|. "),
            std::string::npos);
  EXPECT_NE(lines()[2].find(R"("message":"Error message []")"), std::string::npos);
}

TEST_F(DisengageTest, TheSecretsOfTheConfigurationThatSigfoxEchoesAreWithheld) {
  configuration.SigfoxPassword = "sigfox-pw-1";
  configuration.OrvoPassword = "orvo-pw-2";
  sigfox.answer("POST", "/v2/devices/1A2B/disengage",
                Answer::json(401, R"({"message":"login u:sigfox-pw-1 refused","errors":[)"
                                  R"({"type":"auth","field":"x","message":"not orvo-pw-2"}]})"));
  disengage("1A2B");
  ASSERT_EQ(lines().size(), 3u);
  EXPECT_NE(lines()[1].find(R"("message":"Error message [login u:<withheld> refused]")"),
            std::string::npos)
      << lines()[1];
  EXPECT_NE(lines()[2].find(R"(Sub-error [Error of [auth] on [x]. [not <withheld>]])"),
            std::string::npos)
      << lines()[2];
}

TEST_F(DisengageTest, AnIdentifierWithASlashIsOneSegment) {
  sigfox.answerOthers(Answer::of(204));
  disengage("a/b");
  ASSERT_EQ(sigfox.requests().size(), 1u);
  EXPECT_EQ(sigfox.requests()[0].path, "/v2/devices/a%2Fb/disengage");
}

TEST_F(DisengageTest, AnUnreachableApiIsLogged) {
  sigfox.stop();
  disengage("1A2B");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].find("Could NOT perform disengage request. ["), std::string::npos);
}

}  // namespace
}  // namespace orvo
