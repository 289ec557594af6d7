// An HTTP/1.x server on Boost.Beast: it listens, reads requests with a body limit and time
// limits, hands each one to a handler and writes the handler's answer, keeping connections
// alive between requests. A request whose framing is unsure (a Transfer-Encoding other than
// "chunked", Content-Length beside Transfer-Encoding, a malformed header or chunk) is answered
// 400, 431 or 501 and its connection closed, so no body is ever read as a request of its own.
// It speaks plain HTTP or TLS, and may admit only callers from given addresses. It knows
// nothing of what it serves.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/addressList.h"
#include "support/expected.h"
#include "support/http.h"
#include "support/tls.h"

namespace orvo::http {

struct ServerRequest {
  std::string method;  // as sent
  std::string target;  // path and query, as sent
  unsigned version = 11;
  Headers headers;  // names as received, in arrival order
  std::string body;

  // The target up to its "?".
  std::string_view path() const { return std::string_view(target).substr(0, target.find('?')); }
};

struct ServerResponse {
  int status = 200;
  std::string contentType;
  std::string body;
};

// Called exactly once per request, from any thread.
using Respond = std::function<void(ServerResponse)>;
// Called on an I/O thread: must not block; work that blocks goes elsewhere and answers later.
using RequestHandler = std::function<void(ServerRequest request, Respond respond)>;
// Called on an I/O thread once a request's header is in, with the request still without its
// body: an answer returned here goes out at once, the body is never read, and the connection
// closes after it unless the request had no body. Must not block.
using HeaderCheck = std::function<std::optional<ServerResponse>(const ServerRequest& head)>;

struct ServerSettings {
  // "host:port", "[v6]:port" or ":port" (every interface); port 0 takes a free port.
  std::string listenAddress;
  std::size_t ioThreads = 2;
  // A new connection must send a whole request header within this time (over TLS, after its
  // handshake, which has as long).
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  // A request must arrive, and an answer leave, within this time; an idle keep-alive
  // connection is closed after it too.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
  // A larger body gets `tooLarge` and the connection closes after it.
  std::size_t maxBody = 64 * 1024;
  ServerResponse tooLarge{413, "text/plain; charset=utf-8", "request body too large\n"};
  // Open connections at the most; 0 for no cap. At the cap a new connection takes the place
  // of one that gets least done (ConnectionTable: waiting for a request or a handshake, a body
  // slower than minimumBodyRate, an answer that yields), taken from the source that holds the
  // most, so that no caller's idle, dawdling or churned connections can lock others out; with
  // none such the new one is closed at once.
  std::size_t maxConnections = 0;
  // Open connections of one source at the most while more than three quarters of
  // maxConnections are open (always without a cap); 0 for no share. A source is the peer's
  // address, or behind a trusted proxy of `sources` the caller its X-Forwarded-For names. A
  // peer over its share is closed at accept; a forwarded caller over it is answered 429.
  std::size_t maxConnectionsPerSource = 0;
  // Bytes a second a body must keep, from a second after its header, not to count as idle at
  // the cap.
  std::size_t minimumBodyRate = 1024;
  // Whether a request, while its handler holds it, may be given up at the cap like an idle
  // connection: an answer that waits on something slow elsewhere. Called on an I/O thread.
  std::function<bool(const ServerRequest& request)> answerYields;
  // Empty: every request is read whole before the handler sees it.
  HeaderCheck checkHeader;
  // TLS with the newest pair of these credentials at each handshake; null: plain HTTP. A plain
  // request on a TLS listener is answered 400 in plain text and closed.
  std::shared_ptr<tls::TlsCredentials> tls;
  // Who may call. A caller refused at accept is closed before a byte of it is read; one
  // refused by the X-Forwarded-For of a trusted proxy is answered 403.
  SourcePolicy sources;
  // Told of each connection or request refused before the handler: "source" (outside the
  // allow-list), "share" (a source over its share), "cap" (at the cap with no connection to
  // close), "handshake" (a failed TLS handshake), "plaintext" (plain HTTP on a TLS listener).
  // From any I/O thread; must not block.
  std::function<void(std::string_view reason)> refused;
  // Told of each connection closed to make room for a new one: "share" (its source, at its
  // share, made room for its own), "cap" (at maxConnections). From any I/O thread; must not
  // block.
  std::function<void(std::string_view reason)> evicted;
  // How long stop() waits for the requests in progress to be answered.
  std::chrono::milliseconds stopGrace{std::chrono::seconds(5)};
};

class Server {
 public:
  virtual ~Server() = default;
  // The address actually bound, "host:port" (with the port chosen for port 0).
  virtual std::string address() const = 0;
  virtual unsigned short port() const = 0;
  // Stops accepting, closes the idle connections, waits up to stopGrace for every request in
  // progress to be answered, then stops and joins the I/O threads. Idempotent.
  virtual void stop() = 0;
  // Open connections now, and connections closed to make room or refused at the cap so far.
  virtual std::size_t openConnections() const = 0;
  virtual std::size_t evictedConnections() const = 0;
};

// What a session makes of these bytes, parsed and judged as it parses and judges them (without a
// header check): the request it would hand to its handler, or the status it answers before
// closing the connection (400, 413, 431, 501); neither when the bytes are only short of a whole
// request.
struct ParsedRequest {
  std::optional<ServerRequest> request;
  int refusal = 0;
};
ParsedRequest parseServerRequest(std::string_view bytes, std::size_t maxBody);

// Whether the headers carry "Authorization: Bearer <token>" (the scheme in any case); always
// true for an empty token. The comparison takes a time that depends only on the length of what
// the caller sent, so the token cannot be found byte by byte.
bool bearerTokenMatches(const Headers& headers, std::string_view token);

// Binds and starts serving on background threads, or returns the reason it cannot.
Expected<std::unique_ptr<Server>> startServer(ServerSettings settings, RequestHandler handler);

}  // namespace orvo::http
