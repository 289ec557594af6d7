/*
 * Checks what a Sigfox error body leaves in the log and how a page of messages is read from JSON.
 * The error tests go through one helper that captures the log around a single call, so each
 * expectation is the full, ordered list of records that call produced. The page test calls the
 * parser directly; its result converts to true on failure, which is why success is asserted with
 * ASSERT_FALSE.
 */
#include "peers/sigfoxApi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/logCapture.h"

namespace orvo {
namespace {

// The capture lives for this one call, so records of an earlier call cannot appear in the result.
std::vector<std::string> errorMessages(std::string_view body, AfterUnparsableErrorBody after,
                                       const SecretMask& secrets = {}) {
  LogCapture log("info");
  logSigfoxErrorBody(Log("sigfox"), body, after, secrets);
  return log.messages();
}

TEST(SigfoxErrorBody, LoggedAsMessageAndSubErrors) {
  using V = std::vector<std::string>;
  EXPECT_EQ(errorMessages(R"({"message":"M","errors":[{"type":"T","field":"F","message":"X"}]})",
                          AfterUnparsableErrorBody::Stop),
            (V{"Error message [M]", "Sub-error [Error of [T] on [F]. [X]]"}));
  EXPECT_EQ(errorMessages(R"({"message":"M"})", AfterUnparsableErrorBody::Stop),
            (V{"Error message [M]"}));

  const V stopped = errorMessages("<html>", AfterUnparsableErrorBody::Stop);
  ASSERT_EQ(stopped.size(), 1u);
  // rfind with position 0 matches at the start alone, so this is a prefix check; the parser's own
  // wording after it is left open.
  EXPECT_EQ(stopped[0].rfind("Could not unmarshal error response |<html>|. ", 0), 0u);

  // An empty body does not parse either, but with this option logging goes on as if the message
  // were empty, hence a second record.
  const V goesOn = errorMessages("", AfterUnparsableErrorBody::LogEmptyMessage);
  ASSERT_EQ(goesOn.size(), 2u);
  EXPECT_EQ(goesOn[0].rfind("Could not unmarshal error response ||. ", 0), 0u);
  EXPECT_EQ(goesOn[1], "Error message []");
}

TEST(SigfoxErrorBody, EverySecretValueSigfoxEchoesIsWithheld) {
  using V = std::vector<std::string>;
  const SecretMask secrets(V{"sigfox-password", "short"});
  // The body below repeats this value in lower case too, so matching must ignore case. The word
  // "short" is in the mask and yet expected to stay readable.
  const SecretMask withPac = secrets.with("0A0608EAD8690A36");
  EXPECT_EQ(
      errorMessages(R"({"message":"PAC 0a1b2c3d4e5f6a7b refused for sigfox-password, short",)"
                    R"("errors":[{"type":"body","field":"pac","message":"0A1B2C3D4E5F6A7B"}]})",
                    AfterUnparsableErrorBody::Stop, withPac),
      (V{"Error message [PAC <withheld> refused for <withheld>, short]",
         "Sub-error [Error of [body] on [pac]. [<withheld>]]"}));
  // Unreadable, the body is shown, and the parser's words about it, without the secret.
  for (const std::string& message :
       errorMessages("<html>sigfox-password", AfterUnparsableErrorBody::LogEmptyMessage, secrets)) {
    EXPECT_EQ(message.find("sigfox-password"), std::string::npos) << message;
  }
}

TEST(SigfoxMessages, APageWithAWrongTypeFailsAsAWhole) {
  SigfoxMessagePage page;
  ASSERT_FALSE(parseSigfoxMessages(*parseJson(R"({"data":[{"device":{"id":"1A"},"time":3000,
      "data":"0102","seqNumber":7,"snr":"-7.50","rinfos":[{"tap":"t","delay":1.5}]}],
      "paging":{"next":"n"}})")
                                        .value,
                                   page));
  ASSERT_EQ(page.Data.size(), 1u);
  EXPECT_EQ(page.Data[0].Device.ID, "1A");
  EXPECT_EQ(epochMilliseconds(page.Data[0].Time), 3000);
  EXPECT_EQ(page.Data[0].SeqNumber, 7);
  EXPECT_EQ(page.Data[0].Snr, "-7.50");
  EXPECT_EQ(page.Data[0].Rinfos.at(0).Delay, 1.5);
  EXPECT_EQ(page.Paging.Next, "n");

  // Here snr is a number where the page above has a string, and that alone makes the parse fail.
  SigfoxMessagePage bad;
  EXPECT_TRUE(parseSigfoxMessages(*parseJson(R"({"data":[{"time":1,"snr":-7.5}]})").value, bad));
}

}  // namespace
}  // namespace orvo
