#include "peers/peers.h"
#include "sigfox/polling.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "decoding/decodingSettings.h"
#include "delivery/platformGate.h"
#include "support/eventually.h"
#include "support/fakeClock.h"
#include "support/logCapture.h"
#include "support/scopedProcessState.h"
#include "support/standIn.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'700'000'000;  // seconds
const char* kDevicePath = "/orvoservice/iot/device";

std::string device(std::int64_t id, const std::string& euid, std::int64_t lastUpdatedMs,
                   const std::string& pac = "PAC1") {
  return fmt::format(R"({{"DeviceId":{},"euid":"{}","pac":"{}","DeviceLastUpdated":{}}})", id, euid,
                     pac, lastUpdatedMs);
}

std::string page(const std::vector<std::string>& devices) {
  std::string list;
  for (const auto& d : devices) list += (list.empty() ? "" : ",") + d;
  return R"({"result":{"list":[)" + list + R"(],"count":1},"rc":0,"rm":"ok"})";
}

class PollingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configuration.OrvoURL = platform.url();
    configuration.SigfoxURL = sigfox.url() + "/v2";
    configuration.SigfoxUsername = "sigfox-user";
    configuration.SigfoxPassword = "sigfox-pass";
    sigfox.answerOthers(Answer::json(200, R"({"data":[],"paging":{}})"));
    platform.answer("POST", "/orvoservice/iot/update", Answer::json(200, "{}"));
  }

  // One whole poll with peers built from the configuration as it stands.
  void poll(std::size_t concurrency = 1) {
    Peers peers(configuration, clock);
    runSigfoxPoll({.platform = peers.platform,
                   .sigfox = peers.sigfox,
                   .decoding = decoding,
                   .clock = clock,
                   .mayGoOn = [this] { return mayGoOn.load(); },
                   .upload =
                       [&](const std::string& device, const std::string& document) {
                         if (device == withheldFrom) return withheldAnswer();
                         return peers.platform.uploadFrame(document);
                       },
                   .concurrency = concurrency});
  }

  std::vector<std::string> messagesAt(const std::string& level) const {
    return log.messages(level);
  }
  // The pauses of the poll so far, in whole seconds.
  std::vector<std::chrono::seconds> pauses() {
    std::vector<std::chrono::seconds> out;
    for (auto d : clock.sleeps())
      out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    return out;
  }
  std::int64_t now() {
    return std::chrono::floor<std::chrono::seconds>(clock.wall().time_since_epoch()).count();
  }
  std::vector<RecordedRequest> messageRequests() const {
    std::vector<RecordedRequest> out;
    for (const auto& r : sigfox.requests())
      if (r.path.find("/messages") != std::string::npos) out.push_back(r);
    return out;
  }
  std::vector<std::string> uploads() const {
    std::vector<std::string> out;
    for (const auto& r : platform.requestsTo("/orvoservice/iot/update")) out.push_back(r.body);
    return out;
  }

  ScopedProcessState processState;
  Configuration configuration;
  // As an empty configuration gives them, with the formula: no file to read.
  const DecodingSettings decoding =
      buildDecodingSettings(Configuration{}, {ConversionMethod::Algorithm, {}});
  FakeClock clock{std::chrono::system_clock::from_time_t(kNow)};
  ScopedServiceClock useClock{clock};
  // False once the poll is no longer this instance's (a stop, a lost election).
  std::atomic<bool> mayGoOn{true};
  // The device whose uploads the platform breaker withholds.
  std::optional<std::string> withheldFrom;
  LogCapture log;
  StandIn platform;
  StandIn sigfox;
};

