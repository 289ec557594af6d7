#include "provisioning/sigfoxRegistration.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "provisioningFixture.h"
#include "support/tempDir.h"
#include "support/text.h"

namespace orvo {
namespace {

using Texts = std::vector<std::string>;

class SigfoxRegistration : public ProvisioningFixture {
 protected:
  TempDir dir;
  std::filesystem::path mappingFile;

  void SetUp() override {
    ProvisioningFixture::SetUp();
    mappingFile = dir / "certificates.json";
    reconfigure([&](Configuration& config) { config.CertificateMappings = mappingFile.string(); });
  }

  void writeMapping(std::string_view text) {
    std::ofstream(mappingFile, std::ios::binary | std::ios::trunc) << text;
  }

  DeviceRecord device(std::int64_t type, std::optional<std::string> certificate = std::nullopt) {
    DeviceRecord d;
    d.DeviceID = 31;
    d.DeviceCommunication = 3;
    d.DeviceType = type;
    d.Euid = "1A2B3C";
    d.Pac = "PAC-SECRET";
    d.Certificate = std::move(certificate);
    return d;
  }

  // The product certificate key of the last creation request.
  std::string sentCertificate() {
    const auto sent = sigfox.requestsTo("/devices/");
    if (sent.empty()) return "<no request>";
    const Json body = *parseJson(sent.back().body).value;
    return body["productCertificate"]["key"].get<std::string>();
  }
};

TEST_F(SigfoxRegistration, TheCreationRequest) {
  provisioner().sigfox().createDevice(device(5, "CERT-OWN"));
  const auto sent = sigfox.requestsTo("/devices/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body,
            R"({"id":"1A2B3C","name":"PFX-1A2B3C","activable":true,"automaticRenewal":true,)"
            R"("productCertificate":{"key":"CERT-OWN"},"prototype":false,)"
            R"("deviceTypeId":"devtype-1","pac":"PAC-SECRET"})");
  EXPECT_EQ(sent[0].header("Authorization"), "Basic c2lnZm94LXVzZXI6c2lnZm94LXBhc3MtUzI=");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Cache-Control"), "no-cache");

  // Empty values are still written; an empty prefix leaves the hyphen in front.
  sigfox.clearRequests();
  reconfigure([](Configuration& config) {
    config.SifgoxPrefix.clear();
    config.DeviceTypeID.clear();
    config.ProductCertificate.clear();
  });
  DeviceRecord bare = device(5);
  bare.Pac.clear();
  bare.Euid = "<&>";
  provisioner().sigfox().createDevice(bare);
  ASSERT_EQ(sigfox.requestsTo("/devices/").size(), 1u);
  EXPECT_EQ(sigfox.requestsTo("/devices/")[0].body,
            R"({"id":"\u003c\u0026\u003e","name":"-\u003c\u0026\u003e","activable":true,)"
            R"("automaticRenewal":true,"productCertificate":{"key":""},"prototype":false,)"
            R"("deviceTypeId":"","pac":""})");
}

TEST_F(SigfoxRegistration, TheCertificateComesFromTheDeviceThenTheMappingThenTheConfiguration) {
  struct Case {
    std::string name;
    std::optional<std::string> own;
    std::int64_t type;
    std::string mapping;
    std::string expected;
    std::string debug;  // the record naming the choice, if any
  };
  const std::string mapping =
      R"([{"deviceType":4,"certificate":"MAP-4"},{"deviceType":5,"certificate":"MAP-5-FIRST",
          "device":"x"},{"deviceType":5,"certificate":"MAP-5-SECOND"},
          {"deviceType":6,"certificate":""},{"deviceType":"7","certificate":"MAP-STRING-TYPE"}])";
  const Case cases[] = {
      {"own certificate", "OWN", 5, mapping, "OWN",
       "Using device specified certificate for registration [OWN]"},
      {"empty own certificate", "", 4, mapping, "MAP-4",
       "Using certificate [MAP-4] from mapping for registration"},
      {"the earlier duplicate wins", std::nullopt, 5, mapping, "MAP-5-FIRST",
       "Using certificate [MAP-5-FIRST] from mapping for registration"},
      {"an empty mapped certificate is sent", std::nullopt, 6, mapping, "",
       "Using certificate [] from mapping for registration"},
      {"a type written as text reads as 0", std::nullopt, 0, mapping, "MAP-STRING-TYPE",
       "Using certificate [MAP-STRING-TYPE] from mapping for registration"},
      {"so it does not match its own number", std::nullopt, 7, mapping, "CONFIG-CERT", ""},
      {"no entry", std::nullopt, 8, mapping, "CONFIG-CERT", ""},
      {"not JSON", std::nullopt, 4, R"([{"deviceType":4,"certificate":"MAP-4"})", "CONFIG-CERT",
       ""},
      {"not an array", std::nullopt, 4, R"({"deviceType":4,"certificate":"MAP-4"})", "CONFIG-CERT",
       ""},
      {"no object", std::nullopt, 0, R"([null, 3, "x", {"deviceType":9}])", "CONFIG-CERT", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearObservations();
    writeMapping(c.mapping);
    provisioner().sigfox().createDevice(device(c.type, c.own));
    EXPECT_EQ(sentCertificate(), c.expected);
    Texts choice;
    for (const std::string& m : messages("debug"))
      if (m.starts_with("Using ")) choice.push_back(m);
    EXPECT_EQ(choice, c.debug.empty() ? Texts{} : Texts{c.debug});
    EXPECT_TRUE(messages("error").empty());
  }
}

