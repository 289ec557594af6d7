#include "provisioning/fastnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provisioningFixture.h"

namespace orvo {
namespace {

using Texts = std::vector<std::string>;

class Fastnet : public ProvisioningFixture {
 protected:
  // The record's own name differs from the expected mote names, so a body that took its name from
  // here would fail.
  DeviceRecord device(std::string euid = "70B3D5E75E00003F") {
    DeviceRecord d;
    d.DeviceID = 17;
    d.DeviceCommunication = 2;
    d.Euid = std::move(euid);
    d.Appkey = "APPKEY-SECRET";
    d.DeviceName = "platform-name";
    return d;
  }
};

TEST_F(Fastnet, TheCreationBodyFollowsTheTemplateByteForByte) {
  EXPECT_EQ(provisioner().fastnet().moteBody(device(), "Dev_3F"),
            "{\n\t\t\"eui\": \"70B3D5E75E00003F\",\n\t\t\"name\": \"Dev_3F\",\n\t\t\"app_key\": "
            "\"APPKEY-SECRET\",\n\t\t\"class\": \"A\",\n\t\t\"billing_package\": \"basic\"\n\t}");

  // Inserted values cannot end their string, and only what JSON requires is escaped: <, >, &
  // and the line separator U+2028 go as they are.
  reconfigure([](Configuration& config) {
    // The quote, the backslash and the newline must each come out as a two-character escape,
    // beside characters that must stay raw. The line separator is written as its three UTF-8
    // bytes.
    config.BillingPackage = "gold \"plus\" \\ <1> & \xe2\x80\xa8\n";
  });
  EXPECT_EQ(provisioner().fastnet().moteBody(device(), "n"),
            "{\n\t\t\"eui\": \"70B3D5E75E00003F\",\n\t\t\"name\": \"n\",\n\t\t\"app_key\": "
            "\"APPKEY-SECRET\",\n\t\t\"class\": \"A\",\n\t\t\"billing_package\": "
            "\"gold \\\"plus\\\" \\\\ <1> & \xe2\x80\xa8\\n\"\n\t}");
  EXPECT_TRUE(parseJson(provisioner().fastnet().moteBody(device(), "n")).value);
}

TEST_F(Fastnet, CreationSendsTheMoteNamedByTheConfiguredNameAndTheEuisEnd) {
  provisioner().fastnet().createMote(device());
  const auto sent = fastnet.requestsTo(kMotesPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, provisioner().fastnet().moteBody(device(), "Dev_3F"));
  EXPECT_EQ(sent[0].header("Authorization"), "APIKEY fastnet-key-S3");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Cache-Control"), "no-cache");

  fastnet.clearRequests();
  // The name is the configured one, an underscore and the last two characters of the EUID: Dev and
  // 3F give Dev_3F, and an empty name leaves _3F, with the underscore kept.
  reconfigure([](Configuration& config) { config.DeviceName.clear(); });
  provisioner().fastnet().createMote(device());
  ASSERT_EQ(fastnet.requestsTo(kMotesPath).size(), 1u);
  EXPECT_EQ(fastnet.requestsTo(kMotesPath)[0].body,
            provisioner().fastnet().moteBody(device(), "_3F"));
}

TEST_F(Fastnet, OnlyTheExpectedStatusIsASuccess) {
  // Among these rows a creation succeeds on 201 alone and a deletion on 200 alone: 204 after a
  // deletion counts as a failure although it is a 2xx status.
  struct Case {
    bool deletion;
    int status;
    bool notice;
  };
  const Case cases[] = {{false, 201, true}, {false, 200, false}, {false, 400, false},
                        {true, 200, true},  {true, 204, false},  {true, 404, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.deletion ? "delete " : "create ") << c.status);
    clearObservations();
    fastnet.answer("POST", kMotesPath, Answer::json(c.status, "{}"));
    // A deletion goes to the motes path with the EUI appended and is no POST, so the general
    // answer carries its status.
    fastnet.answerOthers(Answer::json(c.status, "{}"));
    if (c.deletion) {
      provisioner().fastnet().deleteMote(device());
    } else {
      provisioner().fastnet().createMote(device());
    }
    EXPECT_EQ(platform.requestsTo(c.deletion ? kDeletedPath : kRegisteredPath).size(),
              c.notice ? 1u : 0u);
    const std::string failure =
        c.deletion ? "Could not delete from Fastnet" : "Could not add new device to Fastnet";
    const Texts lines = outLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), failure), c.notice ? 0 : 1);
  }
}

