#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/base64.h"

#include "provisioningFixture.h"

namespace orvo {
namespace {

using Texts = std::vector<std::string>;

class WorkLists : public ProvisioningFixture {};

TEST_F(WorkLists, RegistrationDispatchesByNetworkCode) {
  struct Case {
    std::int64_t communication;
    std::string loraWanNetwork;
    Texts traffic;
    std::string warning;
  };
  const std::string comsolRun[] = {"comsol POST /oauth/token", "comsol POST /core/devices",
                                   "platform POST /orvoservice/iot/registered"};
  const Case cases[] = {
      {1, "Fastnet", {"platform POST /orvoservice/iot/registered"}, ""},
      {2, "Comsol", Texts(std::begin(comsolRun), std::end(comsolRun)), ""},
      {2,
       "Fastnet",
       {"fastnet POST /rest/2.0/apps/APPEUI01/motes", "platform POST /orvoservice/iot/registered"},
       ""},
      {2, "comsol", {}, ""},
      {2, "FASTNET", {}, ""},
      {2, "", {}, ""},
      {3, "Comsol", {"sigfox POST /devices/", "platform POST /orvoservice/iot/registered"}, ""},
      {4, "Fastnet", {}, "Unknown device type: [77] for EUID: [00AA11BB22CC33DD]"},
      {9, "Fastnet", {}, "Unknown device type: [77] for EUID: [00AA11BB22CC33DD]"},
      {-1, "Fastnet", {}, "Unknown device type: [77] for EUID: [00AA11BB22CC33DD]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.communication << " on " << c.loraWanNetwork);
    clearObservations();
    reconfigure([&](Configuration& config) { config.LoraWanNetwork = c.loraWanNetwork; });
    listForRegistration(
        {deviceJson(5, c.communication, 77, "00AA11BB22CC33DD", R"("certificate":"C")")});
    provisioner().runRegistrationWorkList();
    EXPECT_EQ(traffic(), c.traffic);
    EXPECT_TRUE(
        logged("info", "Handle device registration. EUID: [00AA11BB22CC33DD], device type [77]"));
    EXPECT_EQ(messages("warn"), c.warning.empty() ? Texts{} : Texts{c.warning});
    EXPECT_EQ(messages("error"), Texts{});
  }
}

TEST_F(WorkLists, DeletionDispatchesByNetworkCode) {
  struct Case {
    std::int64_t communication;
    std::string loraWanNetwork;
    Texts traffic;
    std::string warning;
  };
  const Texts fastnetDeletion = {"fastnet DELETE /rest/2.0/apps/APPEUI01/motes/00AA11BB22CC33DD",
                                 "platform POST /orvoservice/iot/device/deleted"};
  const Case cases[] = {
      {1, "Fastnet", {}, ""},
      {2, "Fastnet", fastnetDeletion, ""},
      {2, "Comsol", fastnetDeletion, ""},
      {2, "comsol", fastnetDeletion, ""},
      {2, "", fastnetDeletion, ""},
      // Sigfox devices are never removed from the network: only the platform hears of it.
      {3, "Fastnet", {"platform POST /orvoservice/iot/device/deleted"}, ""},
      {4, "Fastnet", {}, ""},
      {7, "Fastnet", {}, "Unknown device communication type: [7]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.communication << " on " << c.loraWanNetwork);
    clearObservations();
    reconfigure([&](Configuration& config) { config.LoraWanNetwork = c.loraWanNetwork; });
    listForDeletion({deviceJson(6, c.communication, 77, "00AA11BB22CC33DD")});
    provisioner().runDeletionWorkList();
    EXPECT_EQ(traffic(), c.traffic);
    EXPECT_TRUE(
        logged("info", "Handle device deletion. EUID: [00AA11BB22CC33DD], device type [77]"));
    EXPECT_EQ(messages("warn"), c.warning.empty() ? Texts{} : Texts{c.warning});
    EXPECT_EQ(messages("error"), Texts{});
  }
}

TEST_F(WorkLists, NoticesCarryTheDeviceIdAndThePlatformCredentials) {
  listForRegistration({deviceJson(9007199254740993, 1, 1, "AB")});
  listForDeletion({deviceJson(-42, 3, 1, "CD")});
  provisioner().runRegistrationWorkList();
  provisioner().runDeletionWorkList();

  const auto registered = platform.requestsTo(kRegisteredPath);
  const auto deleted = platform.requestsTo(kDeletedPath);
  ASSERT_EQ(registered.size(), 1u);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(registered[0].body, R"({"DeviceId":9007199254740993})");
  EXPECT_EQ(deleted[0].body, R"({"DeviceId":-42})");
  for (const RecordedRequest& notice : {registered[0], deleted[0]}) {
    EXPECT_EQ(notice.header("Authorization"), "Basic b3J2by11c2VyOm9ydm8tcGFzcy1TMQ==");
    EXPECT_EQ(notice.header("Content-Type"), "application/json");
    EXPECT_EQ(notice.header("Cache-Control"), "no-cache");
  }
  for (const RecordedRequest& list : platform.requests()) {
    if (list.method != "GET") continue;
    EXPECT_EQ(list.header("Authorization"), "Basic b3J2by11c2VyOm9ydm8tcGFzcy1TMQ==");
    EXPECT_EQ(list.header("Accept"), "application/json");
    EXPECT_EQ(list.header("Cache-Control"), "no-cache");
  }

  // The deleted notice is announced on standard output, its credential withheld.
  const std::string req = "req: POST " + platform.url() +
                          "/orvoservice/iot/device/deleted {Authorization: <withheld>, "
                          "Content-Type: application/json, Cache-Control: no-cache}";
  EXPECT_EQ(outLines(), Texts{req});
}

TEST_F(WorkLists, OnlyTheStatusText200OkCountsAsSuccess) {
  struct Case {
    Answer answer;
    bool success;
  };
  const Case cases[] = {
      {Answer::json(200, "{}"), true},
      {Answer::json(201, "{}"), false},
      {Answer::of(204), false},
      {Answer::of(500, "boom"), false},
      // The text is compared, not the code.
      {[] {
         Answer a = Answer::json(200, "{}");
         a.reason = "Fine";
         return a;
       }(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.answer.status << " " << c.answer.reason);
    clearObservations();
    platform.answer("POST", kRegisteredPath, c.answer);
    platform.answer("POST", kDeletedPath, c.answer);
    provisioner().notices().sendSuccessfulRegistration(1);
    provisioner().notices().sendSuccessfulDeletion(2);
    const auto debug = messages("debug");
    const auto has = [&](const std::string& m) {
      return std::find(debug.begin(), debug.end(), m) != debug.end();
    };
    for (const std::string kind : {"Registration", "Deletion"}) {
      EXPECT_EQ(has("Success sending Successful" + kind + " message to orvo server..."), c.success);
      EXPECT_EQ(has("Error sending Successful" + kind + " message to orvo server..."), !c.success);
    }
    EXPECT_TRUE(messages("error").empty());
    EXPECT_TRUE(messages("warn").empty());
  }

  // The status and the body come with the judgement.
  const Answer unavailable = Answer::of(503, "try later");
  platform.answer("POST", kRegisteredPath, unavailable);
  platform.answer("POST", kDeletedPath, unavailable);
  clearObservations();
  provisioner().notices().sendSuccessfulRegistration(1);
  provisioner().notices().sendSuccessfulDeletion(2);
  EXPECT_TRUE(logged("debug", "Response status [503 Service Unavailable]"));
  EXPECT_TRUE(logged("debug", "Response body [try later]"));
  EXPECT_TRUE(logged("debug", "Orvo deletion status: [503 Service Unavailable]"));
  EXPECT_TRUE(logged("debug", "Deletion deletion body: [try later]"));
}

TEST_F(WorkLists, ListsThatCannotBeHandled) {
  struct Case {
    std::string body;
    Texts info;  // for the registration list; the deletion list says the same
  };
  const Case cases[] = {
      {R"({"rc":0,"result":[]})", {"We have [0] devices(s) to register on Orvo."}},
      {R"({"rc":0})", {}},
      {R"({"rc":0,"result":null})", {}},
      {"<html>Bad gateway</html>", {}},
      {R"({"result":{"not":"a list"}})", {}},
      // One value of the wrong type drops the whole list, the good record included.
      {"{\"result\":[" + deviceJson(1, 1, 1, "AB") + ",{\"DeviceId\":\"2\"}]}", {}},
      {R"({"result":[],"rc":"0"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    clearObservations();
    platform.answer("GET", kRegisterPath, Answer::json(200, c.body));
    platform.answer("GET", kDeletePendingPath, Answer::json(500, c.body));
    provisioner().runRegistrationWorkList();
    provisioner().runDeletionWorkList();
    Texts expected = c.info;
    if (!expected.empty()) expected.push_back("We have [0] devices(s) to delete from Orvo.");
    EXPECT_EQ(messages("info"), expected);
    EXPECT_EQ(traffic(), Texts{});
    EXPECT_TRUE(messages("error").empty());
    EXPECT_TRUE(messages("warn").empty());
  }
}

TEST_F(WorkLists, AnUnreachablePlatformIsLoggedAndTheListGivenUp) {
  platform.stop();
  provisioner().runRegistrationWorkList();
  provisioner().runDeletionWorkList();
  const auto errors = messages("error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("Could not retrieve pending registration requests from Orvo. [", 0), 0u)
      << errors[0];
  EXPECT_EQ(errors[1].rfind("Could not retrieve pending deletion requests from Orvo. [", 0), 0u)
      << errors[1];
  EXPECT_EQ(records()[0].module, "register");
  EXPECT_TRUE(messages("info").empty());

  // An address that cannot be built fails the same way, without a crash.
  clearObservations();
  reconfigure([](Configuration& config) { config.OrvoURL = "http://bad host"; });
  provisioner().runRegistrationWorkList();
  ASSERT_EQ(messages("error").size(), 1u);
}

TEST_F(WorkLists, AFailedNoticeIsLoggedAndTheListGoesOn) {
  platform.answer("POST", kRegisteredPath, Answer::close());
  listForRegistration({deviceJson(1, 1, 1, "AB"), deviceJson(2, 1, 1, "CD")});
  provisioner().runRegistrationWorkList();
  EXPECT_EQ(platform.requestsTo(kRegisteredPath).size(), 2u);
  const auto errors = messages("error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("Could not send SuccessfulRegistration message to orvo server. [", 0),
            0u);
}

TEST_F(WorkLists, DevicesAreHandledInListOrderEachToItsEnd) {
  reconfigure([](Configuration& config) { config.LoraWanNetwork = "Fastnet"; });
  listForRegistration({deviceJson(1, 1, 1, "AB"), deviceJson(2, 3, 1, "CD"),
                       deviceJson(3, 2, 1, "0011223344556677"), deviceJson(4, 1, 1, "EF")});
  provisioner().runRegistrationWorkList();
  EXPECT_EQ(traffic(), (Texts{"platform POST /orvoservice/iot/registered", "sigfox POST /devices/",
                              "platform POST /orvoservice/iot/registered",
                              "fastnet POST /rest/2.0/apps/APPEUI01/motes",
                              "platform POST /orvoservice/iot/registered",
                              "platform POST /orvoservice/iot/registered"}));
  Texts ids;
  for (const auto& r : platform.requestsTo(kRegisteredPath)) ids.push_back(r.body);
  EXPECT_EQ(ids, (Texts{R"({"DeviceId":1})", R"({"DeviceId":2})", R"({"DeviceId":3})",
                        R"({"DeviceId":4})"}));
  EXPECT_EQ(messages("info").front(), "We have [4] devices(s) to register on Orvo.");
}

TEST_F(WorkLists, DebugRecordsWithholdApplicationKeysAndPacs) {
  listForRegistration({deviceJson(1, 1, 1, "AB", R"("certificate":"cert-1")")});
  listForDeletion({R"({"DeviceId":2,"DeviceCommunication":4,"AppKey":"APPKEY-2","PAC":7})"});
  provisioner().runRegistrationWorkList();
  provisioner().runDeletionWorkList();

  EXPECT_EQ(messages("debug").at(0), "Checking for new deivces to register...");
  const std::string listDump = messages("debug").at(1);
  EXPECT_EQ(listDump.rfind("{\n\t\"rc\": 0,\n\t\"rm\": \"ok\",\n\t\"result\": [\n\t\t{\n", 0), 0u)
      << listDump;
  EXPECT_NE(listDump.find("\"appkey\": \"<withheld>\""), std::string::npos) << listDump;
  EXPECT_NE(listDump.find("\"pac\": \"<withheld>\""), std::string::npos) << listDump;
  EXPECT_NE(listDump.find("\"certificate\": \"cert-1\""), std::string::npos) << listDump;
  EXPECT_TRUE(logged("debug",
                     "Register new Lumek device. [{1  1 platform-name 1 AB APPID-1 <withheld>  0 0 "
                     "false [] <withheld> cert-1}]"));
  EXPECT_TRUE(logged("debug", "Checking for new devices to delete..."));
  for (const LogRecord& r : records()) {
    EXPECT_EQ(r.message.find("APPKEY-"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("PAC-"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(": 7"), std::string::npos) << r.message;
  }
}

TEST_F(WorkLists, ListsAndTheTokenGoThroughTheProxyNoticesAndNetworksDoNot) {
  // The proxy stand-in answers proxied requests as the platform and the token service would.
  StandIn proxy;
  proxy.answer(
      "GET", kRegisterPath,
      Answer::json(200,
                   listBody({deviceJson(1, 2, 1, "0000000000000001"),
                             deviceJson(2, 3, 1, "0000000000000002", R"("certificate":"C")")})));
  proxy.answer("GET", kDeletePendingPath,
               Answer::json(200, listBody({deviceJson(3, 2, 1, "0000000000000003")})));
  proxy.answer("POST", "/oauth/token", Answer::json(200, R"({"access_token":"TOKEN-S5"})"));
  reconfigure([](Configuration& config) { config.LoraWanNetwork = "Comsol"; });
  ASSERT_FALSE(http::useProxy(proxy.url()));
  provisioner().runRegistrationWorkList();
  provisioner().runDeletionWorkList();
  http::useEnvironmentProxy();

  Texts proxied;
  for (const RecordedRequest& r : proxy.requests()) proxied.push_back(r.method + " " + r.path);
  EXPECT_EQ(proxied, (Texts{"GET /orvoservice/iot/register", "POST /oauth/token",
                            "GET /orvoservice/iot/device/deletepanding"}));
  EXPECT_EQ(traffic(),
            (Texts{"comsol POST /core/devices", "platform POST /orvoservice/iot/registered",
                   "sigfox POST /devices/", "platform POST /orvoservice/iot/registered",
                   "fastnet DELETE /rest/2.0/apps/APPEUI01/motes/0000000000000003",
                   "platform POST /orvoservice/iot/device/deleted"}));
}

// Standard output itself, not the test hook: whatever the code writes to fd 1 is caught.
class StandardOutputCapture {
 public:
  StandardOutputCapture() : file_(std::tmpfile()) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~StandardOutputCapture() {
    restore();
    std::fclose(file_);
  }
  std::string finish() {
    restore();
    std::string text;
    std::rewind(file_);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
      text.append(buffer, n);
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

TEST_F(WorkLists, AFullMaintenanceRunShowsNoSecret) {
  // Peers that echo what they were sent, as real ones may: the request's headers as answer
  // headers of the same names, its JSON body within the answer's.
  const auto echo = [](int status) {
    return [status](const RecordedRequest& r) {
      http::Headers headers;
      for (const http::Header& h : r.headers) {
        if (h.name != "Content-Length") headers.push_back(h);
      }
      return Answer::of(status, R"({"received":)" + r.body + "}", headers);
    };
  };
  platform.handle("POST", kRegisteredPath, echo(201));
  platform.handle("POST", kDeletedPath, echo(200));
  fastnet.handle(StandIn::kAnyMethod, kMotesPath, echo(201));
  fastnet.answerOthers(Answer::json(200, "{}"));
  comsol.handle("POST", "/core/devices", echo(201));
  // Sigfox in turn creates, rejects and fails, each time with the PAC it was sent.
  sigfox.handle("POST", "/devices/", [turn = 0](const RecordedRequest& r) mutable {
    const std::string pac = (*parseJson(r.body).value)["pac"].get<std::string>();
    switch (turn++ % 3) {
      case 0:
        return Answer::json(201, r.body);
      case 1:
        return Answer::json(400, R"({"message":"rejected","pac":")" + pac +
                                     R"(","errors":[{"type":"body","field":"pac"}]})");
      default:
        return Answer::of(500, R"({"device":{"pac":")" + pac);
    }
  });
  // The token service answers with the form it was sent, as members.
  comsol.handle("POST", "/oauth/token", [](const RecordedRequest& r) {
    std::string echoed;
    for (std::size_t from = 0; from <= r.body.size();) {
      std::size_t end = r.body.find('&', from);
      if (end == std::string::npos) end = r.body.size();
      const std::string field = r.body.substr(from, end - from);
      const std::size_t eq = field.find('=');
      echoed += (echoed.empty() ? "" : ",") +
                ("\"" + field.substr(0, eq) + "\":\"" + field.substr(eq + 1) + "\"");
      from = end + 1;
    }
    return Answer::json(200, R"({"access_token":"TOKEN-S5","echo":{)" + echoed + "}}");
  });

  const std::vector<std::string> registrations = {
      deviceJson(1, 1, 1, "0000000000000001"),
      deviceJson(2, 3, 1, "0000000000000002"),
      deviceJson(3, 3, 1, "0000000000000003", R"("certificate":"C")"),
      deviceJson(4, 3, 1, "0000000000000004"),
      deviceJson(5, 2, 1, "0000000000000005"),
      deviceJson(6, 4, 1, "0000000000000006"),
      deviceJson(7, 9, 1, "0000000000000007"),
      deviceJson(8, 2, 1, "0000000000000008"),
  };
  listForRegistration(registrations);
  listForDeletion(
      {deviceJson(11, 1, 1, "000000000000000B"), deviceJson(12, 2, 1, "000000000000000C"),
       deviceJson(13, 3, 1, "000000000000000D"), deviceJson(14, 4, 1, "000000000000000E"),
       deviceJson(15, 8, 1, "000000000000000F")});
  setDiagnosticSink(nullptr);
  std::string stdoutText;
  {
    StandardOutputCapture capture;
    for (const std::string network : {"Comsol", "Fastnet"}) {
      // A client built anew holds no token: each run asks for one.
      reconfigure([&](Configuration& config) { config.LoraWanNetwork = network; });
      provisioner().runRegistrationWorkList();
      provisioner().runDeletionWorkList();
    }
    stdoutText = capture.finish();
  }

  // The run went everywhere.
  EXPECT_EQ(comsol.requestsTo("/core/devices").size(), 2u);
  EXPECT_EQ(fastnet.requestsTo(kMotesPath).size(), 2u);
  EXPECT_EQ(sigfox.requestsTo("/devices/").size(), 6u);
  EXPECT_NE(stdoutText.find("req: DELETE"), std::string::npos) << stdoutText;
  EXPECT_NE(stdoutText.find("ComsolToken: <withheld>"), std::string::npos) << stdoutText;

  std::vector<std::string> secrets = {
      config().OrvoPassword,
      config().SigfoxPassword,
      config().FastnetAPIKey,
      config().ComsolThingParkSecret,
      config().CallbackToken,
      "TOKEN-S5",
      base64Encode(config().OrvoUsername + ":" + config().OrvoPassword),
      base64Encode(config().SigfoxUsername + ":" + config().SigfoxPassword)};
  for (int id : {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15}) {
    secrets.push_back("APPKEY-" + std::to_string(id));
    secrets.push_back("PAC-" + std::to_string(id));
  }
  ASSERT_GT(records().size(), 40u);
  for (const std::string& secret : secrets) {
    EXPECT_EQ(stdoutText.find(secret), std::string::npos) << secret << " on standard output";
    for (const LogRecord& r : records())
      EXPECT_EQ(r.message.find(secret), std::string::npos) << secret << " in " << r.message;
  }
}

}  // namespace
}  // namespace orvo