TEST_F(SigfoxRegistration, TheMappingIsReadAfreshForEveryDevice) {
  writeMapping(R"([{"deviceType":5,"certificate":"BEFORE"}])");
  provisioner().sigfox().createDevice(device(5));
  EXPECT_EQ(sentCertificate(), "BEFORE");
  writeMapping(R"([{"deviceType":5,"certificate":"AFTER"}])");
  provisioner().sigfox().createDevice(device(5));
  EXPECT_EQ(sentCertificate(), "AFTER");
}

TEST_F(SigfoxRegistration, AMissingMappingFileGivesOneErrorPerDevice) {
  listForRegistration({deviceJson(1, 3, 5, "AA01"),
                       deviceJson(2, 3, 5, "AA02", R"("certificate":null)"),
                       deviceJson(3, 3, 5, "AA03", R"("certificate":"OWN")")});
  provisioner().runRegistrationWorkList();
  const auto sent = sigfox.requestsTo("/devices/");
  ASSERT_EQ(sent.size(), 3u);
  Texts keys;
  for (const auto& r : sent)
    keys.push_back((*parseJson(r.body).value)["productCertificate"]["key"].get<std::string>());
  EXPECT_EQ(keys, (Texts{"CONFIG-CERT", "CONFIG-CERT", "OWN"}));

  std::vector<LogRecord> errors;
  for (const LogRecord& r : records())
    if (r.level == "error") errors.push_back(r);
  ASSERT_EQ(errors.size(), 2u);
  for (const LogRecord& e : errors) {
    EXPECT_EQ(
        e.message.rfind("Could not read certificate mapping [" + mappingFile.string() + "]. ", 0),
        0u)
        << e.message;
    EXPECT_FALSE(e.module) << "this record alone carries no module";
  }
  EXPECT_EQ(platform.requestsTo(kRegisteredPath).size(), 3u);
}

