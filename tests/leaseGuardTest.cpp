#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "service/election.h"
#include "service/stopping.h"
#include "support/base64.h"
#include "support/eventually.h"
#include "support/fakeClock.h"
#include "support/logCapture.h"
#include "support/standIn.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(LeaseGuardTest, StepsDownOnceTheLeaseWentUnrenewedForHalfTheTtl) {
  struct Case {
    std::string name;
    std::vector<milliseconds> renewals;
    milliseconds now;
    bool stepDown;
  };
  // Half of 15 s is 7500 ms, and the limit itself still counts as leading: an age of 7500 ms
  // stays, 7600 ms steps down. Only the latest renewal matters: with one at 7600 ms, 15000 ms is
  // an age of 7400 ms and 15200 ms an age of 7600 ms.
  for (const Case& c : {
           Case{"just renewed", {0ms}, 0ms, false},
           Case{"still leading before half the TTL", {0ms}, 7400ms, false},
           Case{"at half the TTL", {0ms}, 7500ms, false},
           Case{"past half the TTL", {0ms}, 7600ms, true},
           Case{"a renewal restores it", {0ms, 7600ms}, 7600ms, false},
           Case{"counted from the latest renewal", {0ms, 7600ms}, 15000ms, false},
           Case{"and past half the TTL after it", {0ms, 7600ms}, 15200ms, true},
       }) {
    LeaseGuard guard(15s);
    for (const milliseconds at : c.renewals) guard.recordRenewal(Clock::Steady{at});
    EXPECT_EQ(guard.shouldStepDown(Clock::Steady{c.now}), c.stepDown) << c.name;
  }
  // Renewal is due after a third of the TTL and the limit is half of it, which leaves 2.5 s after
  // a missed renewal before the guard steps down.
  EXPECT_EQ(LeaseGuard(15s).renewalInterval(), 5s);
  EXPECT_EQ(LeaseGuard(15s).unrenewedLimit(), 7500ms);
}

// An election against a stand-in for etcd's gateway, its time on a fake clock: the renewals and
// the guard's judgement of their age come from the clock alone.
class ElectionClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    etcd.answer("POST", "/v3/lease/grant", Answer::json(200, R"({"ID":"7587","TTL":"3"})"));
    // A handler instead of a fixed answer, because the reply depends on the flag at the moment of
    // each request.
    etcd.handle("POST", "/v3/lease/keepalive", [this](const RecordedRequest&) {
      if (!renewing) return Answer::json(503, R"({"error":"etcdserver: no leader"})");
      return Answer::json(200, R"({"result":{"ID":"7587","TTL":"3"}})");
    });
    // A transaction that succeeded means the election key was taken, so by default an Election
    // wins its first round.
    etcd.answer("POST", "/v3/kv/txn", Answer::json(200, R"({"succeeded":true})"));
    etcd.answer("POST", "/v3/lease/revoke", Answer::json(200, "{}"));
  }
  // An Election is a local of the test body and is already destroyed when this runs, so the reset
  // cannot be undone by it.
  void TearDown() override { resetStopping(); }

  ElectionSettings settings() const {
    ElectionSettings s;
    s.endpoints = {etcd.url()};
    s.name = "orvo-zade";
    // With 3 s the guard's limit is 1500 ms, the figure the step-down test works around.
    s.ttl = 3s;
    s.value = "here:1";
    return s;
  }
  // Renewals fail from now on, and every one that succeeded is behind us.
  void stopRenewals() {
    renewing = false;
    // Counted after the flag is cleared. The other way round, a renewal answered with success in
    // between could pass for the refused one awaited below.
    const std::size_t seen = etcd.requestsTo("/v3/lease/keepalive").size();
    // A failure here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(etcd.waitForRequestsTo("/v3/lease/keepalive", seen + 1, 10s));
  }

  LogCapture log{"info"};
  FakeClock clock;
  StandIn etcd;
  std::atomic<bool> renewing{true};
};

TEST_F(ElectionClockTest, StepsAreWithdrawnPastHalfTheTtlWithoutRenewalAndRestoredOnRenewal) {
  Election election(settings(), clock);
  ASSERT_TRUE(eventually([] { return singletonStepsAllowed(); }));
  stopRenewals();

  // The guard looks every 100 ms: several looks before half the TTL change nothing.
  clock.advance(1400ms);
  // Passes only by waiting out the full 400 ms, long enough for several looks at an age of 1400
  // ms.
  EXPECT_FALSE(eventually([] { return !singletonStepsAllowed(); }, 400ms));
  // The age is now 1600 ms, past the limit of 1500 ms.
  clock.advance(200ms);
  EXPECT_TRUE(eventually([] { return !singletonStepsAllowed(); }));
  // The record follows the step down, from the guard's thread.
  EXPECT_TRUE(eventually([&] { return log.contains("the lease was not renewed for 1500 ms"); }));

  renewing = true;
  EXPECT_TRUE(eventually([] { return singletonStepsAllowed(); }));
  // Once for the first election and once for the return after the renewals resumed.
  EXPECT_TRUE(eventually([&] {
    return log.count("Elected to run polling and provisioning as [here:1] under [orvo-zade]") == 2;
  }));
}

TEST(WarningCadenceTest, OnceAPeriodForTheSameTroubleAndAtOnceForAnother) {
  WarningCadence cadence(1min);
  struct Step {
    std::string trouble;
    milliseconds at;
    bool warn;
  };
  // The period's end is inclusive: 59999 ms is silent, 60000 ms warns. Only the latest trouble is
  // remembered, so the first one warns again at 60002 ms, just 2 ms after its last warning,
  // because another came between.
  for (const Step& s : {
           Step{"held without a lease", 0ms, true},
           Step{"held without a lease", 59999ms, false},
           Step{"held without a lease", 60000ms, true},
           Step{"held under a long lease", 60001ms, true},
           Step{"held without a lease", 60002ms, true},
       }) {
    EXPECT_EQ(cadence.shouldWarn(s.trouble, Clock::Steady{s.at}), s.warn)
        << s.trouble << " at " << s.at.count();
  }
  // Without this the same trouble 1 ms later would stay silent.
  cadence.clear();
  EXPECT_TRUE(cadence.shouldWarn("held without a lease", Clock::Steady{60003ms}))
      << "trouble that went away and came back";
}

TEST_F(ElectionClockTest, AKeyThatBlocksTheElectionIsNamedOnceAMinute) {
  // etcd says the key is there, held by a value without a lease.
  const auto heldBy = [](const std::string& value, const std::string& lease) {
    // A key without a lease has no lease member at all, so an empty argument leaves it out instead
    // of writing an empty one.
    const std::string leaseMember = lease.empty() ? "" : R"(,"lease":")" + lease + R"(")";
    return Answer::json(200, R"({"succeeded":false,"responses":[{"response_range":{"kvs":[)"
                             R"({"key":"b3J2by16YWRl","value":")" +
                                 base64Encode(value) + R"(")" + leaseMember + "}]}}]}");
  };
  etcd.answer("POST", "/v3/kv/txn", heldBy("left:1", ""));
  etcd.answer("POST", "/v3/lease/timetolive",
              Answer::json(200, R"({"ID":"99","TTL":"3500","grantedTTL":"3600"})"));
  ElectionSettings s = settings();
  s.ttl = 1s;  // a round every third of a second
  Election election(s, clock);
  const std::string leaseless =
      "The election key [orvo-zade] is held by [left:1] without a lease: it never expires, and "
      "no instance runs polling or provisioning until it is deleted";
  // Counts from the requests seen so far. Callers ask for two more: when the second arrives, the
  // round of the first is over and whatever it had to log is written.
  auto roundsFromNow = [&](std::size_t more) {
    return etcd.waitForRequestsTo("/v3/kv/txn", etcd.requestsTo("/v3/kv/txn").size() + more, 10s);
  };
  ASSERT_TRUE(eventually([&] { return log.count(leaseless) == 1; })) << log.messages().size();
  ASSERT_TRUE(roundsFromNow(2));
  EXPECT_EQ(log.count(leaseless), 1u);
  // Exactly one period of the warning cadence, so the unchanged trouble is named a second time.
  clock.advance(1min);
  ASSERT_TRUE(roundsFromNow(2));
  EXPECT_EQ(log.count(leaseless), 2u);
  EXPECT_FALSE(singletonStepsAllowed());

  // A holder under a lease of an hour: named at once; etcd is asked about that lease once.
  etcd.answer("POST", "/v3/kv/txn", heldBy("long:2", "99"));
  // The bracketed figure is the granted 3600 s, not the 3500 s remaining, and it is measured
  // against 3 times the TTL of 1 s.
  const std::string longLease =
      "The election key [orvo-zade] is held by [long:2] under a lease of [3600 s], more than 3 "
      "times ElectionTTL: should its holder end without revoking it, no instance runs polling "
      "or provisioning for that long";
  ASSERT_TRUE(eventually([&] { return log.count(longLease) == 1; }));
  ASSERT_TRUE(roundsFromNow(2));
  EXPECT_EQ(log.count(longLease), 1u);
  EXPECT_EQ(etcd.requestsTo("/v3/lease/timetolive").size(), 1u);

  // A holder under a lease of the usual length is no trouble.
  etcd.answer("POST", "/v3/lease/timetolive",
              Answer::json(200, R"({"ID":"98","TTL":"2","grantedTTL":"3"})"));
  // Set after the lease's answer, so that no round can see lease 98 and still be told the hour of
  // the previous one.
  etcd.answer("POST", "/v3/kv/txn", heldBy("other:3", "98"));
  // The count covers the whole test: one request for lease 99 and one for lease 98, whose granted
  // 3 s is not more than 3 times the TTL.
  ASSERT_TRUE(etcd.waitForRequestsTo("/v3/lease/timetolive", 2, 10s));
  ASSERT_TRUE(roundsFromNow(2));
  EXPECT_FALSE(log.contains("held by [other:3]"));
}

}  // namespace
}  // namespace orvo
