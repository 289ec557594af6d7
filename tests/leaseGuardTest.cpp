#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/stopping.h"
#include "service/election.h"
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
  EXPECT_EQ(LeaseGuard(15s).renewalInterval(), 5s);
  EXPECT_EQ(LeaseGuard(15s).unrenewedLimit(), 7500ms);
}

// An election against a stand-in for etcd's gateway, its time on a fake clock: the renewals and
// the guard's judgement of their age come from the clock alone.
class ElectionClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    etcd.answer("POST", "/v3/lease/grant", Answer::json(200, R"({"ID":"7587","TTL":"3"})"));
    etcd.handle("POST", "/v3/lease/keepalive", [this](const RecordedRequest&) {
      if (!renewing) return Answer::json(503, R"({"error":"etcdserver: no leader"})");
      return Answer::json(200, R"({"result":{"ID":"7587","TTL":"3"}})");
    });
    etcd.answer("POST", "/v3/kv/txn", Answer::json(200, R"({"succeeded":true})"));
    etcd.answer("POST", "/v3/lease/revoke", Answer::json(200, "{}"));
  }
  void TearDown() override { resetStopping(); }

  ElectionSettings settings() const {
    ElectionSettings s;
    s.endpoints = {etcd.url()};
    s.name = "orvo-zade";
    s.ttl = 3s;
    s.value = "here:1";
    return s;
  }
  // Renewals fail from now on, and every one that succeeded is behind us.
  void stopRenewals() {
    renewing = false;
    const std::size_t seen = etcd.requestsTo("/v3/lease/keepalive").size();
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
  EXPECT_FALSE(eventually([] { return !singletonStepsAllowed(); }, 400ms));
  clock.advance(200ms);
  EXPECT_TRUE(eventually([] { return !singletonStepsAllowed(); }));
  EXPECT_TRUE(log.contains("the lease was not renewed for 1500 ms"));

  renewing = true;
  EXPECT_TRUE(eventually([] { return singletonStepsAllowed(); }));
  EXPECT_EQ(log.count("Elected to run polling and provisioning as [here:1] under [orvo-zade]"), 2u);
}

}  // namespace
}  // namespace orvo
