// The Sigfox poll of the real service against a stand-in platform and Sigfox API: devices polled
// side by side (PollConcurrency), each device's requests in their order.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <map>
#include <thread>
#include <tuple>

#include "callbackFixture.h"

namespace orvo::e2e {
namespace {

std::string deviceList(const std::vector<std::string>& euids) {
  std::string list;
  for (std::size_t i = 0; i < euids.size(); ++i) {
    list += fmt::format(R"({}{{"DeviceId":{},"euid":"{}","pac":"P","DeviceLastUpdated":0}})",
                        i == 0 ? "" : ",", i + 1, euids[i]);
  }
  return R"({"result":{"list":[)" + list + "]}}";
}

// Two messages, listed out of time order.
Answer twoMessages(const std::string& euid, std::chrono::milliseconds delay = {}) {
  Answer a = Answer::json(
      200, fmt::format(R"({{"data":[{{"device":{{"id":"{0}"}},"time":2000,"data":"0202"}},)"
                       R"({{"device":{{"id":"{0}"}},"time":1000,"data":"0201"}}]}})",
                       euid));
  a.delay = delay;
  return a;
}

class PollTest : public CallbackTest {
 protected:
  // One poll of these devices: the first device list names them, later ones none. The poll
  // starts 200 ms after start-up.
  std::unique_ptr<Process> startPolling(const std::vector<std::string>& euids, int concurrency) {
    listDevices(euids);
    return startService(fmt::format("Roles: callbacks,polling\nPollConcurrency: {}\n", concurrency),
                        {{"ORVO_ZADE_TEST_MINUTE_MS", "200"}});
  }
  // The same with the polling role alone: no callback server to wait for.
  std::unique_ptr<Process> startPollingAlone(const std::vector<std::string>& euids) {
    listDevices(euids);
    return start(
        {"-config", write("config.yaml", configText("Roles: polling\nPollConcurrency: 1\n")),
         "-level", "debug", "-format", "json"},
        {{"ORVO_ZADE_TEST_MINUTE_MS", "200"}});
  }
  void listDevices(const std::vector<std::string>& euids) {
    platform.clearRequests();
    sigfox.clearRequests();
    platform.answerInTurn(
        "GET", kLookupPath,
        {Answer::json(200, deviceList(euids)), Answer::json(200, R"({"result":{"list":[]}})")});
  }

