// A scriptable stand-in HTTP peer on 127.0.0.1: it records every request it receives and
// answers from a script of routes. Tests point the service (or the HTTP client) at it in place
// of the platform or the Sigfox API and then assert on what arrived; the demo tools build
// their stand-in peers on it.
//
// HTTP/1.x with keep-alive, no TLS. One I/O thread serves every connection, so a responder
// should be quick; hangs and delays are timers and never block the other connections.
// Every member function may be called from any thread, but stop(), restart() and the
// destructor not from a responder or observer (they wait for the I/O thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http.h"

namespace orvo {

struct RecordedRequest {
  std::string method;
  std::string target;     // as on the request line, query included
  std::string path;       // the target without query; for an absolute-form target (a request
                          // made to a proxy) also without "scheme://authority"
  std::string query;      // after the first "?", or empty
  std::string version;    // "HTTP/1.1"
  http::Headers headers;  // names as received, in arrival order
  std::string body;
  std::chrono::steady_clock::time_point arrival;  // when the whole request had been read
  std::uint64_t connection = 0;  // 1 for the first accepted connection, 2 for the next...

  // Value of the first header of this name, compared without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
};

struct Answer {
  enum class Kind {
    Respond,  // status, reason, headers and body
    Hang,     // read the request, never answer; the connection closes on release() or stop()
    Close,    // read the request, close the connection without a byte of answer
    Raw,      // write bytes exactly as given, then close the connection
    Drip,     // write the bytes one at a time, `interval` apart, then close the connection
    Stall,    // write the bytes, then nothing more; the connection closes on release() or stop()
  };
  Kind kind = Kind::Respond;
  int status = 200;
  std::string reason;     // empty: the standard reason phrase
  http::Headers headers;  // Content-Length is always set from the body
  std::string body;
  std::string bytes;                      // Raw, Drip and Stall
  std::chrono::milliseconds interval{0};  // Drip only
  std::chrono::milliseconds delay{0};     // Respond, Raw and Close wait this long first
  bool closeAfter = false;                // Respond: close the connection after the answer
  // Called on the I/O thread once this exchange is over: its answer written, or its
  // connection closed. Lets a responder count the requests it holds at once.
  std::function<void()> onEnd;

  static Answer of(int status, std::string body = {}, http::Headers headers = {});
  static Answer json(int status, std::string body);  // with Content-Type: application/json
  static Answer hang();
  static Answer close();
  static Answer raw(std::string bytes);
  static Answer drip(std::string bytes, std::chrono::milliseconds interval);
  static Answer stall(std::string bytes);
};

class StandIn {
 public:
  // Matches a route whatever the request method.
  static constexpr std::string_view kAnyMethod = "";

  using Responder = std::function<Answer(const RecordedRequest&)>;
  using Observer = std::function<void(const RecordedRequest&)>;

  // Listens at once on 127.0.0.1 and the given port, 0 for an ephemeral one. Throws
  // std::system_error when it cannot listen.
  explicit StandIn(std::uint16_t port = 0);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:<port>", no final "/"

  // Scripts a route: the request path (the query ignored, no percent-decoding) matched
  // exactly, and the method, or any method with kAnyMethod. A route with its method wins over
  // a route of any method; setting a route again replaces its script.
  void answer(std::string_view method, std::string_view path, Answer answer);
  // The answers one after another, the last one for every call after it.
  void answerInTurn(std::string_view method, std::string_view path, std::vector<Answer> answers);
  // The responder builds each answer; it runs on the I/O thread. An exception from it answers
  // 500 with the exception's text.
  void handle(std::string_view method, std::string_view path, Responder responder);
  // The answer for requests that match no route; 404 until set.
  void answerOthers(Answer answer);
  // Called with each request once it is recorded, on the I/O thread.
  void observe(Observer observer);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(std::string_view path) const;
  void clearRequests();
  std::size_t connections() const;  // accepted so far

  // True once at least count requests (to path) have been recorded; false after the timeout.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  bool waitForRequestsTo(std::string_view path, std::size_t count,
                         std::chrono::milliseconds timeout) const;
  bool waitUntil(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                 std::chrono::milliseconds timeout) const;

  // Closes the connections of the hanging exchanges.
  void release();
  // Stops listening and closes every connection; from then on connections are refused. The
  // script and the records stay.
  void stop();
  // Listens again on the same port after stop().
  void restart();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvo
