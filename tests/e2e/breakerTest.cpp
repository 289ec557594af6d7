// Who waits, with the real binary: one odd device beside healthy ones, many poisoned devices
// beside a sparse healthy one, a platform down for a minute, answers that must neither delete a
// file nor set it aside, and a stop at any moment of an outage.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "callbackFixture.h"
#include "support/eventually.h"
#include "support/json.h"

namespace orvo::e2e {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

std::string record(const std::string& device, std::int64_t time) {
  return fmt::format(R"({{"device":"{}","data":"0201","time":{},"snr":""}})", device, time);
}

std::string euidOf(const RecordedRequest& r) { return r.query.substr(5, r.query.find('&') - 5); }

Answer listed(const RecordedRequest& r) {
  return Answer::json(200, R"({"result":{"list":[{"DeviceId":1,"euid":")" + euidOf(r) + R"("}]}})");
}

class BreakerTest : public CallbackTest {
 protected:
  // Sends a callback of the device now; its time is a number of its own.
  void send(const std::string& device) {
    const std::int64_t time = ++times_;
    ASSERT_EQ(data(record(device, time)).response().code, 201);
    std::lock_guard lock(mutex_);
    sent_[{device, time * 1000}] = Steady::now();
  }
  // How long each callback of devices starting with `prefix` waited for its upload; a callback
  // not uploaded yet counts until now.
  Steady::duration longestWait(const std::string& prefix) const {
    std::map<std::pair<std::string, std::int64_t>, Steady::time_point> uploaded;
    for (const RecordedRequest& r : platform.requestsTo(kUpdatePath)) {
      const Json doc = *parseJson(r.body).value;
      const std::pair key{doc["meta_info"]["serial"].get<std::string>(),
                          std::stoll(doc["meta_info"]["received"].get<std::string>())};
      if (!uploaded.count(key)) uploaded[key] = r.arrival;
    }
    std::lock_guard lock(mutex_);
    Steady::duration longest{};
    for (const auto& [key, at] : sent_) {
      if (!key.first.starts_with(prefix)) continue;
      const auto found = uploaded.find(key);
      longest = std::max(longest, (found == uploaded.end() ? Steady::now() : found->second) - at);
    }
    return longest;
  }
  // When the breaker opened, in seconds since the service started (its records' whole seconds),
  // and for how long.
  static std::vector<std::pair<std::int64_t, int>> openings(const std::string& err,
                                                            std::int64_t startedAt) {
    std::vector<std::pair<std::int64_t, int>> out;
    for (const Json& r : records(err)) {
      const std::string message = r["message"].get<std::string>();
      if (!message.starts_with("Replay paused for [")) continue;
      out.emplace_back(r["time"].get<std::int64_t>() - startedAt, std::stoi(message.substr(19)));
    }
    return out;
  }
  static std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // The lookups of the device, by arrival.
  std::vector<Steady::time_point> lookupsOf(const std::string& device) const {
    std::vector<Steady::time_point> out;
    for (const RecordedRequest& r : platform.requestsTo(kLookupPath)) {
      if (euidOf(r) == device) out.push_back(r.arrival);
    }
    return out;
  }
  // A stop: the service ends with status 0 within 6 s.
  void stopWithin6s(Process& service) {
    service.signal(SIGTERM);
    const auto ended = service.wait(6s);
    ASSERT_TRUE(ended && ended->exited()) << service.err();
    EXPECT_EQ(ended->code, 0);
  }

  std::int64_t times_ = 0;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::int64_t>, Steady::time_point> sent_;
};

// One device always answered 500, or a bare 401 (a proxy's page about one odd path), beside 50
// healthy devices sending steadily: the healthy callbacks go within 5 s, the breaker never
// opens, and the odd device asks once per its own back-off (1 s, 2, 4, 8 ...). At the stop its
// files are all there.
TEST_F(BreakerTest, OneOddDeviceBesideFiftyHealthyOnesHoldsOnlyItself) {
  for (const Answer& odd : {Answer::of(500), Answer::of(401, "<html>Who are you?</html>")}) {
    SCOPED_TRACE(odd.status);
    platform.clearRequests();
    sent_.clear();
    platform.handle("GET", kLookupPath, [&odd](const RecordedRequest& r) {
      return euidOf(r) == "ODD" ? odd : listed(r);
    });
    auto service = startService();
    const Steady::time_point end = Steady::now() + 30s;
    int oddSent = 0;
    for (int round = 0; Steady::now() < end; ++round) {
      for (int d = 0; d < 50; ++d) send(fmt::format("H{:02}", d));
      if (round % 3 == 0) {
        send("ODD");
        ++oddSent;
      }
      std::this_thread::sleep_for(1s);
    }
    EXPECT_TRUE(
        eventually([&] { return cacheFiles().size() == static_cast<std::size_t>(oddSent); }, 10s))
        << cacheFiles().size();
    EXPECT_LE(longestWait("H"), 5s);
    EXPECT_EQ(service->err().find("Replay paused for ["), std::string::npos);
    const auto asked = lookupsOf("ODD");
    ASSERT_GE(asked.size(), 3u);
    auto backOff = 1000ms;
    for (std::size_t i = 1; i < asked.size(); ++i) {
      EXPECT_GE(asked[i] - asked[i - 1], backOff * 9 / 10) << i;
      backOff = std::min<std::chrono::milliseconds>(backOff * 2, 300s);
    }
    stopWithin6s(*service);
    EXPECT_EQ(cacheFiles().size(), static_cast<std::size_t>(oddSent));
    for (const std::string& name : cacheFiles()) {
      EXPECT_NE(content(name).find(R"("device":"ODD")"), std::string::npos) << name;
      fs::remove(fs::path(cachePath()) / name);
    }
  }
}

// Thirty devices whose one file is always answered 500, beside a healthy device sending every 15
// seconds for two and a half minutes: while nothing tells the thirty from an outage the breaker
// may open, in the first two minutes only; every healthy callback goes within two minutes.
TEST_F(BreakerTest, ThirtyPoisonedDevicesBesideASparseHealthyOneOpenTheBreakerOnlyAtFirst) {
  for (int d = 0; d < 30; ++d) {
    write(fmt::format("cache/10000000000000000{:02}.json", d), record(fmt::format("P{:02}", d), 1));
  }
  platform.handle("GET", kLookupPath, [](const RecordedRequest& r) {
    return euidOf(r).starts_with("P") ? Answer::of(500) : listed(r);
  });
  const std::int64_t startedAt = unixNow();
  auto service = startService();
  for (int second = 0; second < 150; second += 15) {
    send("HEALTHY");
    std::this_thread::sleep_for(15s);
  }
  EXPECT_LE(longestWait("HEALTHY"), 120s);
  for (const auto& [at, length] : openings(service->err(), startedAt)) {
    EXPECT_LT(at, 121) << "opened " << at << " s after the start, for " << length << " s";
  }
  stopWithin6s(*service);
  EXPECT_EQ(cacheFiles().size(), 30u);
}

// The whole platform answers 503 for a minute, then takes everything. The breaker opens after the
// first burst; while the platform is down one probe goes per open period (and what was in flight
// at an opening); once it is back, everything waiting is delivered within the open period then
// running.
TEST_F(BreakerTest, APlatformDownForAMinuteIsProbedOncePerOpenPeriodThenDrained) {
  const Steady::time_point back = Steady::now() + 60s;
  const Answer down = Answer::of(503, "<html>maintenance</html>");
  platform.handle("GET", kLookupPath, [back, down](const RecordedRequest& r) {
    return Steady::now() < back ? down : listed(r);
  });
  platform.handle("POST", kUpdatePath, [back, down](const RecordedRequest&) {
    return Steady::now() < back ? down : Answer::json(200, "{}");
  });
  const std::int64_t startedAt = unixNow();
  const Steady::time_point started = Steady::now();
  auto service = startService();
  while (Steady::now() < back + 2s) {
    for (int d = 0; d < 20; ++d) send(fmt::format("D{:02}", d));
    std::this_thread::sleep_for(5s);
  }
  ASSERT_TRUE(eventually([&] { return cacheFiles().empty(); }, 70s)) << cacheFiles().size();
  const auto opened = openings(service->err(), startedAt);
  ASSERT_FALSE(opened.empty()) << service->err();
  // After the first opening's burst: about one request per opening while down, not one per
  // device or per callback.
  std::size_t whileDown = 0;
  for (const RecordedRequest& r : platform.requests()) {
    if (r.arrival > started + 3s && r.arrival < back) ++whileDown;
  }
  EXPECT_LE(whileDown, opened.size() + 2)
      << whileDown << " requests, " << opened.size() << " openings";
  // Everything that waited went within the open period running when the platform came back.
  const int last = opened.back().second;
  EXPECT_LE(longestWait("D"), 60s + std::chrono::seconds(last) + 10s);
  stopWithin6s(*service);
}

// Answers that must neither delete a file nor set it aside, for five devices: a failing status or
// a refused login whose body is the platform's envelope with an empty list, and a gateway's bare
// 400 to every lookup; each opens the breaker instead, every device failing. The platform's own
// 400 sets the files aside.
TEST_F(BreakerTest, NoAnswerButThePlatformsOwnWordDeletesOrSetsAside) {
  struct Case {
    Answer lookup;
    bool opens;
    bool rejected;
  };
  const std::string emptyList = R"({"result":{"list":[],"count":0},"rc":0})";
  const Case cases[] = {
      {Answer::json(503, emptyList), true, false},
      {Answer::json(401, emptyList), true, false},
      {Answer::of(400, "<html><h1>Bad Request</h1></html>"), true, false},
      {Answer::json(400, R"({"rc":4,"rm":"bad euid"})"), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lookup.status);
    platform.clearRequests();
    platform.answer("GET", kLookupPath, c.lookup);
    const std::int64_t startedAt = unixNow();
    auto service = startService();
    for (int d = 0; d < 5; ++d) send(fmt::format("D{}", d));
    if (c.opens) {
      ASSERT_TRUE(service->waitForErr("Replay paused for [", 10s)) << service->err();
    } else {
      ASSERT_TRUE(platform.waitForRequestsTo(kLookupPath, 5, 10s)) << service->err();
    }
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(cacheFiles().size(), c.rejected ? 0u : 5u);
    EXPECT_EQ(cacheFiles("rejected").size(), c.rejected ? 5u : 0u);
    EXPECT_EQ(!openings(service->err(), startedAt).empty(), c.opens) << service->err();
    EXPECT_TRUE(platform.requestsTo(kUpdatePath).empty());
    stopWithin6s(*service);
    for (const char* folder : {"", "rejected"}) {
      for (const std::string& name : cacheFiles(folder)) {
        fs::remove(fs::path(cachePath()) / folder / name);
      }
    }
  }
}

// A stop at a random moment while the platform fails (503 with a wait asked, or an answer that
// takes its time) ends the service with status 0 within 6 s, and every callback not taken by the
// platform is still in the cache.
TEST_F(BreakerTest, AStopAtAnyMomentKeepsEveryFileNotDelivered) {
  std::mt19937 random(std::random_device{}());
  Answer slow = Answer::json(200, "{}");
  slow.delay = 300ms;
  const Answer answers[] = {Answer::of(503, "", {{"Retry-After", "120"}}), slow, Answer::of(500)};
  for (int round = 0; round < 6; ++round) {
    const Answer& upload = answers[round % 3];
    SCOPED_TRACE(round);
    platform.clearRequests();
    platform.handle("GET", kLookupPath, listed);
    platform.answer("POST", kUpdatePath, upload);
    auto service = startService();
    for (int d = 0; d < 40; ++d) send(fmt::format("R{}D{:02}", round, d));
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3000));
    stopWithin6s(*service);
    // Each callback is either still stored, or was taken by the platform (a stop between the
    // answer and the removal delivers it again after a restart).
    std::set<std::string> taken;
    if (upload.status == 200) {
      for (const RecordedRequest& r : platform.requestsTo(kUpdatePath)) {
        taken.insert((*parseJson(r.body).value)["meta_info"]["serial"].get<std::string>());
      }
    }
    std::set<std::string> stored;
    for (const std::string& name : cacheFiles()) {
      const Json doc = *parseJson(content(name)).value;
      stored.insert(doc["device"].get<std::string>());
      fs::remove(fs::path(cachePath()) / name);
    }
    for (int d = 0; d < 40; ++d) {
      const std::string device = fmt::format("R{}D{:02}", round, d);
      EXPECT_TRUE(stored.count(device) > 0 || taken.count(device) > 0) << device;
    }
  }
}

}  // namespace
}  // namespace orvo::e2e
