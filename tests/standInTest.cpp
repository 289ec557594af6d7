/*
 * Exercises the scripted HTTP peer over real connections: a test scripts answers by method and
 * path, sends requests through the project's own HTTP client, then compares both the replies and
 * the requests the peer recorded. The peer serves from its own I/O thread, so tests that need a
 * request to have arrived wait for it with waitForRequests, and calls that hang run in a
 * std::async task. That order, request seen first and release afterwards, is what makes the hang
 * tests deterministic.
 */
#include "support/standIn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>

#include "support/http.h"

namespace orvo {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// Upper bound for waits that are expected to succeed; they return as soon as the request is there,
// so a passing run does not take this long.
constexpr std::chrono::seconds kWait{10};

// Sends one request and blocks until it is answered or fails. The X-Probe header goes with each
// request so that a test can look for it in what the peer recorded.
http::Result call(const StandIn& peer, std::string method, std::string target,
                  std::string body = {}, std::optional<http::Limits> limits = std::nullopt) {
  http::Request request;
  request.method = std::move(method);
  request.url = peer.url() + target;
  request.body = std::move(body);
  request.headers = {{"X-Probe", "1"}};
  request.limits = limits;
  return http::send(http::Client::PerRequest, request);
}

// Folds a result into one string, so a failed exchange shows its error in the comparison instead
// of being read for a response it does not have.
std::string statusAndBody(const http::Result& result) {
  return result.ok() ? result.response().status + " " + result.response().body
                     : "failed: " + result.error();
}

TEST(StandIn, recordsEveryPartOfTheRequest) {
  StandIn peer;
  ASSERT_TRUE(call(peer, "POST", "/a/b%2Fc?x=1&y=2", "payload").ok());
  const std::vector<RecordedRequest> seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/a/b%2Fc?x=1&y=2");
  // The path ends before the question mark and stays percent-encoded: %2F is not turned into a
  // slash.
  EXPECT_EQ(seen[0].path, "/a/b%2Fc");
  EXPECT_EQ(seen[0].query, "x=1&y=2");
  EXPECT_EQ(seen[0].version, "HTTP/1.1");
  EXPECT_EQ(seen[0].body, "payload");
  // Sent as X-Probe and looked up as x-probe, so the lookup has to ignore case.
  EXPECT_THAT(seen[0].header("x-probe"), Optional(std::string("1")));
  EXPECT_EQ(seen[0].connection, 1u);
}

TEST(StandIn, routesByMethodAndPathThenPathThenDefault) {
  StandIn peer;
  peer.answer("GET", "/r", Answer::of(200, "get"));
  peer.answer(StandIn::kAnyMethod, "/r", Answer::of(201, "any"));
  peer.answer("DELETE", "/only-delete", Answer::of(204));

  EXPECT_EQ(statusAndBody(call(peer, "GET", "/r?ignored=1")), "200 OK get");
  EXPECT_EQ(statusAndBody(call(peer, "POST", "/r")), "201 Created any");
  // The space at the end comes from statusAndBody, which joins status and body even when the body
  // is empty.
  EXPECT_EQ(statusAndBody(call(peer, "DELETE", "/only-delete")), "204 No Content ");
  // The path is scripted, but for DELETE alone, so a GET falls through to the default answer.
  EXPECT_EQ(statusAndBody(call(peer, "GET", "/only-delete")), "404 Not Found 404 page not found\n");
  // Routes match the whole path, not a prefix: /r does not serve /r/deeper.
  EXPECT_EQ(statusAndBody(call(peer, "GET", "/r/deeper")), "404 Not Found 404 page not found\n");

  peer.answerOthers(Answer::json(503, "{}"));
  const http::Result other = call(peer, "GET", "/elsewhere");
  EXPECT_EQ(statusAndBody(other), "503 Service Unavailable {}");
  EXPECT_THAT(http::findHeader(other.response().headers, "Content-Type"),
              Optional(std::string("application/json")));

  // Scripting a route again replaces its answer.
  peer.answer("GET", "/r", Answer::of(202, "again"));
  EXPECT_EQ(statusAndBody(call(peer, "GET", "/r")), "202 Accepted again");
}

TEST(StandIn, answersInTurnThenRepeatsTheLast) {
  StandIn peer;
  peer.answerInTurn("GET", "/t",
                    {Answer::of(500, "1"), Answer::of(502, "2"), Answer::of(200, "3")});
  std::vector<std::string> answers;
  // One call more than there are answers, so the fourth shows that the last one is repeated.
  for (int i = 0; i < 4; ++i) answers.push_back(statusAndBody(call(peer, "GET", "/t")));
  EXPECT_THAT(answers, ElementsAre("500 Internal Server Error 1", "502 Bad Gateway 2", "200 OK 3",
                                   "200 OK 3"));
}

TEST(StandIn, responderSeesTheRequestAndItsFailureAnswers500) {
  StandIn peer;
  peer.handle("POST", "/echo",
              [](const RecordedRequest& r) { return Answer::of(200, r.query + ":" + r.body); });
  // The text of the thrown exception becomes the body of the 500 answer.
  peer.handle("GET", "/broken",
              [](const RecordedRequest&) -> Answer { throw std::runtime_error("boom"); });
  std::vector<std::string> observed;
  peer.observe([&](const RecordedRequest& r) { observed.push_back(r.method + " " + r.path); });

  EXPECT_EQ(statusAndBody(call(peer, "POST", "/echo?n=5", "b")), "200 OK n=5:b");
  EXPECT_EQ(statusAndBody(call(peer, "GET", "/broken")), "500 Internal Server Error boom");
  // The observer sees the request to /broken as well, although its responder throws.
  EXPECT_THAT(observed, ElementsAre("POST /echo", "GET /broken"));
}

TEST(StandIn, hungExchangeEndsOnRelease) {
  const http::Limits limits{std::chrono::seconds(5), std::chrono::seconds(60)};
  StandIn peer;
  peer.answer("GET", "/hang", Answer::hang());
  auto pending =
      std::async(std::launch::async, [&] { return call(peer, "GET", "/hang", {}, limits); });
  // Without this wait the release could come before the request has reached the peer, and there
  // would be no held exchange to end.
  ASSERT_TRUE(peer.waitForRequests(1, kWait));
  // Still unfinished after 100 ms, which shows that the exchange is held and not just slow to
  // start.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  peer.release();

  // Release sends no answer, so the client reports a failed exchange.
  EXPECT_FALSE(pending.get().ok());
  // Other exchanges were never held up.
  EXPECT_EQ(call(peer, "GET", "/other", {}, limits).response().code, 404);
}

TEST(StandIn, delayedAnswerStillArrives) {
  StandIn peer;
  Answer slow = Answer::of(200, "late");
  slow.delay = std::chrono::milliseconds(200);
  peer.answer("GET", "/slow", slow);
  EXPECT_EQ(statusAndBody(call(peer, "GET", "/slow")), "200 OK late");
}

// The hook tells when an exchange is over: once the answer is out, or once a hung one is
// released; either way once and on the I/O thread, so a responder can count what it holds.
TEST(StandIn, endHookRunsOnceWhenTheExchangeIsOver) {
  const http::Limits limits{std::chrono::seconds(5), std::chrono::seconds(60)};
  StandIn peer;
  // The counters are shared pointers copied into the responders and hooks: these locals are
  // destroyed before the peer, whose thread may still hold the lambdas.
  auto held = std::make_shared<int>(0);
  auto ended = std::make_shared<int>(0);
  peer.handle("GET", "/slow", [held, ended](const RecordedRequest&) {
    ++*held;
    // The body carries the count at the time of the request. Both slow calls below expect 1: the
    // first raises it to 1 and its hook brings it back to 0 before the second raises it again.
    Answer slow = Answer::of(200, std::to_string(*held));
    slow.delay = std::chrono::milliseconds(100);
    slow.onEnd = [held, ended] {
      --*held;
      ++*ended;
    };
    return slow;
  });
  peer.handle("GET", "/hang", [ended](const RecordedRequest&) {
    Answer hang = Answer::hang();
    hang.onEnd = [ended] { ++*ended; };
    return hang;
  });
  // The hang first: on a connection that served before, the client would send it again.
  auto pending =
      std::async(std::launch::async, [&] { return call(peer, "GET", "/hang", {}, limits); });
  ASSERT_TRUE(peer.waitForRequests(1, kWait));
  peer.release();
  EXPECT_FALSE(pending.get().ok());
  EXPECT_EQ(statusAndBody(call(peer, "GET", "/slow", {}, limits)), "200 OK 1");
  EXPECT_EQ(statusAndBody(call(peer, "GET", "/slow", {}, limits)), "200 OK 1");
  peer.stop();  // waits for the I/O thread: the counts are settled
  EXPECT_EQ(*held, 0);
  // One hung exchange and two slow ones, each ended once.
  EXPECT_EQ(*ended, 3);
}

TEST(StandIn, keepsConnectionsOpenUnlessToldToClose) {
  StandIn peer;
  Answer closing = Answer::of(200);
  closing.closeAfter = true;
  peer.answer("GET", "/close-after", closing);
  ASSERT_TRUE(call(peer, "GET", "/a").ok());
  ASSERT_TRUE(call(peer, "GET", "/b").ok());
  ASSERT_TRUE(call(peer, "GET", "/close-after").ok());
  ASSERT_TRUE(call(peer, "GET", "/c").ok());
  std::vector<std::uint64_t> connections;
  for (const RecordedRequest& r : peer.requests()) connections.push_back(r.connection);
  // The closing answer itself still travels on connection 1; the request after it has to open
  // connection 2.
  EXPECT_THAT(connections, ElementsAre(1u, 1u, 1u, 2u));
}

TEST(StandIn, refusesAfterStopAndServesTheSameScriptAfterRestart) {
  StandIn peer;
  peer.answer("GET", "/x", Answer::of(200, "back"));
  ASSERT_TRUE(call(peer, "GET", "/x").ok());
  const std::uint16_t port = peer.port();

  peer.stop();
  // Refused while stopped, so this call is not recorded, and the count at the end is 2 rather than
  // 3.
  EXPECT_FALSE(call(peer, "GET", "/x").ok());

  peer.restart();
  // The port must stay the same, since clients keep using the URL they were given.
  EXPECT_EQ(peer.port(), port);
  EXPECT_EQ(statusAndBody(call(peer, "GET", "/x")), "200 OK back");
  EXPECT_EQ(peer.requests().size(), 2u);
}

TEST(StandIn, waitingGivesUpAtTheTimeout) {
  StandIn peer;
  // A wait meant to fail lasts its full timeout, so it gets a short one instead of kWait.
  EXPECT_FALSE(peer.waitForRequests(1, std::chrono::milliseconds(20)));
  ASSERT_TRUE(call(peer, "GET", "/a").ok());
  EXPECT_TRUE(peer.waitForRequests(1, kWait));
  EXPECT_TRUE(peer.waitForRequestsTo("/a", 1, kWait));
  EXPECT_FALSE(peer.waitForRequestsTo("/b", 1, std::chrono::milliseconds(20)));
  EXPECT_EQ(peer.requestsTo("/a").size(), 1u);
}

}  // namespace
}  // namespace orvo
