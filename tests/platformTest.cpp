#include <gtest/gtest.h>

#include "platform/platformAnswer.h"
#include "support/fakeClock.h"
#include "support/logCapture.h"

#include "platform/deviceRegister.h"
#include "platform/orvo.h"

namespace orvo {
namespace {

DeviceListRead readList(std::string_view text) { return readDeviceList(*parseJson(text).value); }

TEST(DeviceRegister, ReadsEveryFieldWhateverTheLetterCase) {
  const auto read = readList(R"([{
    "DeviceId": 42, "devicedescription": "desc", "DeviceCommunication": 3, "DEVICENAME": "n",
    "DeviceType": 5, "EUID": "1A2B3C", "appid": "app", "AppKey": "secret-key", "netid": "net",
    "DeviceLastUpdated": 1700000000000, "DeviceCreatedOn": 1, "DeviceRegistered": true,
    "DeviceNodes": [1, "x", {"a": 2}], "PAC": "secret-pac", "certificate": "cert",
    "unknown": {"ignored": true}}])");
  ASSERT_TRUE(read.ok()) << read.error;
  ASSERT_EQ(read.devices.size(), 1u);
  const DeviceRecord& d = read.devices[0];
  EXPECT_EQ(d.DeviceID, 42);
  EXPECT_EQ(d.DeviceDescription, "desc");
  EXPECT_EQ(d.DeviceCommunication, 3);
  EXPECT_EQ(d.DeviceName, "n");
  EXPECT_EQ(d.DeviceType, 5);
  EXPECT_EQ(d.Euid, "1A2B3C");
  EXPECT_EQ(d.Appid, "app");
  EXPECT_EQ(d.Appkey, "secret-key");
  EXPECT_EQ(d.Netid, "net");
  EXPECT_EQ(d.DeviceLastUpdated, 1700000000000);
  EXPECT_EQ(d.DeviceCreatedOn, 1);
  EXPECT_TRUE(d.DeviceRegistered);
  EXPECT_EQ(d.DeviceNodes.size(), 3u);
  EXPECT_EQ(d.Pac, "secret-pac");
  EXPECT_EQ(d.Certificate, std::optional<std::string>("cert"));

  const std::string shown = formatDevice(d);
  EXPECT_EQ(shown,
            "{42 desc 3 n 5 1A2B3C app <withheld> net 1700000000000 1 true [1 x {\"a\":2}] "
            "<withheld> cert}");
  EXPECT_EQ(shown.find("secret"), std::string::npos);
}

TEST(DeviceRegister, MissingAndNullReadEmpty) {
  const auto read = readList(R"([{"DeviceId": 1, "certificate": null}, {"DeviceId": 2}])");
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read.devices.size(), 2u);
  for (const auto& d : read.devices) {
    EXPECT_FALSE(d.Certificate);
    EXPECT_EQ(d.Pac, "");
  }
  EXPECT_EQ(formatDevice(read.devices[1]), "{2  0  0     0 0 false []  <nil>}");
}

TEST(DeviceRegister, AWrongTypeEmptiesThatFieldAndFailsTheRead) {
  const auto read = readList(
      R"([{"DeviceId": 7, "DeviceLastUpdated": "1700000000000", "pac": "p"},
          {"DeviceId": 8, "DeviceRegistered": "yes"}])");
  EXPECT_FALSE(read.ok());
  ASSERT_EQ(read.devices.size(), 2u);
  EXPECT_EQ(read.devices[0].DeviceID, 7);
  EXPECT_EQ(read.devices[0].DeviceLastUpdated, 0);
  EXPECT_EQ(read.devices[0].Pac, "p");
  EXPECT_EQ(read.devices[1].DeviceID, 8);
  EXPECT_FALSE(read.devices[1].DeviceRegistered);
  EXPECT_FALSE(readList(R"({"not": "a list"})").ok());
}