TEST_F(PollingTest, OneRequestForADeviceUpdatedTenHoursAgo) {
  const std::int64_t last = (kNow - 36000) * 1000 + 123;
  platform.answer("GET", kDevicePath, Answer::json(200, page({device(7, "1A2B", last)})));
  poll();

  const auto list = platform.requestsTo(kDevicePath);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].query, "DeviceCommunication=3&DeviceRegistered=REGISTERED&offset=0&limit=1000");
  EXPECT_EQ(list[0].header("Accept"), "application/json");
  EXPECT_EQ(list[0].header("Cache-Control"), "no-cache");
  const auto requests = messageRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v2/devices/1A2B/messages");
  EXPECT_EQ(requests[0].query,
            fmt::format("since={}&before={}&offset=0&limit=100", last + 1, kNow * 1000));
  EXPECT_EQ(requests[0].header("Authorization"), "Basic c2lnZm94LXVzZXI6c2lnZm94LXBhc3M=");
  EXPECT_EQ(requests[0].header("Cache-Control"), "no-cache");
  EXPECT_TRUE(pauses().empty());
}

TEST_F(PollingTest, TheWindowFromTwentyFiveHoursToFiveDaysFetchesTheOlderPageFirst) {
  struct Case {
    std::int64_t age;
    std::vector<std::string> offsets;
  };
  for (const Case& c : {Case{89999, {"0"}}, Case{90000, {"100", "0"}}, Case{432000, {"100", "0"}},
                        Case{432001, {"0"}}}) {
    sigfox.clearRequests();
    platform.clearRequests();
    clock.clearSleeps();
    platform.answer("GET", kDevicePath,
                    Answer::json(200, page({device(1, "AB", (now() - c.age) * 1000)})));
    poll();
    std::vector<std::string> offsets;
    for (const auto& r : messageRequests()) {
      const auto at = r.query.find("offset=");
      offsets.push_back(r.query.substr(at + 7, r.query.find('&', at) - at - 7));
    }
    EXPECT_EQ(offsets, c.offsets) << c.age;
    EXPECT_EQ(pauses().size(), c.offsets.size() - 1) << c.age;
  }
}

TEST_F(PollingTest, NeverUpdatedDevicesLookTwoHoursBack) {
  platform.answer("GET", kDevicePath, Answer::json(200, page({device(1, "AB", 0)})));
  poll();
  const auto requests = messageRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query.substr(0, requests[0].query.find('&')),
            fmt::format("since={}", (kNow - 7200) * 1000 + 1));
  int warnings = 0;
  for (const LogRecord& r : log.records()) {
    if (r.message == "Device last update was zero setting to 2 hours back") {
      EXPECT_EQ(r.level, "warn");
      EXPECT_EQ(r.module, "sigfox");
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 2);
}

TEST_F(PollingTest, DevicesWithoutPacAreNotPolled) {
  platform.answer("GET", kDevicePath,
                  Answer::json(200, page({device(1, "AB", 0, ""), device(2, "CD", 0)})));
  poll();
  const auto requests = messageRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v2/devices/CD/messages");
}

TEST_F(PollingTest, PagesOfAThousandDevicesAreFollowed) {
  std::vector<std::string> full(1000, device(1, "AB", 0, "")), short_(999, device(1, "AB", 0, ""));
  platform.answerInTurn("GET", kDevicePath,
                        {Answer::json(200, page(full)), Answer::json(200, page(short_))});
  poll();
  const auto list = platform.requestsTo(kDevicePath);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(list[1].query.find("&offset=1000&limit=1000"), std::string::npos);
  EXPECT_TRUE(messageRequests().empty());
}

TEST_F(PollingTest, PlatformAnswersThatEndThePoll) {
  struct Case {
    Answer answer;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {Answer::json(200, R"({"rc":1})"), "Orvo result empty, something went wrong"},
           {Answer::json(500, R"({"result":null})"), "Orvo result empty, something went wrong"},
           {Answer::of(502, "<html>bad gateway</html>"),
            "Could not parse Orvo generic result frame. ["},
           {Answer::json(200, R"({"result":"text"})"), "Could not parse Orvo pagination frame. ["},
           {Answer::json(200, R"({"result":{"count":0}})"),
            "Orvo pagination frame has no device list"},
           {Answer::json(200, R"({"result":{"list":[{"DeviceId":"x","pac":"P"}]}})"),
            "Could not parse Orvo body. ["},
           {Answer::close(), "Could not request devices from Orvo. ["},
       }) {
    log.clear();
    platform.answer("GET", kDevicePath, c.answer);
    poll();
    const auto errors = messagesAt("error");
    ASSERT_EQ(errors.size(), 1u) << c.error;
    EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
    EXPECT_EQ(log.records().back().module, "sigfox-orvo");
  }
  EXPECT_TRUE(messageRequests().empty());
}

TEST_F(PollingTest, MessagesAreUploadedInTimeOrderWithTheirMetaInformation) {
  platform.answer("GET", kDevicePath, Answer::json(200, page({device(1, "1A2B", 0)})));
  // Trend frames of type 2 with battery levels 3, 1 and 2, listed out of time order.
  sigfox.answer("GET", "/v2/devices/1A2B/messages", Answer::json(200, R"({"data":[
      {"device":{"id":"1A2B"},"time":3000,"data":"0203","seqNumber":3,"snr":"-7.50"},
      {"device":{"id":"1A2B"},"time":1000,"data":"0201","seqNumber":1,"snr":""},
      {"device":{"id":"1A2B"},"time":2000,"data":"0202","seqNumber":2,"snr":"12"}],
      "paging":{"next":"https://example/next"}})"));
  poll();
  const auto posted = uploads();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0],
            R"({"update":{"battery_level":1},"meta_info":{"serial":"1A2B","device_type":"Sigfox",)"
            R"("message_type":"Trend Frame","sequence_no":1,"received":"1000","revision":0}})");
  EXPECT_EQ(
      posted[1],
      R"({"update":{"battery_level":2},"meta_info":{"serial":"1A2B","device_type":"Sigfox",)"
      R"("message_type":"Trend Frame","sequence_no":2,"received":"2000","snr":12,"revision":0}})");
  EXPECT_EQ(
      posted[2],
      R"({"update":{"battery_level":3},"meta_info":{"serial":"1A2B","device_type":"Sigfox",)"
      R"("message_type":"Trend Frame","sequence_no":3,"received":"3000","snr":-7.5,"revision":0}})");
  const auto request = platform.requestsTo("/orvoservice/iot/update").at(0);
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("Cache-Control"), "no-cache");
  EXPECT_FALSE(request.header("Content-Type"));
}

TEST_F(PollingTest, RetriesOnlyAnswersOtherThan403And404) {
  platform.answer("GET", kDevicePath, Answer::json(200, page({device(1, "AB", 0)})));
  sigfox.answer("GET", "/v2/devices/AB/messages", Answer::json(500, "{}"));
  poll();
  EXPECT_EQ(messageRequests().size(), 3u);
  EXPECT_EQ(pauses(), (std::vector<std::chrono::seconds>{1s, 1s, 1s}));
  const auto info = messagesAt("info");
  EXPECT_EQ(std::count(info.begin(), info.end(),
                       "Received error response message [500 Internal Server Error]"),
            3);
  EXPECT_EQ(messagesAt("warn").back(), "Retry failed for this device [AB]");
  EXPECT_EQ(messagesAt("error").back(),
            "Could not fetch messages for Sigfox device. [retry failed]");

  for (const auto& [status, word] : {std::pair{404, "not found"}, std::pair{403, "forbidden"}}) {
    sigfox.clearRequests();
    clock.clearSleeps();
    sigfox.answer("GET", "/v2/devices/AB/messages",
                  Answer::json(status, R"({"message":"M","errors":[]})"));
    poll();
    EXPECT_EQ(messageRequests().size(), 1u);
    EXPECT_TRUE(pauses().empty());
    EXPECT_EQ(messagesAt("error").back(),
              fmt::format("Could not fetch messages for Sigfox device. [sigfox device [AB] {}, M]",
                          word));
  }
}

