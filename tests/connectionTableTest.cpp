// Who makes room at a server's connection cap, and who is refused: the connection that gets least
// done, from the source that holds the most, whatever it is waiting for.
#include "support/connectionTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::http {
namespace {

using namespace std::chrono_literals;
using Phase = ConnectionPhase;
using Verdict = ConnectionTable::Verdict;

// A connection that is in the table before the newcomer arrives. Its age serves as the time since
// admission as well as the time in its phase.
struct Open {
  ConnectionTable::Id id;
  std::string source;
  Phase phase;
  std::chrono::milliseconds age;  // in that phase
  std::size_t body = 0;           // bytes of the body so far
  bool yields = false;
};

// What one newcomer meets and what must come of it. A cap or share of 0 sets no such bound, an
// empty evicted means that nobody goes, and room is compared only when somebody did.
struct Case {
  const char* what;
  std::size_t cap;
  std::size_t perSource;
  std::vector<Open> open;
  std::string newcomer;
  Verdict verdict;
  std::optional<ConnectionTable::Id> evicted;
  ConnectionTable::Room room = ConnectionTable::Room::Cap;  // why, when one was evicted
};

TEST(ConnectionTableTest, TheConnectionThatGetsLeastDoneFromTheBiggestSourceMakesRoom) {
  // An hour past the clock's epoch leaves space to subtract the ages, the longest of which is 20
  // s, without reaching a time before the epoch.
  const auto now = std::chrono::steady_clock::time_point{} + 1h;
  const std::string a = "192.0.2.1";  // the source that holds the most
  const std::string b = "192.0.2.2";
  const std::string third = "192.0.2.3";
  // Three quarters is measured on the connections open before the newcomer: with a cap of 10,
  // seven open still leave room to spare and eight do not. A body's rate is its bytes over its
  // age: 20'000 bytes in 10 s is 2 KB/s and stays, 5'000 is half a KB/s and goes. Size of source
  // comes before age: when a source with three waiting connections meets a single one waiting 9 s,
  // the victim is the 5 s wait of the bigger source.
  const Case cases[] = {
      {"below the cap nobody goes", 3, 0, {{1, a, Phase::Waiting, 5s}}, b, Verdict::Admitted, {}},
      {"with room to spare a source may hold more than its share: behind a balancer it is everyone",
       10,
       2,
       {{1, a, Phase::Answering, 1s}, {2, a, Phase::Waiting, 10ms}, {3, b, Phase::Waiting, 9s}},
       a,
       Verdict::Admitted,
       {}},
      {"up to three quarters of the cap there is room to spare",
       10,
       2,
       {{1, a, Phase::Answering, 1s},
        {2, a, Phase::Waiting, 10ms},
        {3, b, Phase::Answering, 1s},
        {4, b, Phase::Answering, 1s},
        {5, b, Phase::Answering, 1s},
        {6, b, Phase::Answering, 1s},
        {7, b, Phase::Answering, 1s}},
       a,
       Verdict::Admitted,
       {}},
      {"past three quarters a source at its share, every connection busy, is refused below the cap",
       10,
       2,
       {{1, a, Phase::Answering, 1s},
        {2, a, Phase::Receiving, 300ms, 1},
        {3, b, Phase::Answering, 1s},
        {4, b, Phase::Answering, 1s},
        {5, b, Phase::Answering, 1s},
        {6, b, Phase::Answering, 1s},
        {7, b, Phase::Answering, 1s},
        {8, b, Phase::Answering, 1s}},
       a,
       Verdict::OverShare,
       {}},
      {"past three quarters a source at its share makes room from its own idle connections, not "
       "another's",
       5,
       3,
       {{1, b, Phase::Waiting, 9s},
        {2, a, Phase::Handshaking, 2s},
        {3, a, Phase::Waiting, 1s},
        {4, a, Phase::Answering, 5s}},
       a,
       Verdict::Admitted,
       3,
       ConnectionTable::Room::Share},
      {"a source at its share with handshakes only is refused: they cost work to replace",
       2,
       2,
       {{1, a, Phase::Handshaking, 2s}, {2, a, Phase::Handshaking, 1s}},
       a,
       Verdict::OverShare,
       {}},
      {"a source below its share is let in",
       10,
       2,
       {{1, a, Phase::Answering, 1s}, {2, a, Phase::Answering, 1s}},
       b,
       Verdict::Admitted,
       {}},
      {"the biggest source's longest waiting goes, not the older caller of a smaller one",
       4,
       0,
       {{1, b, Phase::Waiting, 9s},
        {2, a, Phase::Waiting, 3s},
        {3, a, Phase::Waiting, 5s},
        {4, a, Phase::Waiting, 1s}},
       third,
       Verdict::Admitted,
       3},
      {"churned handshakes go before a caller's handshake, however young",
       4,
       0,
       {{1, b, Phase::Handshaking, 200ms},
        {2, a, Phase::Handshaking, 5ms},
        {3, a, Phase::Handshaking, 1ms},
        {4, a, Phase::Handshaking, 3ms}},
       b,
       Verdict::Admitted,
       2},
      {"a body slower than 1 KB/s after its first second goes; a faster one stays",
       2,
       0,
       {{1, a, Phase::Receiving, 10s, 20'000}, {2, a, Phase::Receiving, 10s, 5'000}},
       b,
       Verdict::Admitted,
       2},
      {"the least done goes first within a source: a wait before a slow body",
       3,
       0,
       {{1, a, Phase::Receiving, 8s, 1}, {2, a, Phase::Waiting, 1s}, {3, b, Phase::Waiting, 9s}},
       third,
       Verdict::Admitted,
       2},
      {"data callbacks being answered never go: the newcomer is refused",
       2,
       0,
       {{1, a, Phase::Answering, 20s}, {2, a, Phase::Answering, 20s}},
       b,
       Verdict::Full,
       {}},
      {"an answer that waits on something slow gives way like an idle connection",
       2,
       0,
       {{1, a, Phase::Answering, 20s}, {2, a, Phase::Answering, 1s, 0, true}},
       b,
       Verdict::Admitted,
       2},
      {"a caller's new connection is spared from a newcomer of the source that holds the most",
       3,
       0,
       {{1, a, Phase::Receiving, 300ms, 1},
        {2, a, Phase::Receiving, 300ms, 1},
        {3, b, Phase::Waiting, 50ms}},
       a,
       Verdict::Full,
       {}},
      {"nor is a caller's handshake that has taken a second already",
       3,
       0,
       {{1, a, Phase::Handshaking, 200ms},
        {2, a, Phase::Handshaking, 300ms},
        {3, b, Phase::Handshaking, 2s}},
       a,
       Verdict::Full,
       {}},
      {"a source's own connection that got nothing done makes room for its newcomer",
       3,
       0,
       {{1, a, Phase::Handshaking, 200ms},
        {2, a, Phase::Handshaking, 1500ms},
        {3, b, Phase::Handshaking, 2s}},
       a,
       Verdict::Admitted,
       2},
      {"bodies in their first second are spared between sources of one size",
       2,
       0,
       {{1, a, Phase::Receiving, 500ms, 1}, {2, b, Phase::Receiving, 500ms, 1}},
       third,
       Verdict::Full,
       {}},
      {"but not when one source holds them all: its least done goes",
       3,
       0,
       {{1, a, Phase::Receiving, 900ms, 40},
        {2, a, Phase::Receiving, 100ms, 1},
        {3, a, Phase::Receiving, 500ms, 1}},
       b,
       Verdict::Admitted,
       3},
  };
  for (const Case& c : cases) {
    // A new table for each row keeps connections and counts of one case out of the next.
    ConnectionTable table({.maxConnections = c.cap, .perSource = c.perSource});
    for (const Open& o : c.open) {
      const auto at = now - o.age;
      // Rows are built through the same admission rules they test, so their open connections must
      // fit the cap and share while being added. A refusal here would make the rest of the row
      // meaningless, hence the assertion.
      ASSERT_EQ(table.admit(o.id, o.source, at).verdict, Verdict::Admitted) << c.what;
      // Using the admission time again means the connection has spent its whole life in this
      // phase, as a handshake of 1500 ms does.
      table.setPhase(o.id, o.phase, at);
      table.addBody(o.id, o.body);
      table.setYields(o.id, o.yields);
    }
    // The id 100 is outside those used in the rows, so an evicted id can't be confused with the
    // newcomer's.
    const auto admission = table.admit(100, c.newcomer, now);
    EXPECT_EQ(admission.verdict, c.verdict) << c.what;
    EXPECT_EQ(admission.evicted, c.evicted) << c.what;
    if (admission.evicted) {
      EXPECT_EQ(admission.evictedFor, c.room) << c.what;
    }
    // Admission adds one and eviction takes one away, so making room leaves the size as it was: 4
    // + 1 - 1 = 4. A refusal leaves it unchanged too. This also shows that admit itself removes
    // the evicted connection.
    const std::size_t expected =
        c.open.size() + (c.verdict == Verdict::Admitted) - (admission.evicted.has_value() ? 1 : 0);
    EXPECT_EQ(table.size(), expected) << c.what;
  }
}

TEST(ConnectionTableTest, ACallerBehindAProxyHoldsItsShareAndTheCountsFollowThePhases) {
  const auto now = std::chrono::steady_clock::time_point{} + 1h;
  // Without a cap there are no three quarters to wait for, so the share of 2 binds from the start.
  ConnectionTable table({.maxConnections = 0, .perSource = 2});
  // A balancer carries many callers: no share of its own.
  for (ConnectionTable::Id id = 1; id <= 3; ++id) {
    // The last argument, false, exempts this source from the share: the third connection is
    // admitted although the share is 2.
    ASSERT_EQ(table.admit(id, "10.0.0.1", now, false).verdict, Verdict::Admitted);
  }
  // Each request speaks for the caller the balancer names.
  EXPECT_TRUE(table.moveTo(1, "198.51.100.7"));
  EXPECT_TRUE(table.moveTo(2, "198.51.100.7"));
  EXPECT_EQ(table.heldBy("198.51.100.7"), 2u);
  EXPECT_EQ(table.heldBy("10.0.0.1"), 1u);
  EXPECT_FALSE(table.moveTo(3, "198.51.100.7")) << "a third connection of the caller";
  // A refused move leaves the connection counted under its old source.
  EXPECT_EQ(table.heldBy("10.0.0.1"), 1u);
  // Both must be busy for the refusal below; an idle one could be evicted to make room for the
  // caller's newcomer.
  table.setPhase(1, Phase::Answering, now);
  table.setPhase(2, Phase::Answering, now);
  EXPECT_EQ(table.admit(4, "198.51.100.7", now).verdict, Verdict::OverShare)
      << "nor straight, past the balancer";

  // A stop waits for the requests between their header and their answer, not for the rest.
  table.setPhase(1, Phase::Receiving, now);
  table.setPhase(3, Phase::Handshaking, now);
  // Receiving and Answering both count as in progress, so connections 1 and 2 make two.
  EXPECT_EQ(table.inProgress(), 2u);
  // A handshake is listed by waiting() as well, though its phase is not Waiting.
  EXPECT_EQ(table.waiting(), std::vector<ConnectionTable::Id>{3});
  table.setPhase(1, Phase::Answering, now);
  // Removing an answering connection must lower both the progress count and the caller's holdings,
  // which the checks below confirm.
  table.remove(2);
  EXPECT_EQ(table.inProgress(), 1u);
  table.setPhase(1, Phase::Waiting, now);
  EXPECT_EQ(table.inProgress(), 0u);
  EXPECT_EQ(table.heldBy("198.51.100.7"), 1u);
}

// A caller behind a balancer that is not trusted, or the balancer's own connections, hold any
// number while there is room: the share bites only past three quarters of the cap.
TEST(ConnectionTableTest, WithRoomToSpareACallerHoldsMoreThanItsShare) {
  const auto now = std::chrono::steady_clock::time_point{} + 1h;
  ConnectionTable table({.maxConnections = 8, .perSource = 2});
  for (ConnectionTable::Id id = 1; id <= 5; ++id) {
    ASSERT_EQ(table.admit(id, "10.0.0.1", now, false).verdict, Verdict::Admitted);
    // Answering connections are not evicted, so the verdicts below rest on the share and the cap
    // alone.
    table.setPhase(id, Phase::Answering, now);
  }
  // moveTo follows the same rule as admit: five of eight is under three quarters, so the caller
  // may collect all five despite its share of 2.
  for (ConnectionTable::Id id = 1; id <= 5; ++id) EXPECT_TRUE(table.moveTo(id, "198.51.100.7"));
  EXPECT_EQ(table.heldBy("198.51.100.7"), 5u);
  EXPECT_FALSE(table.shortOfRoom());
  // Five are open when this one is judged, so it still gets in; it is the sixth that brings the
  // table to exactly three quarters, which already counts as short.
  ASSERT_EQ(table.admit(6, "198.51.100.7", now).verdict, Verdict::Admitted);
  table.setPhase(6, Phase::Answering, now);
  // Six of eight open: short of room, the caller holds far more than its share and grows no more.
  EXPECT_TRUE(table.shortOfRoom());
  EXPECT_EQ(table.admit(7, "198.51.100.7", now).verdict, Verdict::OverShare);
  // The id 7 can be used again because its refusal left nothing in the table. The balancer's
  // source is exempt from the share, and seven of eight is within the cap.
  ASSERT_EQ(table.admit(7, "10.0.0.1", now, false).verdict, Verdict::Admitted);
  // Being admitted through the balancer does not get round the share, since the move to the caller
  // is checked again. The connection stays with the balancer after the refusal, so it can still be
  // moved to somebody else.
  EXPECT_FALSE(table.moveTo(7, "198.51.100.7"));
  EXPECT_TRUE(table.moveTo(7, "203.0.113.9")) << "another caller is below its share";
}

}  // namespace
}  // namespace orvo::http