TEST(Envelopes, GenericResultKeepsTheResultUndecoded) {
  GenericResult g;
  ASSERT_FALSE(
      parseGenericResult(R"({"RESULT":{"list":[{"DeviceId":1}],"count":1},"rc":0,"rm":"ok"})", g));
  ASSERT_TRUE(g.Result);
  PaginationListResult page;
  ASSERT_FALSE(parsePaginationList(*g.Result, page));
  ASSERT_TRUE(page.List);
  EXPECT_EQ(page.Count, 1);
  EXPECT_EQ(readDeviceList(*page.List).devices.size(), 1u);

  GenericResult empty;
  ASSERT_FALSE(parseGenericResult(R"({"result":null,"rc":5})", empty));
  EXPECT_FALSE(empty.Result);
  EXPECT_EQ(empty.Rc, 5);
  GenericResult bad;
  EXPECT_TRUE(parseGenericResult("<html>502</html>", bad));
  EXPECT_TRUE(parseGenericResult(R"({"rc":"zero"})", bad));
}

TEST(Envelopes, WorkListResultTellsAbsentFromEmpty) {
  struct Case {
    const char* body;
    bool parses;
    std::optional<std::size_t> devices;
  };
  for (const Case& c :
       {Case{R"({"result":[]})", true, 0u},
        Case{R"({"result":[{"DeviceId":1},{"DeviceId":2}]})", true, 2u},
        Case{R"({"result":null})", true, std::nullopt}, Case{R"({"rc":1})", true, std::nullopt},
        Case{R"({"result":[{"DeviceId":"x"}]})", false, 1u},
        Case{"not json", false, std::nullopt}}) {
    WorkListResult r;
    EXPECT_EQ(!parseWorkListResult(c.body, r).has_value(), c.parses) << c.body;
    EXPECT_EQ(r.Result ? std::optional<std::size_t>(r.Result->size()) : std::nullopt, c.devices)
        << c.body;
  }
}

}  // namespace
}  // namespace orvo

#include "core/systemClock.h"
#include "peers/orvoPlatform.h"
#include "peers/transport.h"