TEST_F(PollingTest, APageWithAWrongTypeUploadsNothing) {
  platform.answer("GET", kDevicePath, Answer::json(200, page({device(1, "AB", 0)})));
  sigfox.answer("GET", "/v2/devices/AB/messages", Answer::json(200, R"({"data":[
      {"device":{"id":"AB"},"time":1,"data":"0201","snr":"1"},
      {"device":{"id":"AB"},"time":2,"data":"0201","snr":-7.5}]})"));
  poll();
  EXPECT_TRUE(uploads().empty());
  const auto errors = messagesAt("error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("Error with JSON conversion for [AB]. Failed: [", 0), 0u);
}

// A message the platform did not take ends its device's page (its later messages would move the
// platform's last update past it, and it would never be fetched again); the poll goes on with
// the next device at once. A frame that cannot be written is not the platform's: the rest go.
TEST_F(PollingTest, AMessageNotTakenEndsItsDevicesPageAndThePollGoesOn) {
  platform.answer("GET", kDevicePath,
                  Answer::json(200, page({device(1, "AB", 0), device(2, "CD", 0)})));
  // A combined frame gives two result frames; a Nelva frame reading 0 gives -Inf dBm.
  sigfox.answer("GET", "/v2/devices/AB/messages", Answer::json(200, R"({"data":[
      {"device":{"id":"AB"},"time":1,"data":"050000"},
      {"device":{"id":"AB"},"time":2,"data":"0300001E1E1E"},
      {"device":{"id":"AB"},"time":3,"data":"0201"}]})"));
  sigfox.answer("GET", "/v2/devices/CD/messages", Answer::json(200, R"({"data":[
      {"device":{"id":"CD"},"time":3,"data":"0201"}]})"));
  platform.answer("POST", "/orvoservice/iot/update", Answer::close());
  poll();
  const auto errors = messagesAt("error");
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const std::string& m) {
                            return m.rfind("Error marshalling to JSON. [", 0) == 0 &&
                                   m.find("-Inf") != std::string::npos;
                          }),
            1);
  // AB's second message: its first frame only; its third not at all; CD's.
  EXPECT_EQ(uploads().size(), 2u);
  const auto warnings = messagesAt("warn");
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& m) {
                            return m.starts_with(
                                "The platform did not take the message of [AB] received on [2]; "
                                "its later messages wait for the next poll. [POST \"");
                          }),
            1);

  // Taken: every frame of every message.
  platform.answer("POST", "/orvoservice/iot/update", Answer::json(200, "{}"));
  platform.clearRequests();
  poll();
  EXPECT_EQ(uploads().size(), 4u);
}

// While the platform breaker holds every upload the poll ends at the device it held, with one
// record; the devices after it are not even fetched.
TEST_F(PollingTest, TheBreakerHoldingAnUploadEndsThePoll) {
  std::vector<std::string> devices;
  for (int i = 0; i < 6; ++i) devices.push_back(device(i, fmt::format("D{}", i), 0));
  platform.answer("GET", kDevicePath, Answer::json(200, page(devices)));
  for (int i = 0; i < 6; ++i) {
    sigfox.answer("GET", fmt::format("/v2/devices/D{}/messages", i),
                  Answer::json(200, fmt::format(R"({{"data":[{{"device":{{"id":"D{}"}},)"
                                                R"("time":1,"data":"0201"}}]}})",
                                                i)));
  }
  withheldFrom = "D2";
  poll();
  EXPECT_EQ(uploads().size(), 2u);
  EXPECT_EQ(messageRequests().size(), 3u);
  const auto warnings = messagesAt("warn");
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                       "The poll ended early: the platform breaker holds every upload; the next "
                       "poll fetches what is left"),
            1);
}