TEST_F(SigfoxRegistration, TheAnswerDecidesTheNotice) {
  const std::string duplicate =
      R"({"message":"Invalid","errors":[{"type":"other","field":"pac","message":"bad"},)"
      R"({"type":"body","field":"hexId","message":"exists"}]})";
  struct Case {
    std::string name;
    Answer answer;
    bool notice;
    Texts errors;
    Texts warnings;
  };
  const Case cases[] = {
      {"created", Answer::json(201, "{}"), true, {}, {}},
      {"200 is not created",
       Answer::json(200, "{}"),
       false,
       {"Failed to register device [1A2B3C] with Sigfox. Status [200 OK]", "Error message []"},
       {}},
      {"already registered",
       Answer::json(400, duplicate),
       true,
       {"Failed to register device [1A2B3C] with Sigfox. Status [400 Bad Request]"},
       {"Device [1A2B3C] already registered. Updating Orvo."}},
      {"the same detail under 409",
       Answer::json(409, duplicate),
       false,
       {"Failed to register device [1A2B3C] with Sigfox. Status [409 Conflict]",
        "Error message [Invalid]", "Sub-error [Error of [other] on [pac]. [bad]]",
        "Sub-error [Error of [body] on [hexId]. [exists]]"},
       {}},
      {"compared exactly",
       Answer::json(400, R"({"errors":[{"type":"Body","field":"hexid"}]})"),
       false,
       {"Failed to register device [1A2B3C] with Sigfox. Status [400 Bad Request]",
        "Error message []", "Sub-error [Error of [Body] on [hexid]. []]"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearObservations();
    sigfox.answer("POST", "/devices/", c.answer);
    provisioner().sigfox().createDevice(device(5, "OWN"));
    EXPECT_EQ(platform.requestsTo(kRegisteredPath).size(), c.notice ? 1u : 0u);
    EXPECT_EQ(messages("error"), c.errors);
    EXPECT_EQ(messages("warn"), c.warnings);
    EXPECT_TRUE(logged("debug", "Sigfox device registration status [" +
                                    std::to_string(c.answer.status) + " " +
                                    std::string(http::reasonPhrase(c.answer.status)) + "]"));
    EXPECT_EQ(
        logged("debug", "Successful device registration, updating device registration on Orvo."),
        c.answer.status == 201);
    for (const LogRecord& r : records()) EXPECT_EQ(r.module, "register") << r.message;
  }
}

TEST_F(SigfoxRegistration, UnreadableAnswersAndNoAnswer) {
  sigfox.answer("POST", "/devices/", Answer::of(500));
  provisioner().sigfox().createDevice(device(5, "OWN"));
  auto errors = messages("error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0],
            "Failed to register device [1A2B3C] with Sigfox. Status [500 Internal Server Error]");
  EXPECT_EQ(errors[1].rfind("Could not unmarshal error response ||. ", 0), 0u) << errors[1];
  EXPECT_TRUE(logged("debug", "Response body: ||"));

  clearObservations();
  sigfox.stop();
  provisioner().sigfox().createDevice(device(5, "OWN"));
  errors = messages("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Could not register device [1A2B3C] with Sigfox [", 0), 0u)
      << errors[0];
  EXPECT_TRUE(platform.requests().empty());
}

TEST_F(SigfoxRegistration, AnEchoedPacIsWithheldWhereItStandsAsAValue) {
  // A body cut off after the echoed device: shown in the debug record and the parse error.
  sigfox.answer("POST", "/devices/",
                Answer::json(500, R"({"id":"1A2B3C","pac":"PAC-SECRET","name":"PFX-1A2B3C)"));
  provisioner().sigfox().createDevice(device(5, "OWN"));
  ASSERT_FALSE(records().empty());
  for (const LogRecord& r : records())
    EXPECT_EQ(r.message.find("PAC-SECRET"), std::string::npos) << r.message;
  EXPECT_TRUE(
      logged("debug", R"(Response body: |{"id":"1A2B3C","pac":"<withheld>","name":"PFX-1A2B3C|)"));
}

TEST_F(SigfoxRegistration, APacEchoedInSigfoxsOwnWordsIsWithheldToo) {
  sigfox.answer("POST", "/devices/",
                Answer::json(400, R"({"message":"pac-secret refused","errors":[{"type":"body",)"
                                  R"("field":"pac","message":"PAC-SECRET is not 1A2B3C's"}]})"));
  provisioner().sigfox().createDevice(device(5, "OWN"));
  const auto errors = messages("error");
  EXPECT_EQ(errors, (Texts{
                        "Failed to register device [1A2B3C] with Sigfox. Status [400 Bad Request]",
                        "Error message [<withheld> refused]",
                        "Sub-error [Error of [body] on [pac]. [<withheld> is not 1A2B3C's]]",
                    }));
  for (const LogRecord& r : records()) {
    EXPECT_EQ(asciiLower(r.message).find("pac-secret"), std::string::npos) << r.message;
  }
}

}  // namespace
}  // namespace orvo
