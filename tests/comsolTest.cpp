#include "provisioning/comsol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provisioningFixture.h"

namespace orvo {
namespace {

using Texts = std::vector<std::string>;

class Comsol : public ProvisioningFixture {
 protected:
  // The base has to be set up first, since reconfigure changes the configuration it provides. The
  // network named here sends the work list down the Comsol path.
  void SetUp() override {
    ProvisioningFixture::SetUp();
    reconfigure([](Configuration& config) { config.LoraWanNetwork = "Comsol"; });
  }

  // The default EUID ends in 3F, which shows up in the name sent. The record's own name is set to
  // something different so that a test would notice it being used.
  DeviceRecord device(std::string euid = "70B3D5E75E00003F") {
    DeviceRecord d;
    d.DeviceID = 23;
    d.DeviceCommunication = 2;
    d.Euid = std::move(euid);
    d.Appid = "APPID-23";
    d.Appkey = "APPKEY-SECRET";
    d.DeviceName = "platform-name";
    return d;
  }

  Texts bearers() const {
    Texts values;
    for (const auto& r : comsol.requestsTo("/core/devices"))
      values.push_back(r.header("Authorization").value_or("<none>"));
    return values;
  }
};

TEST_F(Comsol, OnlyTheFirstDeviceOfAListingAsksForAToken) {
  listForRegistration({deviceJson(1, 2, 1, "0000000000000A01"),
                       deviceJson(2, 2, 1, "0000000000000A02"),
                       deviceJson(3, 2, 1, "0000000000000A03")});
  provisioner().runRegistrationWorkList();
  EXPECT_EQ(comsol.requestsTo("/oauth/token").size(), 1u);
  // All three creations carry the token that the first one fetched.
  EXPECT_EQ(bearers(), (Texts{"Bearer TOKEN-S5", "Bearer TOKEN-S5", "Bearer TOKEN-S5"}));
  EXPECT_EQ(platform.requestsTo(kRegisteredPath).size(), 3u);
  EXPECT_EQ(peers().comsol.token(), "TOKEN-S5");

  // Kept for the life of the process, across listings.
  provisioner().runRegistrationWorkList();
  // The recorded requests were not cleared, so one is the total over both runs: the second sent no
  // token request.
  EXPECT_EQ(comsol.requestsTo("/oauth/token").size(), 1u);
}

TEST_F(Comsol, TheTokenRequest) {
  reconfigure([](Configuration& config) {
    // The space and the signs &, =, + and % show how the values travel: the expected body holds
    // them character for character as configured.
    config.ComsolThingParkProfile = "my profile";
    config.ComsolThingParkSecret = "s&cr=t+%";
  });
  provisioner().comsol().createDevice(device());
  const auto sent = comsol.requestsTo("/oauth/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body,
            "grant_type=client_credentials&client_id=my profile/login&client_secret=s&cr=t+%");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_EQ(sent[0].header("Cache-Control"), "no-cache");
  // The client's name and secret go in the body alone.
  EXPECT_FALSE(sent[0].header("Authorization"));
}

// The three answers differ in status and shape but leave the same state: the token stays empty,
// and the next creation tries again.
TEST_F(Comsol, WithoutATokenTheCreationStillGoesOutWithAnEmptyBearer) {
  struct Case {
    std::string name;
    Answer token;
  };
  const Case cases[] = {
      {"401 with an error body",
       Answer::json(401, R"({"error":"invalid_client","error_description":"Bad credentials"})")},
      {"200 without access_token", Answer::json(200, R"({"token_type":"bearer"})")},
      {"a token of the wrong type", Answer::json(200, R"({"access_token":17})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearObservations();
    comsol.answer("POST", "/oauth/token", c.token);
    provisioner().comsol().createDevice(device());
    provisioner().comsol().createDevice(device());
    // Each creation in the empty state asks again.
    EXPECT_EQ(comsol.requestsTo("/oauth/token").size(), 2u);
    EXPECT_EQ(bearers(), (Texts{"Bearer", "Bearer"}));
    EXPECT_EQ(peers().comsol.token(), "");
    // The line is written even when the token is empty, with nothing after the colon. Only a
    // request that got no answer leaves it out, as checked further down.
    EXPECT_NE(out.find("\nComsolToken: \n"), std::string::npos) << out;
  }

  // No answer at all: nothing is written about the token.
  clearObservations();
  // Started and stopped at once, it supplies a well-formed address where nobody listens any more.
  StandIn unreachable;
  unreachable.stop();
  reconfigure(
      [&](Configuration& config) { config.ComsolTokenURL = unreachable.url() + "/oauth/token"; });
  provisioner().comsol().createDevice(device());
  EXPECT_EQ(bearers(), Texts{"Bearer"});
  EXPECT_EQ(out.find("Token"), std::string::npos) << out;
  // The failed token request does not hold back the creation, and its success is still reported to
  // the platform.
  EXPECT_EQ(platform.requestsTo(kRegisteredPath).size(), 1u);
}

TEST_F(Comsol, TheCreationRequestAndItsOutcome) {
  provisioner().comsol().createDevice(device());
  const auto sent = comsol.requestsTo("/core/devices");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The name is the configured one, an underscore and the last two characters of the EUID: Dev, _
  // and 3F.
  EXPECT_EQ(sent[0].body, R"({"name":"Dev_3F","EUI":"70B3D5E75E00003F","activationType":"OTAA",)"
                          R"("deviceProfileId":"ADRF/DEMO.1","applicationEUI":"APPID-23",)"
                          R"("applicationKey":"APPKEY-SECRET"})");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Cache-Control"), "no-cache");
  EXPECT_EQ(platform.requestsTo(kRegisteredPath).size(), 1u);

  // Neither 200 nor 202 counts as a creation, although both mean success in HTTP. In each case one
  // request goes out, with no second try and no report to the platform.
  for (int status : {200, 202, 401, 409}) {
    SCOPED_TRACE(status);
    clearObservations();
    comsol.answer("POST", "/core/devices", Answer::json(status, "{}"));
    provisioner().comsol().createDevice(device());
    EXPECT_EQ(comsol.requestsTo("/core/devices").size(), 1u);
    EXPECT_TRUE(platform.requests().empty());
  }

  // The name ignores the record's own name; an empty configured name leaves the underscore.
  clearObservations();
  reconfigure([](Configuration& config) { config.DeviceName.clear(); });
  // An EUID of exactly two characters is the shortest that still gives a name, and all of it is
  // used.
  provisioner().comsol().createDevice(device("AB"));
  ASSERT_EQ(comsol.requestsTo("/core/devices").size(), 1u);
  EXPECT_EQ((*parseJson(comsol.requestsTo("/core/devices")[0].body).value)["name"], "_AB");
}

TEST_F(Comsol, TheDiagnosticLines) {
  // Set so that the last check can show these lines go to the plain output and leave no log
  // record.
  logging::setup("warn", "json");
  comsol.answer("POST", "/oauth/token",
                Answer::json(200, R"({"access_token":"TOKEN-S5","expires_in":3600,"scope":"s"})"));
  comsol.answer("POST", "/core/devices", Answer::json(201, R"({"ref":"x1"})"));
  provisioner().comsol().createDevice(device());
  const std::string devices = comsol.url() + "/core/devices";
  const Texts lines = outLines();
  // The lines are read by index below, so a wrong number of them must end the test here.
  ASSERT_EQ(lines.size(), 11u) << out;
  EXPECT_TRUE(lines[0].starts_with("Token response: HTTP/1.1 200 OK {")) << lines[0];
  // Only the token's value is replaced; the other fields are written as they came. The
  // Authorization header further down is withheld in the same way.
  EXPECT_EQ(lines[1],
            R"(Token response Body: {"access_token":"<withheld>","expires_in":3600,"scope":"s"})");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "ComsolToken: <withheld>");
  EXPECT_EQ(lines[4], "Comsol URL:> " + devices);
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "req: POST " + devices +
                          " {Accept: application/json, Content-Type: application/json, "
                          "Authorization: <withheld>, Cache-Control: no-cache}");
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], "registerComsolDevice - response Status: 201 Created");
  EXPECT_TRUE(lines[9].starts_with("response Headers: {")) << lines[9];
  EXPECT_EQ(lines[10], R"(response Body: {"ref":"x1"})");
  EXPECT_TRUE(records().empty());
}