namespace orvo {
namespace {

// The platform client without a network: these tests only build requests.
OrvoPlatform platformAt(OrvoLogin login) {
  static HttpTransport transport(http::Client::PerRequest);
  return OrvoPlatform(std::move(login), transport, transport, systemClock());
}

TEST(OrvoPlatformTest, AuthorizationIsTheBasicFormOfUserColonPassword) {
  struct Case {
    const char* user;
    const char* password;
    const char* header;
  };
  for (const Case& c : {Case{"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
                        Case{"user", "", "Basic dXNlcjo="}, Case{"", "", "Basic Og=="}}) {
    EXPECT_EQ(platformAt({"", c.user, c.password}).authorization(), c.header);
  }
}

TEST(OrvoPlatformTest, EachKindCarriesItsHeaderSetAndTheAddressAsConcatenated) {
  const OrvoPlatform platform = platformAt({"https://orvo.example/", "", ""});
  struct Case {
    OrvoRequestKind kind;
    const char* method;
    http::Headers headers;
  };
  const http::Header auth{"Authorization", "Basic Og=="};
  const Case cases[] = {
      {OrvoRequestKind::Read,
       "GET",
       {auth, {"Accept", "application/json"}, {"Cache-Control", "no-cache"}}},
      {OrvoRequestKind::Upload,
       "POST",
       {auth, {"Accept", "application/json"}, {"Cache-Control", "no-cache"}}},
      {OrvoRequestKind::Notice,
       "POST",
       {auth, {"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}}},
  };
  for (const Case& c : cases) {
    const http::Request r = platform.request(c.kind, "/orvoservice/iot/register", "B");
    EXPECT_EQ(r.url, "https://orvo.example//orvoservice/iot/register");
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.headers, c.headers);
    EXPECT_EQ(r.body, "B");
  }
}

// Every answer to a lookup or an upload, read once into its verdict: the one table the limit, the
// road, the upload tally and the rejection record all go by.
TEST(PlatformAnswerTest, EveryAnswerHasItsVerdict) {
  using Verdict = PlatformAnswer::Verdict;
  using std::chrono::seconds;
  const auto answer = [](int code, http::Headers headers = {}, std::string body = {}) {
    http::Response r;
    r.code = code;
    r.status = std::to_string(code);
    if (!http::reasonPhrase(code).empty()) r.status += " " + std::string(http::reasonPhrase(code));
    r.headers = std::move(headers);
    r.body = std::move(body);
    return http::Result::success(std::move(r));
  };
  const std::string envelope = R"({"rc":1,"rm":"no such tenant"})";
  const std::string emptyList = R"({"result":{"list":[],"count":0},"rc":0})";
  const std::string oneDevice = R"({"result":{"list":[{"DeviceId":9,"euid":"1A2B3C"}]},"rc":0})";
  struct Case {
    PlatformRequest request;
    http::Result answer;
    Verdict verdict;
    std::string detail;
    std::optional<seconds> retryAfter = std::nullopt;
  };
  constexpr auto kUpload = PlatformRequest::Upload;
  constexpr auto kLookup = PlatformRequest::Lookup;
  const std::string longBody = std::string(199, 'x') + "\xc3\xa9" + std::string(50, 'y');
  const Case cases[] = {
      {kUpload, answer(200), Verdict::Taken, "200 OK"},
      {kUpload, answer(204), Verdict::Taken, "204 No Content"},
      {kUpload, answer(299), Verdict::Taken, "299"},
      {kLookup, answer(200, {}, oneDevice), Verdict::Taken, "200 OK"},
      // The platform's own empty list: no such device, on a 2xx, 404 or 410 only.
      {kLookup, answer(200, {}, emptyList), Verdict::DeviceUnknown, "200 OK"},
      {kLookup, answer(404, {}, emptyList), Verdict::DeviceUnknown, "404 Not Found"},
      {kLookup, answer(410, {}, emptyList), Verdict::DeviceUnknown, "410 Gone"},
      // A failing status is "not now", a refused login "not let in", whatever the body.
      {kLookup, answer(500, {}, emptyList), Verdict::NotNow, "500 Internal Server Error"},
      {kLookup, answer(502, {}, emptyList), Verdict::NotNow, "502 Bad Gateway"},
      {kLookup, answer(503, {{"Retry-After", "120"}}, emptyList), Verdict::NotNow,
       "503 Service Unavailable", seconds(120)},
      {kLookup, answer(408, {}, emptyList), Verdict::NotNow, "408 Request Timeout"},
      {kLookup, answer(429, {}, emptyList), Verdict::NotNow, "429 Too Many Requests"},
      {kLookup, answer(401, {}, emptyList), Verdict::DeviceHeld, "401 Unauthorized"},
      {kLookup, answer(403, {}, emptyList), Verdict::DeviceHeld, "403 Forbidden"},
      {kLookup, answer(407, {}, emptyList), Verdict::Misdirected,
       "407 Proxy Authentication Required"},
      // A lookup's 4xx without the envelope is a gateway's, not a refusal: nothing is set aside.
      {kLookup, answer(400, {}, "<html>Bad Request</html>"), Verdict::Misdirected,
       "400 Bad Request: <html>Bad Request</html>"},
      {kLookup, answer(406), Verdict::Misdirected, "406 Not Acceptable"},
      {kLookup, answer(400, {}, R"({"rc":4,"rm":"bad euid"})"), Verdict::Refused,
       R"(400 Bad Request: {"rc":4,"rm":"bad euid"})"},
      // A list that does not read says nothing of the device.
      {kLookup, answer(200, {}, "<html>"), Verdict::NotNow,
       "the answer to the lookup could not be read"},
      {kLookup, answer(200, {}, R"({"rc":0})"), Verdict::NotNow,
       "the answer to the lookup could not be read"},
      {kUpload, http::Result::failure("GET \"x\": Couldn't connect"), Verdict::NotNow,
       "GET \"x\": Couldn't connect"},
      {kUpload, answer(408), Verdict::NotNow, "408 Request Timeout"},
      {kUpload, answer(429, {{"retry-after", "7"}}), Verdict::NotNow, "429 Too Many Requests",
       seconds(7)},
      {kUpload, answer(429), Verdict::NotNow, "429 Too Many Requests"},
      {kUpload, answer(500), Verdict::NotNow, "500 Internal Server Error"},
      {kLookup, answer(503, {{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}}), Verdict::NotNow,
       "503 Service Unavailable", seconds(37)},
      {kUpload, answer(599), Verdict::NotNow, "599"},
      // The platform's word on one device, in its own envelope.
      {kUpload, answer(403, {}, envelope), Verdict::DeviceHeld, "403 Forbidden"},
      {kLookup, answer(401, {}, envelope), Verdict::DeviceHeld, "401 Unauthorized"},
      {kUpload, answer(404, {}, envelope), Verdict::DeviceHeld, "404 Not Found"},
      {kUpload, answer(410, {}, envelope), Verdict::DeviceHeld, "410 Gone"},
      {kUpload, answer(302, {{"Location", "/t/2"}}, envelope), Verdict::DeviceHeld,
       "302 Found, Location [/t/2]"},
      // Without it, or a proxy's: the service is pointed or logged in wrongly.
      {kUpload, answer(301, {{"Location", "https://u:hunter22@elsewhere/x"}}), Verdict::Misdirected,
       "301 Moved Permanently, Location [https://u:xxxxx@elsewhere/x]"},
      {kUpload, answer(300), Verdict::Misdirected, "300 Multiple Choices"},
      {kUpload, answer(304), Verdict::Misdirected, "304 Not Modified"},
      {kUpload, answer(401, {}, "who?"), Verdict::Misdirected, "401 Unauthorized"},
      {kUpload, answer(403), Verdict::Misdirected, "403 Forbidden"},
      {kLookup, answer(404, {}, "<html>Not Found</html>"), Verdict::Misdirected, "404 Not Found"},
      {kUpload, answer(405), Verdict::Misdirected, "405 Method Not Allowed"},
      {kUpload, answer(407, {}, envelope), Verdict::Misdirected,
       "407 Proxy Authentication Required"},
      {kUpload, answer(410, {}, "{}"), Verdict::Misdirected, "410 Gone"},
      {kUpload, answer(421), Verdict::Misdirected, "421 Misdirected Request"},
      {kUpload, answer(426), Verdict::Misdirected, "426 Upgrade Required"},
      // The platform's word on this request itself.
      {kUpload, answer(400), Verdict::Refused, "400 Bad Request"},
      {kUpload, answer(413, {}, "too big"), Verdict::Refused,
       "413 Request Entity Too Large: too big"},
      {kUpload, answer(415), Verdict::Refused, "415 Unsupported Media Type"},
      {kUpload, answer(422, {{"Retry-After", "5"}}, R"({"error":"bad frame"})"), Verdict::Refused,
       R"(422 Unprocessable Entity: {"error":"bad frame"})"},
      // The start of a long body, cut before a character that would not fit whole.
      {kUpload, answer(400, {}, longBody), Verdict::Refused,
       "400 Bad Request: " + std::string(199, 'x') + "..."},
  };
  const auto now = std::chrono::sys_days{std::chrono::year{1994} / 11 / 6} + std::chrono::hours(8) +
                   std::chrono::minutes(49);
  const LogCapture log;
  const Log lookupLog("sigfox-orvo");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    const PlatformAnswer read = readPlatformAnswer(c.answer, c.request, now, lookupLog);
    EXPECT_EQ(read.verdict, c.verdict);
    EXPECT_EQ(read.detail, c.detail);
    EXPECT_EQ(read.retryAfter, c.retryAfter);
    EXPECT_EQ(read.status, c.answer ? c.answer.response().code : 0);
  }
  EXPECT_EQ(interruptedAnswer().verdict, Verdict::Interrupted);
}

// A wait asked for far beyond any the service keeps (a huge number, a date past what the clock
// can hold) reads as a long wait, never as none: the governor then waits its longest.
TEST(PlatformAnswerTest, AFarRetryAfterReadsAsALongWait) {
  using std::chrono::seconds;
  const std::pair<std::string, std::optional<seconds>> cases[] = {
      {"7", seconds(7)},
      {"999999999", seconds(999999999)},
      {"Fri, 31 Dec 2100 23:59:59 GMT", std::nullopt},
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
  };
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15};
  const Log lookupLog("sigfox-orvo");
  for (const auto& [asked, exactly] : cases) {
    SCOPED_TRACE(asked);
    http::Response r;
    r.code = 429;
    r.status = "429 Too Many Requests";
    r.headers = {{"Retry-After", asked}};
    const PlatformAnswer answer =
        readPlatformAnswer(http::Result::success(r), PlatformRequest::Upload, now, lookupLog);
    ASSERT_TRUE(answer.retryAfter);
    if (exactly) {
      EXPECT_EQ(*answer.retryAfter, *exactly);
    } else {
      EXPECT_GE(*answer.retryAfter, seconds(300));
    }
  }
}

}  // namespace
}  // namespace orvo