TEST_F(Fastnet, TheDiagnosticLinesWhateverTheLogLevel) {
  // With the level at error the lines still appear in out, and no log record is made: they do not
  // depend on the level.
  logging::setup("error", "pretty");
  fastnet.answer("POST", kMotesPath,
                 Answer::of(201, R"({"eui":"70B3D5E75E00003F"})", {{"X-Mote", "created"}}));
  provisioner().fastnet().createMote(device());
  const std::string motes = fastnet.url() + std::string(kMotesPath);
  const Texts lines = outLines();
  ASSERT_EQ(lines.size(), 5u) << out;
  EXPECT_EQ(lines[0], "URL:> " + motes);
  EXPECT_EQ(lines[1], "req: POST " + motes +
                          " {Authorization: <withheld>, Accept: application/json, Content-Type: "
                          "application/json, Cache-Control: no-cache}");
  EXPECT_EQ(lines[2], "registerLoRaDevice - response Status: 201 Created");
  EXPECT_TRUE(lines[3].starts_with("response Headers: {")) << lines[3];
  EXPECT_NE(lines[3].find("X-Mote: created"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[4], R"(response Body: {"eui":"70B3D5E75E00003F"})");
  EXPECT_TRUE(records().empty());

  clearObservations();
  provisioner().fastnet().deleteMote(device());
  const Texts deletion = outLines();
  ASSERT_GE(deletion.size(), 3u);
  EXPECT_EQ(deletion[0], "URL:> " + motes + "/70B3D5E75E00003F");
  EXPECT_TRUE(deletion[1].starts_with("req: DELETE " + motes + "/70B3D5E75E00003F {"))
      << deletion[1];
  EXPECT_EQ(deletion[2], "deleteLoRaDevice - response Status: 200 OK");
}

TEST_F(Fastnet, DeletionKeepsTheEuiInItsOwnPathSegment) {
  struct Case {
    std::string euid;
    // Slashes, ? and # are percent-encoded, so they cannot start a new segment, a query or a
    // fragment. Dots stay as they are next to an encoded slash, but a segment made of .. alone
    // becomes %2E%2E, since a plain one would mean the parent path.
    std::string path;
  };
  const Case cases[] = {
      {"70B3D5E75E00003F", std::string(kMotesPath) + "/70B3D5E75E00003F"},
      {"../../other", std::string(kMotesPath) + "/..%2F..%2Fother"},
      {"..", std::string(kMotesPath) + "/%2E%2E"},
      {"AB?force=1#x", std::string(kMotesPath) + "/AB%3Fforce%3D1%23x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.euid);
    clearObservations();
    provisioner().fastnet().deleteMote(device(c.euid));
    const auto sent = fastnet.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "DELETE");
    EXPECT_EQ(sent[0].target, c.path);
    EXPECT_EQ(sent[0].body, "");
    EXPECT_EQ(sent[0].header("Authorization"), "APIKEY fastnet-key-S3");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  }
}

TEST_F(Fastnet, AnEuiTooShortToNameAMoteIsSkipped) {
  // A mote's name needs the last two characters of the EUID, so one character is the longest that
  // is skipped. Deletion follows the same rule, and neither service is contacted.
  for (const std::string euid : {"", "F"}) {
    SCOPED_TRACE(euid);
    clearObservations();
    provisioner().fastnet().createMote(device(euid));
    provisioner().fastnet().deleteMote(device(euid));
    EXPECT_TRUE(fastnet.requests().empty());
    EXPECT_TRUE(platform.requests().empty());
    EXPECT_EQ(
        outLines(),
        (Texts{"registerLoRaDevice - skipped: EUID [" + euid + "] has fewer than two characters",
               "deleteLoRaDevice - skipped: EUID [" + euid + "] has fewer than two characters"}));
  }
}

TEST_F(Fastnet, NoAnswerIsReportedAndNothingIsNoticed) {
  fastnet.stop();
  provisioner().fastnet().createMote(device());
  provisioner().fastnet().deleteMote(device());
  EXPECT_TRUE(platform.requests().empty());
  const Texts lines = outLines();
  // Three lines per call: the address, the request, and the failure in place of a status, so the
  // failures stand at 2 and 5.
  ASSERT_EQ(lines.size(), 6u) << out;
  EXPECT_TRUE(lines[2].starts_with("registerLoRaDevice - request failed: POST ")) << lines[2];
  EXPECT_TRUE(lines[5].starts_with("deleteLoRaDevice - request failed: DELETE ")) << lines[5];
}

TEST_F(Fastnet, AnEchoedApplicationKeyIsWithheld) {
  // The answer sends back both secrets, the application key in the body and the authorization in a
  // header, so the printed response lines would show them if they were not withheld there too.
  fastnet.handle("POST", kMotesPath, [](const RecordedRequest& r) {
    return Answer::of(201, r.body, {{"X-Api-Key", r.header("Authorization").value_or("")}});
  });
  provisioner().fastnet().createMote(device());
  EXPECT_NE(out.find("\"app_key\": \"<withheld>\""), std::string::npos) << out;
  EXPECT_EQ(out.find("APPKEY-SECRET"), std::string::npos) << out;
  EXPECT_EQ(out.find("fastnet-key-S3"), std::string::npos) << out;
}

}  // namespace
}  // namespace orvo