// With the polling role alone the poll's uploads are the breaker's only probes. An outage opens
// the breaker; once the platform is back, the first device of the list with a message holds one
// the platform cannot take (its own fault). That device must not be the probe at every poll, or
// the breaker never closes and no other device's message is ever uploaded again.
TEST_F(PollingTest, ADeviceWhoseOwnMessageFailsIsNotThePollsProbeForEver) {
  constexpr int kDevices = 12;
  std::vector<std::string> devices;
  for (int i = 0; i < kDevices; ++i) devices.push_back(device(i, fmt::format("D{:02}", i), 0));
  platform.answer("GET", kDevicePath, Answer::json(200, page(devices)));
  for (int i = 0; i < kDevices; ++i) {
    sigfox.answer("GET", fmt::format("/v2/devices/D{:02}/messages", i),
                  Answer::json(200, fmt::format(R"({{"data":[{{"device":{{"id":"D{:02}"}},)"
                                                R"("time":1,"data":"0201"}}]}})",
                                                i)));
  }
  std::atomic<bool> down{true};
  platform.handle("POST", "/orvoservice/iot/update", [&](const RecordedRequest& r) {
    if (down || r.body.find(R"("serial":"D00")") != std::string::npos) return Answer::of(500);
    return Answer::json(200, "{}");
  });
  Peers peers(configuration, clock);
  PlatformGate gate(peers.engine, peers.platform, peers.platformLimit);
  const auto poll = [&] {
    runSigfoxPoll({.platform = peers.platform,
                   .sigfox = peers.sigfox,
                   .decoding = decoding,
                   .clock = clock,
                   .mayGoOn = [] { return true; },
                   .upload =
                       [&](const std::string& device, const std::string& document) {
                         return gate.uploadForPoll(device, document);
                       },
                   .concurrency = 1});
  };
  poll();
  ASSERT_TRUE(log.has("warn",
                      "The poll ended early: the platform breaker holds every upload; the next "
                      "poll fetches what is left"));
  down = false;
  for (int n = 0; n < 5; ++n) {
    clock.advance(std::chrono::minutes(5));
    peers.engine.wake();
    ASSERT_TRUE(
        eventually([&] { return gate.governor().breaker() != RoadGovernor::Breaker::Open; }));
    platform.clearRequests();
    poll();
  }
  EXPECT_TRUE(gate.governor().closed());
  // The last poll, the breaker closed: every device's message but D00's.
  EXPECT_EQ(uploads().size(), static_cast<std::size_t>(kDevices));
}

TEST_F(PollingTest, DeviceIdentifiersStayOnePathSegment) {
  platform.answer("GET", kDevicePath, Answer::json(200, page({device(1, "../x?y", 0)})));
  poll();
  const auto requests = sigfox.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v2/devices/..%2Fx%3Fy/messages");
}