  // Per device, in arrival order: "get" for its message request, then "battery N" per upload.
  std::map<std::string, std::vector<std::string>> stepsByDevice() const {
    std::vector<std::tuple<std::chrono::steady_clock::time_point, std::string, std::string>> all;
    for (const RecordedRequest& r : sigfox.requests()) {
      all.emplace_back(r.arrival, r.path.substr(9, r.path.size() - 9 - 9), "get");
    }
    for (const RecordedRequest& r : platform.requestsTo(kUpdatePath)) {
      const Json frame = *parseJson(r.body).value;
      all.emplace_back(r.arrival, frame["meta_info"]["serial"].get<std::string>(),
                       fmt::format("battery {}", frame["update"]["battery_level"].get<int>()));
    }
    std::stable_sort(all.begin(), all.end());
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [at, euid, step] : all) out[euid].push_back(step);
    return out;
  }
};

// 50 devices whose message requests take 40 ms each: at 8 side by side the poll is at least 4
// times as fast as one device after another (about 8 times when the machine is idle), and every
// device's requests keep their order.
TEST_F(PollTest, DevicesSideBySidePollFasterInTheirOwnOrder) {
  std::vector<std::string> euids;
  for (int i = 0; i < 50; ++i) {
    euids.push_back(fmt::format("D{:02}", i));
    sigfox.answer("GET", "/devices/" + euids.back() + "/messages", twoMessages(euids.back(), 40ms));
  }
  std::map<int, std::chrono::steady_clock::duration> took;
  for (int concurrency : {1, 8}) {
    auto service = startPolling(euids, concurrency);
    ASSERT_TRUE(platform.waitForRequestsTo(kUpdatePath, 100, 20s)) << service->err();
    // From the device list to the last upload.
    const auto list = platform.requestsTo(kLookupPath).at(0).arrival;
    const auto uploads = platform.requestsTo(kUpdatePath);
    took[concurrency] =
        std::max_element(uploads.begin(), uploads.end(),
                         [](const auto& a, const auto& b) { return a.arrival < b.arrival; })
            ->arrival -
        list;

    const auto steps = stepsByDevice();
    ASSERT_EQ(steps.size(), 50u);
    for (const auto& [euid, seen] : steps) {
      EXPECT_EQ(seen, (std::vector<std::string>{"get", "battery 1", "battery 2"}))
          << euid << " at " << concurrency;
    }
    EXPECT_EQ(uploads.size(), 100u);
    service.reset();
  }
  const double ratio = std::chrono::duration<double>(took[1]).count() /
                       std::chrono::duration<double>(took[8]).count();
  EXPECT_GE(ratio, 4.0) << "at 1: " << std::chrono::duration<double>(took[1]).count()
                        << " s, at 8: " << std::chrono::duration<double>(took[8]).count() << " s";
}

// A device answered 429 waits out the Retry-After on its own: the other devices are polled
// meanwhile, and its messages still arrive after the wait.
TEST_F(PollTest, TooManyRequestsHoldsOnlyThatDevice) {
  const std::vector<std::string> euids{"AA", "B1", "B2", "B3", "B4"};
  sigfox.answerInTurn("GET", "/devices/AA/messages",
                      {Answer::of(429, "{}", {{"Retry-After", "1"}}), twoMessages("AA")});
  for (std::size_t i = 1; i < euids.size(); ++i) {
    sigfox.answer("GET", "/devices/" + euids[i] + "/messages", twoMessages(euids[i]));
  }
  auto service = startPolling(euids, 2);
  ASSERT_TRUE(platform.waitForRequestsTo(kUpdatePath, 10, 10s)) << service->err();

  const auto requests = sigfox.requests();
  ASSERT_EQ(requests.size(), 6u);
  // Every other device was done while AA waited: its retry comes last.
  EXPECT_EQ(requests.back().path, "/devices/AA/messages");
  EXPECT_EQ(stepsByDevice()["AA"],
            (std::vector<std::string>{"get", "get", "battery 1", "battery 2"}));
  EXPECT_EQ(messageCount(service->err(), "Received error response message [429 Too Many Requests]"),
            1);
  EXPECT_EQ(service->err().find("Could not fetch messages"), std::string::npos);
}

// One device's upload answered 429 with Retry-After: 300 ends that device's page and nothing
// else: the poll goes on with the next device at once, the device's later message is not
// uploaded (it would move the platform's last update past the one not taken), and the next poll
// uploads both. No poll waits out the five minutes; a stop ends the service at once.
TEST_F(PollTest, AnUploadNotTakenEndsItsDevicesPageAndTheNextPollTakesItUp) {
  std::vector<std::string> euids;
  for (int i = 0; i < 20; ++i) euids.push_back(i == 7 ? "AA" : fmt::format("B{:02}", i));
  for (const std::string& euid : euids) {
    sigfox.answer("GET", "/devices/" + euid + "/messages", twoMessages(euid));
  }
  // Every poll lists the same devices.
  platform.answer("GET", kLookupPath, Answer::json(200, deviceList(euids)));
  std::atomic<bool> refused{false};
  platform.handle("POST", kUpdatePath, [&](const RecordedRequest& r) {
    if (r.body.find(R"("serial":"AA")") != std::string::npos && !refused.exchange(true)) {
      return Answer::of(429, "", {{"Retry-After", "300"}});
    }
    return Answer::json(200, "{}");
  });
  const auto started = std::chrono::steady_clock::now();
  auto service = start({"-config",
                        write("config.yaml", configText("Roles: polling\nPollConcurrency: 1\n"
                                                        "PollFreqMinute: 10\n")),
                        "-level", "debug", "-format", "json"},
                       {{"ORVO_ZADE_TEST_MINUTE_MS", "500"}});
  // The first poll: AA's first message refused, the other 19 devices' two each.
  ASSERT_TRUE(platform.waitForRequestsTo(kUpdatePath, 1 + 19 * 2, 30s)) << service->err();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  auto steps = stepsByDevice();
  EXPECT_EQ(steps["AA"], (std::vector<std::string>{"get", "battery 1"}));
  for (const std::string& euid : euids) {
    if (euid != "AA") {
      EXPECT_EQ(steps[euid], (std::vector<std::string>{"get", "battery 1", "battery 2"})) << euid;
    }
  }
  EXPECT_TRUE(service->waitForErr(
      "The platform did not take the message of [AA] received on [1000]; its later messages "
      "wait for the next poll. [429 Too Many Requests]",
      1s))
      << service->err();
  // The next poll, five seconds on: both of AA's messages.
  ASSERT_TRUE(platform.waitForRequestsTo(kUpdatePath, 1 + 19 * 2 + 20 * 2, 30s)) << service->err();
  steps = stepsByDevice();
  EXPECT_EQ(steps["AA"],
            (std::vector<std::string>{"get", "battery 1", "get", "battery 1", "battery 2"}));
  EXPECT_EQ(service->err().find("Replay paused for ["), std::string::npos);
  service->signal(SIGTERM);
  const auto ended = service->wait(6s);
  ASSERT_TRUE(ended && ended->exited()) << service->err();
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
}  // namespace orvo::e2e