TEST_F(Comsol, AnEuiTooShortIsSkippedBeforeAnyRequest) {
  // One character cannot supply the two the name needs. The check comes before the token is
  // fetched, so not even that request is sent.
  provisioner().comsol().createDevice(device("F"));
  EXPECT_TRUE(comsol.requests().empty());
  EXPECT_EQ(outLines(),
            Texts{"registerComsolDevice - skipped: EUID [F] has fewer than two characters"});
}

TEST_F(Comsol, ACreationWithoutAnswerIsReportedAndNothingIsNoticed) {
  comsol.answer("POST", "/core/devices", Answer::close());
  provisioner().comsol().createDevice(device());
  EXPECT_TRUE(platform.requests().empty());
  const Texts lines = outLines();
  ASSERT_FALSE(lines.empty());
  // Only the last line is looked at, because the token exchange before it succeeded and wrote
  // lines of its own.
  EXPECT_TRUE(lines.back().starts_with("registerComsolDevice - request failed: POST ")) << out;

  // An address that cannot be built fails the same way.
  clearObservations();
  reconfigure([](Configuration& config) { config.ComsolURL = "not a url"; });
  provisioner().comsol().createDevice(device());
  EXPECT_TRUE(platform.requests().empty());
  EXPECT_TRUE(outLines().back().starts_with("registerComsolDevice - request failed: ")) << out;
}

}  // namespace
}  // namespace orvo