TEST_F(PollingTest, AnUnusableSigfoxAddressIsAFailedRequest) {
  configuration.SigfoxURL = "http://[not a host";
  platform.answer("GET", kDevicePath, Answer::json(200, page({device(1, "AB", 0)})));
  poll();
  const auto errors = messagesAt("error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("Could not perform device retrieval request for [AB]. Failed: [", 0),
            0u);
  EXPECT_EQ(errors[1].rfind("Could not fetch messages for Sigfox device. [", 0), 0u);
}

// Devices polled side by side: every device, each one's requests and uploads in their order,
// exactly as one at a time.
TEST_F(PollingTest, DevicesPolledSideBySideKeepTheirOwnOrder) {
  std::vector<std::string> devices;
  for (int i = 0; i < 24; ++i) {
    const std::string euid = fmt::format("D{:02}", i);
    // Every third device falls in the window: its older page first, a pause, then the newer.
    const std::int64_t age = i % 3 == 0 ? 100000 : 3600;
    devices.push_back(device(i, euid, (kNow - age) * 1000));
    // Answers come late enough that the workers overlap; messages out of time order.
    Answer messages = Answer::json(
        200, fmt::format(R"({{"data":[{{"device":{{"id":"{0}"}},"time":2000,"data":"0202"}},)"
                         R"({{"device":{{"id":"{0}"}},"time":1000,"data":"0201"}}]}})",
                         euid));
    messages.delay = 5ms;
    sigfox.answer("GET", "/v2/devices/" + euid + "/messages", messages);
  }
  platform.answer("GET", kDevicePath, Answer::json(200, page(devices)));

  for (std::size_t concurrency : {1u, 8u}) {
    sigfox.clearRequests();
    platform.clearRequests();
    clock.clearSleeps();
    poll(concurrency);
    // Per device, in the order they arrived: its message requests by offset and its uploads
    // by battery level.
    std::vector<std::tuple<std::chrono::steady_clock::time_point, std::string, std::string>> all;
    for (const auto& r : messageRequests()) {
      all.emplace_back(r.arrival, r.path.substr(12, 3), r.query.substr(r.query.find("offset=")));
    }
    for (const auto& r : platform.requestsTo("/orvoservice/iot/update")) {
      const auto serial = r.body.find(R"("serial":")") + 10;
      all.emplace_back(r.arrival, r.body.substr(serial, 3),
                       "battery " + r.body.substr(r.body.find("battery_level") + 15, 1));
    }
    std::stable_sort(all.begin(), all.end());
    std::map<std::string, std::vector<std::string>> steps;
    for (const auto& [at, euid, step] : all) steps[euid].push_back(step);
    ASSERT_EQ(steps.size(), 24u) << concurrency;
    for (const auto& [euid, seen] : steps) {
      std::vector<std::string> expected;
      if (std::stoi(euid.substr(1)) % 3 == 0) {
        expected = {"offset=100&limit=100", "battery 1", "battery 2"};
      }
      expected.insert(expected.end(), {"offset=0&limit=100", "battery 1", "battery 2"});
      EXPECT_EQ(seen, expected) << euid << " at " << concurrency;
    }
    // One pause per device in the window, between its two pages.
    EXPECT_EQ(pauses(), std::vector<std::chrono::seconds>(8, 1s)) << concurrency;
  }
}

// A 429 is waited out for the device as Sigfox asks, then the attempt is made again.
TEST_F(PollingTest, TooManyRequestsIsWaitedOutForTheDevice) {
  struct Case {
    http::Headers headers;
    std::chrono::seconds wait;
  };
  const std::string inFiveSeconds = "Tue, 14 Nov 2023 22:13:25 GMT";  // kNow + 5 s
  for (const Case& c : std::vector<Case>{{{{"Retry-After", "7"}}, 7s},
                                         {{}, 1s},
                                         {{{"Retry-After", "0"}}, 1s},
                                         {{{"Retry-After", "soon"}}, 1s},
                                         {{{"Retry-After", "86400"}}, 60s},
                                         {{{"Retry-After", inFiveSeconds}}, 5s}}) {
    sigfox.clearRequests();
    platform.clearRequests();
    clock.clearSleeps();
    log.clear();
    clock.advance(-clock.elapsed());
    platform.answer("GET", kDevicePath, Answer::json(200, page({device(1, "AB", 0)})));
    sigfox.answerInTurn("GET", "/v2/devices/AB/messages",
                        {Answer::of(429, "{}", c.headers),
                         Answer::json(200, R"({"data":[{"time":1,"data":"0201"}]})")});
    poll(4);
    EXPECT_EQ(messageRequests().size(), 2u);
    EXPECT_EQ(pauses(), std::vector<std::chrono::seconds>{c.wait});
    EXPECT_EQ(uploads().size(), 1u);
    EXPECT_TRUE(messagesAt("error").empty());
    EXPECT_EQ(messagesAt("info").at(2), "Received error response message [429 Too Many Requests]");
  }
}

// A stop, or another instance taking over, ends a poll side by side before each worker's next
// device: what was in hand finishes, nothing new starts.
TEST_F(PollingTest, ALostElectionEndsThePollSideBySide) {
  std::vector<std::string> devices;
  for (int i = 0; i < 40; ++i) devices.push_back(device(i, fmt::format("D{:02}", i), 0));
  platform.answer("GET", kDevicePath, Answer::json(200, page(devices)));
  std::atomic<int> seen{0};
  sigfox.observe([this, &seen](const RecordedRequest&) {
    if (++seen == 6) mayGoOn = false;
  });
  poll(4);
  EXPECT_GE(messageRequests().size(), 6u);
  EXPECT_LE(messageRequests().size(), 6u + 3u);
  EXPECT_EQ(platform.requestsTo(kDevicePath).size(), 1u);
}

}  // namespace
}  // namespace orvo
