// Outgoing HTTP(S) requests on libcurl.
//
// Two kinds of client share this interface:
// - the shared client, one per process: honours the proxy environment variables (http_proxy,
//   https_proxy, no_proxy) until useProxy() is called at start-up; from then on every request
//   goes through that proxy, or, when the proxy text did not parse, connects directly, and the
//   environment variables are ignored either way;
// - the per-request client, a client with default settings: always honours the proxy
//   environment variables and never the useProxy() setting.
// Each kind reuses its connections. Requests may come from any number of threads at once.
//
// No request hangs for ever or takes in more than it can hold: a connect limit, a stall limit
// (no byte moving either way), an overall limit and a cap on the response body end a dead,
// dripping or flooding exchange: a transport failure before the status line, an answer whose
// body broke off after it.
// Only a GET or HEAD follows redirects, and only when its request asks for it (at most 10, http
// and https only); credentials are not sent to another host, port or scheme. Any other
// method's 3xx is its answer: a body is never sent again, as a GET or elsewhere.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvo::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// Value of the first header with this name, compared without regard to letter case.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name);

// RFC 7617: sent as "Authorization: Basic " + Base64(user ":" password), replacing any
// Authorization header of the request. An empty password still sends "user:".
struct BasicAuth {
  std::string user;
  std::string password;
};

// connect: establishing the connection, TLS and proxy handshakes included; zero means
// libcurl's own limit (300 s). stall: the longest time without a byte moving either way;
// zero turns it off. total: the whole exchange, however it moves; zero turns it off. maxBody:
// the largest response body taken in. A peer that drips or floods holds no thread and fills
// no memory: a request past a limit before its status line arrived has failed; past a limit
// after it, it has been answered and its body broke off (Response::bodyError).
struct Limits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::seconds stall{120};
  std::chrono::milliseconds total{std::chrono::minutes(3)};
  std::size_t maxBody = 16 * 1024 * 1024;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order with canonical names ("cache-control" goes out as "Cache-Control").
  // Only these are sent, besides Host, User-Agent (unless set here), Content-Length when there
  // is a body or the method is POST, PUT or PATCH, and Authorization for basicAuth. A
  // Content-Length set here is ignored: the length is always the body's.
  Headers headers;
  std::string body;
  std::optional<BasicAuth> basicAuth;
  // Limits of this request; the built-in ones of Limits{} when it sets none (the peers'
  // transports put the configured ones on every request that sets none).
  std::optional<Limits> limits;
  // Whether a GET or HEAD follows a redirect; a request of any other method never does.
  bool followRedirects = true;
};

struct Response {
  int code = 0;
  // "code reason": the reason as the peer sent it, or the standard reason phrase when it sent
  // none (always so over HTTP/2): "200 OK", "418 I'm a teapot".
  std::string status;
  std::string protocol;  // as on the status line: "HTTP/1.1", "HTTP/2"
  Headers headers;       // in arrival order, names as received
  std::string body;      // as much of it as arrived
  // Why the body broke off after the status line (connection closed early, a limit reached),
  // or empty when the whole body arrived.
  std::string bodyError;
  // From the request's first byte sent to the answer's first byte: the peer's own time.
  std::chrono::microseconds peerTime{};
};

// Either a response (whatever its status) or the text of a transport failure: no connection,
// name resolution, TLS, a limit reached before the status line, or a request that cannot be
// built from its URL, method or headers. A request whose final status line arrived has a
// response, whatever then happened to its body (a limit reached included): the body's read
// error travels in Response::bodyError.
class Result {
 public:
  static Result success(Response response) { return Result(std::move(response)); }
  static Result failure(std::string error) { return Result(std::move(error)); }

  bool ok() const { return std::holds_alternative<Response>(value_); }
  explicit operator bool() const { return ok(); }
  // An empty response for a failure.
  const Response& response() const;
  // Empty for a response.
  const std::string& error() const;

 private:
  explicit Result(Response response) : value_(std::move(response)) {}
  explicit Result(std::string error) : value_(std::move(error)) {}
  std::variant<Response, std::string> value_;
};

enum class Client { Shared, PerRequest };

Result send(Client client, const Request& request);

// Why the text cannot serve as a proxy address (it must read scheme://host[:port], with the
// scheme http, https, socks4, socks4a, socks5 or socks5h), or nothing when it can. The error
// does not quote the text, which may hold a password.
std::optional<std::string> proxyUrlError(std::string_view text);

// Start-up: sends every later request of the shared client through this proxy, ignoring the
// proxy environment variables (no_proxy included). When the text does not parse, returns the
// error of proxyUrlError and the shared client connects directly, still ignoring them.
std::optional<std::string> useProxy(std::string_view text);

// The shared client back to honouring the proxy environment variables, as before useProxy().
void useEnvironmentProxy();

// Requests still running at `when` (and every later one) are given up at once: the service is
// stopping and waits for no peer past its grace period. A time point of the epoch lifts it.
void giveUpRequestsFrom(std::chrono::steady_clock::time_point when);

// Requests made on this thread are given up at once while givesUp() says so (checked at least
// once a second while one runs); an empty function (nullptr) for none. A step that stops being
// this thread's to run ends its request in flight too.
void giveUpThisThreadsRequestsWhen(std::function<bool()> givesUp);

// Header name as sent: the first letter and every letter after "-" upper case, the rest lower
// case; a name with a byte that is not allowed in a header name comes back unchanged.
std::string canonicalHeaderName(std::string_view name);

// The wait a Retry-After value asks for: delay-seconds, or an HTTP date (IMF-fixdate, e.g.
// "Sun, 06 Nov 1994 08:49:37 GMT") less `now`, never below zero; nothing for a value that is
// neither.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

// Standard reason phrase of a status code ("Not Found"), or empty for an unknown code.
std::string_view reasonPhrase(int code);

}  // namespace orvo::http
