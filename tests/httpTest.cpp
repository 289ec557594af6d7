#include "support/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "core/systemClock.h"
#include "support/base64.h"
#include "support/httpEngine.h"
#include "support/standIn.h"

namespace orvo {
namespace {

using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Optional;
using ::testing::UnorderedElementsAreArray;

// The proxy variables of the test process, cleared for the test and restored afterwards, so
// that neither the machine's settings nor one test's leak into another.
class ProxyEnvironment {
 public:
  ProxyEnvironment() {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      unsetenv(name);
    }
  }
  ~ProxyEnvironment() {
    for (const char* name : kNames) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy",  "https_proxy", "no_proxy", "all_proxy",
                                           "HTTPS_PROXY", "NO_PROXY",    "ALL_PROXY"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override { http::useEnvironmentProxy(); }
  void TearDown() override { http::useEnvironmentProxy(); }

  // A request with the limits the test sets (limits_).
  http::Request request(std::string method, std::string url, std::string body = {},
                        http::Headers headers = {}) const {
    http::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.limits = limits_;
    return r;
  }

  static std::vector<std::string> names(const http::Headers& headers) {
    std::vector<std::string> result;
    for (const http::Header& header : headers) result.push_back(header.name);
    return result;
  }

  ProxyEnvironment environment_;
  StandIn peer_;
  http::Limits limits_{std::chrono::seconds(5), std::chrono::seconds(10)};
};

struct HeaderCase {
  std::string method;
  std::string body;
  http::Headers headers;
  std::vector<std::string> sent;  // every header name the peer must see, and no other
};

TEST_F(HttpClient, sendsOnlyTheCallersHeadersInCanonicalForm) {
  const std::vector<HeaderCase> cases = {
      {"GET", "", {}, {"Host", "User-Agent"}},
      {"GET",
       "",
       {{"accept", "application/json"}, {"cache-control", "no-cache"}},
       {"Host", "User-Agent", "Accept", "Cache-Control"}},
      // Frame upload: a body, no content type, and none must be made up.
      {"POST",
       R"({"a":1})",
       {{"accept", "application/json"}, {"cache-control", "no-cache"}},
       {"Host", "User-Agent", "Accept", "Cache-Control", "Content-Length"}},
      {"POST",
       "{}",
       {{"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}},
       {"Host", "User-Agent", "Content-Type", "Cache-Control", "Content-Length"}},
      {"POST", "", {}, {"Host", "User-Agent", "Content-Length"}},
      {"PUT", "x", {{"x-api-KEY", "k"}}, {"Host", "User-Agent", "X-Api-Key", "Content-Length"}},
      {"DELETE", "", {{"X-EMPTY", ""}}, {"Host", "User-Agent", "X-Empty"}},
      // The length is always the body's, whatever the caller claims.
      {"POST", "abc", {{"content-length", "99"}}, {"Host", "User-Agent", "Content-Length"}},
      {"GET", "", {{"user-agent", "probe/1"}}, {"Host", "User-Agent"}},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.headers.size()) + " headers, body " +
                 c.body);
    peer_.clearRequests();
    const http::Result result = http::send(
        http::Client::PerRequest, request(c.method, peer_.url() + "/h", c.body, c.headers));
    ASSERT_TRUE(result.ok()) << result.error();
    const std::vector<RecordedRequest> seen = peer_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_THAT(names(seen[0].headers), UnorderedElementsAreArray(c.sent));
    for (const http::Header& header : c.headers) {
      if (http::canonicalHeaderName(header.name) == "Content-Length") continue;
      EXPECT_THAT(seen[0].header(header.name), Optional(header.value)) << header.name;
    }
    if (seen[0].header("Content-Length")) {
      EXPECT_EQ(*seen[0].header("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST_F(HttpClient, largeBodyTravelsWholeWithoutExpectContinue) {
  std::string body(3 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>(i % 256);
  peer_.handle("POST", "/echo", [](const RecordedRequest& r) { return Answer::of(200, r.body); });

  const http::Result result =
      http::send(http::Client::Shared, request("POST", peer_.url() + "/echo", body));

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.response().body, body);
  const std::vector<RecordedRequest> seen = peer_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  EXPECT_EQ(seen[0].body, body);
}

TEST_F(HttpClient, basicAuthenticationReplacesAnyAuthorizationHeader) {
  struct Case {
    std::string user;
    std::string password;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"user", "pass", "Basic dXNlcjpwYXNz"},
      {"user", "", "Basic dXNlcjo="},  // the colon goes out even without a password
      {"", "", "Basic Og=="},
      {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},  // RFC 7617
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + ":" + c.password);
    peer_.clearRequests();
    http::Request r =
        request("GET", peer_.url() + "/auth", "", {{"authorization", "Bearer stale"}});
    r.basicAuth = http::BasicAuth{c.user, c.password};
    ASSERT_TRUE(http::send(http::Client::Shared, r).ok());
    const std::vector<RecordedRequest> seen = peer_.requests();
    ASSERT_EQ(seen.size(), 1u);
    std::vector<std::string> values;
    for (const http::Header& header : seen[0].headers) {
      if (header.name == "Authorization") values.push_back(header.value);
    }
    EXPECT_THAT(values, ElementsAre(c.expected));
  }
}

TEST_F(HttpClient, statusTextIsCodeAndReasonWithTheStandardPhraseWhenNoneIsSent) {
  struct Case {
    std::string name;
    Answer answer;
    std::string status;
    int code;
    std::string protocol;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"plain 200", Answer::of(200, "fine"), "200 OK", 200, "HTTP/1.1", "fine"},
      {"201", Answer::of(201), "201 Created", 201, "HTTP/1.1", ""},
      {"204", Answer::of(204), "204 No Content", 204, "HTTP/1.1", ""},
      {"404", Answer::of(404, "gone"), "404 Not Found", 404, "HTTP/1.1", "gone"},
      {"500", Answer::of(500), "500 Internal Server Error", 500, "HTTP/1.1", ""},
      {"custom reason",
       [] {
         Answer a = Answer::of(200);
         a.reason = "Fine By Me";
         return a;
       }(),
       "200 Fine By Me", 200, "HTTP/1.1", ""},
      {"no reason on the status line", Answer::raw("HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok"),
       "200 OK", 200, "HTTP/1.1", "ok"},
      {"blank reason", Answer::raw("HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n"), "404 Not Found",
       404, "HTTP/1.1", ""},
      {"unknown code without reason", Answer::raw("HTTP/1.1 299\r\nContent-Length: 0\r\n\r\n"),
       "299", 299, "HTTP/1.1", ""},
      {"HTTP/1.0, body until close", Answer::raw("HTTP/1.0 503 Slow Down\r\n\r\nbusy"),
       "503 Slow Down", 503, "HTTP/1.0", "busy"},
      {"interim answer first",
       Answer::raw(
           "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nz"),
       "201 Created", 201, "HTTP/1.1", "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.answer("GET", "/status", c.answer);
    const http::Result result =
        http::send(http::Client::Shared, request("GET", peer_.url() + "/status"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.response().status, c.status);
    EXPECT_EQ(result.response().code, c.code);
    EXPECT_EQ(result.response().protocol, c.protocol);
    EXPECT_EQ(result.response().body, c.body);
  }
}

TEST_F(HttpClient, responseHeadersComeInOrderAndBodyByteForByte) {
  const std::string body("a\0b\xff\r\n", 6);
  peer_.answer("GET", "/r", Answer::of(200, body, {{"X-One", "1"}, {"x-two", " spaced "}}));
  peer_.answer(
      "GET", "/folded",
      Answer::raw(
          "HTTP/1.1 200 OK\r\nX-Fold: a\r\n  b\r\nX-After: c\r\nContent-Length: 0\r\n\r\n"));
  peer_.answer(
      "GET", "/interim",
      Answer::raw("HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\nHTTP/1.1 200 OK\r\nX-Late: 2\r\n"
                  "Content-Length: 0\r\n\r\n"));

  const http::Result plain = http::send(http::Client::Shared, request("GET", peer_.url() + "/r"));
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain.response().body, body);
  std::vector<std::string> custom;
  for (const http::Header& h : plain.response().headers) {
    if (h.name.starts_with("X-") || h.name.starts_with("x-"))
      custom.push_back(h.name + "=" + h.value);
  }
  EXPECT_THAT(custom, ElementsAre("X-One=1", "x-two=spaced"));
  EXPECT_THAT(http::findHeader(plain.response().headers, "X-TWO"), Optional(Eq("spaced")));

  const http::Result folded =
      http::send(http::Client::Shared, request("GET", peer_.url() + "/folded"));
  ASSERT_TRUE(folded.ok()) << folded.error();
  EXPECT_THAT(http::findHeader(folded.response().headers, "X-Fold"), Optional(Eq("a b")));
  EXPECT_THAT(http::findHeader(folded.response().headers, "X-After"), Optional(Eq("c")));

  // Only the final answer's headers count.
  const http::Result interim =
      http::send(http::Client::Shared, request("GET", peer_.url() + "/interim"));
  ASSERT_TRUE(interim.ok()) << interim.error();
  EXPECT_EQ(http::findHeader(interim.response().headers, "X-Early"), std::nullopt);
  EXPECT_THAT(http::findHeader(interim.response().headers, "X-Late"), Optional(Eq("2")));
}

TEST_F(HttpClient, eachKindReusesItsConnection) {
  for (http::Client client : {http::Client::Shared, http::Client::PerRequest}) {
    StandIn peer;
    for (const char* method : {"GET", "POST", "GET", "DELETE"}) {
      const http::Result result = http::send(client, request(method, peer.url() + "/again", "b"));
      ASSERT_TRUE(result.ok()) << result.error();
    }
    EXPECT_EQ(peer.connections(), 1u);
    for (const RecordedRequest& r : peer.requests()) EXPECT_EQ(r.connection, 1u);
  }
}

// Each kind keeps its exchanges (handle, header lines) for the next request: nothing of one
// request may reach the next, whether the blocking client or the engine runs them.
TEST_F(HttpClient, aRequestCarriesNothingOfTheOneBefore) {
  http::Engine engine(systemClock());
  const std::vector<std::pair<std::string, std::function<http::Result(http::Request)>>> runners = {
      {"blocking", [](http::Request r) { return http::send(http::Client::PerRequest, r); }},
      {"engine",
       [&engine](http::Request r) {
         return http::sendThrough(engine, http::Client::PerRequest, r);
       }},
  };
  Answer slow = Answer::of(200, "slow");
  slow.delay = std::chrono::milliseconds(600);
  peer_.answer("GET", "/slow", slow);
  peer_.answerOthers(Answer::of(200, "body"));
  for (const auto& [name, run] : runners) {
    SCOPED_TRACE(name);
    peer_.clearRequests();
    // A POST with a body, headers of its own, a login and a short overall limit.
    http::Request post = request("POST", peer_.url() + "/post", "the body",
                                 {{"X-Only-Once", "1"}, {"Content-Type", "text/plain"}});
    post.basicAuth = http::BasicAuth{"user", "secret"};
    post.limits->total = std::chrono::milliseconds(300);
    ASSERT_TRUE(run(post).ok());
    // A bare GET after it, slower than the POST's limit.
    http::Request get;
    get.url = peer_.url() + "/slow";
    const http::Result slowAnswer = run(get);
    ASSERT_TRUE(slowAnswer.ok()) << slowAnswer.error();
    EXPECT_EQ(slowAnswer.response().body, "slow");
    // A HEAD, then a GET that wants its body; a DELETE, then a POST that is a POST.
    ASSERT_TRUE(run(request("HEAD", peer_.url() + "/head")).ok());
    const http::Result afterHead = run(request("GET", peer_.url() + "/after-head"));
    ASSERT_TRUE(afterHead.ok()) << afterHead.error();
    EXPECT_EQ(afterHead.response().body, "body");
    ASSERT_TRUE(run(request("DELETE", peer_.url() + "/delete")).ok());
    ASSERT_TRUE(run(request("POST", peer_.url() + "/post-again", "x")).ok());

    const std::vector<RecordedRequest> seen = peer_.requests();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].body, "the body");
    EXPECT_THAT(seen[0].header("X-Only-Once"), Optional(Eq("1")));
    EXPECT_THAT(seen[0].header("Authorization"), Optional(Eq("Basic dXNlcjpzZWNyZXQ=")));
    for (std::size_t i = 1; i < 4; ++i) {
      SCOPED_TRACE(seen[i].path);
      EXPECT_EQ(seen[i].method, i == 2 ? "HEAD" : "GET");
      EXPECT_EQ(seen[i].body, "");
      EXPECT_THAT(names(seen[i].headers), UnorderedElementsAreArray({"Host", "User-Agent"}));
    }
    EXPECT_EQ(seen[4].method, "DELETE");
    EXPECT_THAT(names(seen[4].headers), UnorderedElementsAreArray({"Host", "User-Agent"}));
    EXPECT_EQ(seen[5].method, "POST");
    EXPECT_EQ(seen[5].body, "x");
    EXPECT_THAT(names(seen[5].headers),
                UnorderedElementsAreArray({"Host", "User-Agent", "Content-Length"}));
  }
}

TEST_F(HttpClient, concurrentRequestsEachGetTheirOwnAnswer) {
  peer_.answerOthers(Answer::of(200));
  for (int i = 0; i < 8; ++i) {
    peer_.handle("POST", "/echo/" + std::to_string(i),
                 [](const RecordedRequest& r) { return Answer::of(200, r.path + "|" + r.body); });
  }
  std::vector<std::string> failures(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 10; ++round) {
        const std::string path = "/echo/" + std::to_string(i);
        const std::string body = std::to_string(round);
        const http::Client client =
            round % 2 == 0 ? http::Client::Shared : http::Client::PerRequest;
        const http::Result result = http::send(client, request("POST", peer_.url() + path, body));
        if (!result.ok() || result.response().body != path + "|" + body) {
          failures[i] = result.ok() ? "got " + result.response().body : result.error();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_THAT(failures, ::testing::Each(IsEmpty()));
  EXPECT_EQ(peer_.requests().size(), 80u);
}

TEST_F(HttpClient, refusedConnectionIsATransportFailureThatHidesThePassword) {
  peer_.stop();
  const http::Result result = http::send(
      http::Client::Shared,
      request("GET", "http://user:secret@127.0.0.1:" + std::to_string(peer_.port()) + "/x"));
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), HasSubstr("user:xxxxx@127.0.0.1"));
  EXPECT_THAT(result.error(), Not(HasSubstr("secret")));
  EXPECT_EQ(result.response().code, 0);
}

TEST_F(HttpClient, requestThatCannotBeBuiltIsATransportFailure) {
  const std::string base = peer_.url();
  const std::vector<http::Request> cases = {
      request("GET", ""),
      request("GET", "not a url"),
      request("GET", "http://"),
      request("GET", "http://[::1"),
      request("GET", "http://127.0.0.1:99999/"),
      request("GET", "ftp://127.0.0.1/x"),
      request("GET", "file:///etc/passwd"),
      request("GET", "http://exa mple.com/"),
      request("GET", "%zz"),
      request("GET", base + "/a\r\nX-Injected: 1"),
      request("GET", base + std::string("/a\0b", 4)),
      request("GE T", base + "/a"),
      request("", base + "/a"),
      request("GET", base + "/a", "", {{"Bad Name", "v"}}),
      request("GET", base + "/a", "", {{"", "v"}}),
      request("GET", base + "/a", "", {{"X-Split", "v\r\nX-Injected: 1"}}),
      request("GET", base + "/a", "", {{"X-Nul", std::string("v\0w", 3)}}),
  };
  for (const http::Request& r : cases) {
    SCOPED_TRACE("method [" + r.method + "] url [" + r.url + "]");
    for (http::Client client : {http::Client::Shared, http::Client::PerRequest}) {
      const http::Result result = http::send(client, r);
      EXPECT_FALSE(result.ok());
      EXPECT_THAT(result.error(), Not(IsEmpty()));
    }
  }
  EXPECT_THAT(peer_.requests(), IsEmpty());
}

TEST_F(HttpClient, peerThatStopsAnsweringIsATransportFailure) {
  limits_ = {std::chrono::seconds(5), std::chrono::seconds(1)};
  peer_.answer("GET", "/hang", Answer::hang());
  peer_.answer("GET", "/close", Answer::close());
  Answer partial = Answer::raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  peer_.answer("GET", "/partial", partial);
  Answer headersOnly = Answer::raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n");
  peer_.answer("GET", "/headers", headersOnly);
  peer_.answer("GET", "/stalls", Answer::stall("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"));
  // An interim answer, then nothing: no answer at all.
  peer_.answer("GET", "/early", Answer::raw("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"));

  for (const char* path : {"/hang", "/close", "/early"}) {
    SCOPED_TRACE(path);
    auto pending = std::async(std::launch::async, [&] {
      return http::send(http::Client::Shared, request("GET", peer_.url() + path));
    });
    // Generous: only a missing stall limit makes it wait this long.
    if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      peer_.release();
      ADD_FAILURE() << "the request outlived the stall limit";
    }
    const http::Result result = pending.get();
    EXPECT_FALSE(result.ok());
    EXPECT_THAT(result.error(), Not(IsEmpty()));
  }
  // A status line is an answer, whatever then happens to the rest: the body's error travels
  // with what arrived of it.
  for (const char* path : {"/partial", "/headers", "/stalls"}) {
    SCOPED_TRACE(path);
    const http::Result result =
        http::send(http::Client::Shared, request("GET", peer_.url() + path));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.response().status, "200 OK");
    EXPECT_THAT(result.response().bodyError, Not(IsEmpty()));
  }
  // A stall counts from the last byte that moved.
  const http::Result stalled =
      http::send(http::Client::Shared, request("GET", peer_.url() + "/stalls"));
  EXPECT_EQ(stalled.response().body, "abc");
  EXPECT_THAT(stalled.response().bodyError, HasSubstr("no byte moved either way for 1 s"));
  const http::Result partialAnswer =
      http::send(http::Client::Shared, request("GET", peer_.url() + "/partial"));
  EXPECT_EQ(partialAnswer.response().body, "abc");
  const http::Result whole = http::send(http::Client::Shared, request("GET", peer_.url() + "/x"));
  EXPECT_THAT(whole.response().bodyError, IsEmpty());
  peer_.release();

  // The client still works afterwards.
  const http::Result after =
      http::send(http::Client::Shared, request("GET", peer_.url() + "/fine"));
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after.response().code, 404);
}

TEST_F(HttpClient, limitsEndDrippingFloodingAndGivenUpRequests) {
  limits_ = {.connect = std::chrono::seconds(5),
             .stall = std::chrono::seconds(5),
             .total = std::chrono::milliseconds(1500),
             .maxBody = 1024};
  peer_.answer("GET", "/drip-status",
               Answer::drip("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde",
                            std::chrono::milliseconds(100)));
  peer_.answer("POST", "/drip-body",
               Answer::drip("HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n" + std::string(60, 'a'),
                            std::chrono::milliseconds(30)));
  peer_.answer("GET", "/flood", Answer::of(200, std::string(1025, 'x')));
  peer_.answer("GET", "/fits", Answer::of(200, std::string(1024, 'x')));

  // Past the overall limit before the status line, though bytes keep moving: no answer.
  const http::Result dripped =
      http::send(http::Client::Shared, request("GET", peer_.url() + "/drip-status"));
  EXPECT_FALSE(dripped.ok());
  EXPECT_THAT(dripped.error(), HasSubstr("Timeout was reached"));
  // Past it after the status line: answered, the body broke off.
  const http::Result late =
      http::send(http::Client::PerRequest, request("POST", peer_.url() + "/drip-body", "{}"));
  ASSERT_TRUE(late.ok()) << late.error();
  EXPECT_EQ(late.response().status, "200 OK");
  EXPECT_THAT(late.response().bodyError, HasSubstr("Timeout was reached"));

  const http::Result flooded =
      http::send(http::Client::Shared, request("GET", peer_.url() + "/flood"));
  ASSERT_TRUE(flooded.ok()) << flooded.error();
  EXPECT_EQ(flooded.response().code, 200);
  EXPECT_LE(flooded.response().body.size(), 1024u);
  EXPECT_THAT(flooded.response().bodyError,
              HasSubstr("the response body exceeds the limit of 1024 bytes"));
  const http::Result fits = http::send(http::Client::Shared, request("GET", peer_.url() + "/fits"));
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(fits.response().body.size(), 1024u);

  // A step that is no longer this thread's gives up its request, at once.
  static std::atomic<bool> withdrawn{false};
  peer_.answer("GET", "/hang", Answer::hang());
  auto withdrawnRequest = std::async(std::launch::async, [&] {
    http::giveUpThisThreadsRequestsWhen([] { return withdrawn.load(); });
    const http::Result r =
        http::send(http::Client::PerRequest, request("GET", peer_.url() + "/hang"));
    http::giveUpThisThreadsRequestsWhen(nullptr);
    return r;
  });
  ASSERT_TRUE(peer_.waitForRequestsTo("/hang", 1, std::chrono::seconds(5)));
  withdrawn = true;
  ASSERT_EQ(withdrawnRequest.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_THAT(withdrawnRequest.get().error(), HasSubstr("given up"));
  withdrawn = false;
  peer_.release();
  peer_.clearRequests();

  // A stop gives up what still runs, at once.
  limits_ = {};
  peer_.answer("GET", "/hang", Answer::hang());
  auto pending = std::async(std::launch::async, [&] {
    return http::send(http::Client::PerRequest, request("GET", peer_.url() + "/hang"));
  });
  ASSERT_TRUE(peer_.waitForRequestsTo("/hang", 1, std::chrono::seconds(5)));
  http::giveUpRequestsFrom(std::chrono::steady_clock::now());
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const http::Result givenUp = pending.get();
  http::giveUpRequestsFrom({});
  peer_.release();
  EXPECT_FALSE(givenUp.ok());
  EXPECT_THAT(givenUp.error(), HasSubstr("given up: the service is stopping"));
}

TEST_F(HttpClient, onlyAGetThatAsksFollowsARedirect) {
  StandIn other;
  other.answerOthers(Answer::of(200, "here"));
  struct Case {
    std::string method;
    int status;
    bool follow;
    bool followed;
  };
  const Case cases[] = {
      {"GET", 302, true, true},   {"GET", 307, true, true},     {"HEAD", 301, true, true},
      {"GET", 302, false, false}, {"POST", 301, true, false},   {"POST", 302, true, false},
      {"POST", 303, true, false}, {"POST", 307, true, false},   {"POST", 308, true, false},
      {"PUT", 307, true, false},  {"DELETE", 302, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    other.clearRequests();
    peer_.answer(StandIn::kAnyMethod, "/moved",
                 Answer::of(c.status, "", {{"Location", other.url() + "/landed"}}));
    http::Request r =
        request(c.method, peer_.url() + "/moved", c.method == "POST" ? "{\"a\":1}" : "");
    r.followRedirects = c.follow;
    const http::Result result = http::send(http::Client::PerRequest, r);
    ASSERT_TRUE(result.ok()) << result.error();
    if (c.followed) {
      EXPECT_EQ(result.response().code, 200);
      ASSERT_EQ(other.requests().size(), 1u);
      EXPECT_EQ(other.requests()[0].method, c.method);
    } else {
      // The redirect is the answer, and nothing went anywhere else.
      EXPECT_EQ(result.response().code, c.status);
      EXPECT_EQ(http::findHeader(result.response().headers, "Location"), other.url() + "/landed");
      EXPECT_THAT(other.requests(), IsEmpty());
    }
  }
}

TEST(RetryAfter, SecondsOrAnHttpDate) {
  using std::chrono::seconds;
  const auto now = std::chrono::sys_days{std::chrono::year{1994} / 11 / 6} + std::chrono::hours(8) +
                   std::chrono::minutes(49);
  struct Case {
    std::string value;
    std::optional<seconds> wait;
  };
  const Case cases[] = {
      {"120", seconds(120)},
      {" 0 ", seconds(0)},
      {"99999999999999999999", seconds(1'000'000'000)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", seconds(37)},
      {"Sun, 06 Nov 1994 08:48:00 GMT", seconds(0)},  // already past
      {"Mon, 07 Nov 1994 08:49:00 GMT", seconds(86400)},
      // Far in the future, past what the clock's nanoseconds hold: the longest wait, not none.
      {"Fri, 31 Dec 9999 23:59:59 GMT", seconds(1'000'000'000)},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::parseRetryAfter(c.value, now), c.wait) << c.value;
  }
}

TEST_F(HttpClient, redirectIsFollowedWithoutTheCredentials) {
  StandIn other;
  other.answer("GET", "/landed", Answer::of(200, "here"));
  peer_.answer("GET", "/moved", Answer::of(302, "", {{"Location", other.url() + "/landed"}}));
  http::Request r = request("GET", peer_.url() + "/moved");
  r.basicAuth = http::BasicAuth{"user", "pass"};

  const http::Result result = http::send(http::Client::Shared, r);

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.response().status, "200 OK");
  EXPECT_EQ(result.response().body, "here");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("Authorization"), std::nullopt);
}

// Which peer a request reaches under each proxy setting. The target is on 127.0.0.1, which
// no_proxy may name.
class HttpProxy : public HttpClient {
 protected:
  StandIn fixedProxy_;        // given to useProxy()
  StandIn environmentProxy_;  // named by http_proxy
};

TEST_F(HttpProxy, eachClientKindTakesItsOwnRoute) {
  enum class Shared { Environment, Proxy, Unparsable };
  enum class Via { Fixed, Environment, Direct };
  struct Case {
    std::string name;
    http::Client client;
    Shared shared;
    bool httpProxy;
    std::string noProxy;
    Via via;
  };
  const std::vector<Case> cases = {
      {"shared, environment", http::Client::Shared, Shared::Environment, true, "",
       Via::Environment},
      {"shared, environment, no_proxy", http::Client::Shared, Shared::Environment, true,
       "127.0.0.1", Via::Direct},
      {"shared, no proxy at all", http::Client::Shared, Shared::Environment, false, "",
       Via::Direct},
      {"shared, useProxy", http::Client::Shared, Shared::Proxy, false, "", Via::Fixed},
      {"shared, useProxy beats http_proxy and no_proxy", http::Client::Shared, Shared::Proxy, true,
       "*", Via::Fixed},
      {"shared, useProxy beats no_proxy naming the host", http::Client::Shared, Shared::Proxy,
       false, "127.0.0.1", Via::Fixed},
      {"shared, unparsable proxy ignores http_proxy", http::Client::Shared, Shared::Unparsable,
       true, "", Via::Direct},
      {"per request ignores useProxy, takes http_proxy", http::Client::PerRequest, Shared::Proxy,
       true, "", Via::Environment},
      {"per request ignores useProxy", http::Client::PerRequest, Shared::Proxy, false, "",
       Via::Direct},
      {"per request honours no_proxy", http::Client::PerRequest, Shared::Environment, true,
       "localhost,127.0.0.1", Via::Direct},
      {"per request after an unparsable proxy", http::Client::PerRequest, Shared::Unparsable, true,
       "", Via::Environment},
  };
  StandIn target;
  const std::string url = target.url() + "/devices/1A2B/messages?limit=100";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    target.clearRequests();
    fixedProxy_.clearRequests();
    environmentProxy_.clearRequests();
    http::useEnvironmentProxy();
    if (c.shared == Shared::Proxy) {
      EXPECT_EQ(http::useProxy(fixedProxy_.url()), std::nullopt);
    }
    if (c.shared == Shared::Unparsable) {
      EXPECT_NE(http::useProxy("://not a proxy"), std::nullopt);
    }
    unsetenv("http_proxy");
    unsetenv("no_proxy");
    if (c.httpProxy) setenv("http_proxy", environmentProxy_.url().c_str(), 1);
    if (!c.noProxy.empty()) setenv("no_proxy", c.noProxy.c_str(), 1);

    const http::Result result = http::send(c.client, request("GET", url));

    ASSERT_TRUE(result.ok()) << result.error();
    StandIn& expected = c.via == Via::Fixed         ? fixedProxy_
                        : c.via == Via::Environment ? environmentProxy_
                                                    : target;
    const std::size_t total = target.requests().size() + fixedProxy_.requests().size() +
                              environmentProxy_.requests().size();
    EXPECT_EQ(total, 1u);
    const std::vector<RecordedRequest> seen = expected.requests();
    ASSERT_EQ(seen.size(), 1u);
    // A proxy is asked for the whole address; the peer itself for its path.
    EXPECT_EQ(seen[0].target, c.via == Via::Direct ? "/devices/1A2B/messages?limit=100" : url);
    EXPECT_EQ(seen[0].path, "/devices/1A2B/messages");
  }
}

TEST_F(HttpProxy, proxyCredentialsGoToTheProxyOnly) {
  const std::string proxy =
      "http://proxyuser:proxypass@127.0.0.1:" + std::to_string(fixedProxy_.port());
  ASSERT_EQ(http::useProxy(proxy), std::nullopt);
  http::Request r = request("GET", "http://platform.invalid/orvoservice/iot/register");
  r.basicAuth = http::BasicAuth{"orvo", "pw"};

  const http::Result result = http::send(http::Client::Shared, r);

  ASSERT_TRUE(result.ok()) << result.error();
  const std::vector<RecordedRequest> seen = fixedProxy_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://platform.invalid/orvoservice/iot/register");
  EXPECT_THAT(seen[0].header("Proxy-Authorization"),
              Optional("Basic " + base64Encode("proxyuser:proxypass")));
  EXPECT_THAT(seen[0].header("Authorization"), Optional("Basic " + base64Encode("orvo:pw")));
}

TEST(HttpProxyText, parsesOnlyAUsableProxyAddress) {
  for (const char* good :
       {"http://proxy:3128", "http://user:pw@10.0.0.1:8080", "https://proxy.example",
        "socks5://127.0.0.1:1080", "socks5h://proxy", "HTTP://Proxy:3128/", "http://[::1]:3128"}) {
    EXPECT_EQ(http::proxyUrlError(good), std::nullopt) << good;
  }
  for (const char* bad : {"", "proxy:3128", "127.0.0.1:3128", "://nohost", "http://", "http://[::1",
                          "http://proxy:99999", "http://proxy:port", "ftp://proxy:21",
                          "http://pro xy:1", "%zz", "http://proxy\n:1"}) {
    const std::optional<std::string> error = http::proxyUrlError(bad);
    ASSERT_NE(error, std::nullopt) << bad;
    EXPECT_THAT(*error, Not(IsEmpty())) << bad;
  }
  // The error never quotes the text, which may hold a password.
  const std::optional<std::string> error = http::proxyUrlError("http://user:s3cret@[::1");
  ASSERT_NE(error, std::nullopt);
  EXPECT_THAT(*error, Not(HasSubstr("s3cret")));
}

TEST(HttpHeaderName, canonicalFormFollowsTheMimeRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cache-control", "Cache-Control"},
      {"accept", "Accept"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-api-KEY", "X-Api-Key"},
      {"www-authenticate", "Www-Authenticate"},
      {"x-1a", "X-1a"},
      {"a_b", "A_b"},
      {"-x", "-X"},
      {"", ""},
      {"bad name", "bad name"},  // not a header name: left alone
      {"x:y", "x:y"},
  };
  for (const auto& [name, canonical] : cases)
    EXPECT_EQ(http::canonicalHeaderName(name), canonical) << name;
}

}  // namespace
}  // namespace orvo
