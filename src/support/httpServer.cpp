#include "support/httpServer.h"

// Boost 1.74 Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <fmt/format.h>
#include <pthread.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/connectionTable.h"
#include "support/tlsContext.h"

namespace orvo::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// How long, and how much, a refused oversized body is read and dropped before closing.
constexpr std::chrono::seconds kDrainTime{5};
constexpr std::size_t kMaxDrain = 8 * 1024 * 1024;
// Waits between failed accepts (descriptors exhausted) so the listener does not spin.
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

// The request line and the header fields, without the body.
ServerRequest headOf(const bhttp::request<bhttp::string_body>& request) {
  ServerRequest out;
  out.method = std::string(sv(request.method_string()));
  out.target = std::string(sv(request.target()));
  out.version = request.version();
  for (const auto& field : request) {
    out.headers.push_back({std::string(sv(field.name_string())), std::string(sv(field.value()))});
  }
  return out;
}

ServerRequest toServerRequest(bhttp::request<bhttp::string_body>&& request) {
  ServerRequest out = headOf(request);
  out.body = std::move(request.body());
  return out;
}

// The status a read error is answered with before the connection closes, or 0 when there is
// no one to answer (the caller left, went quiet, or the socket failed).
int refusalFor(beast::error_code ec) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) return 0;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) {
    return 0;
  }
  return 400;  // a malformed request line, field, length or chunk
}

// The status a well-formed header is refused with because its body's length is unsure, or 0.
// Beast reads a Transfer-Encoding whose last coding is not "chunked" as "no body", which would
// take the body for a second request; it refuses only some of the conflicts with a length.
int framingRefusal(const bhttp::request<bhttp::string_body>& head) {
  std::size_t codings = 0;
  bool chunked = false;
  for (const auto& field : head) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    ++codings;
    std::string_view value = sv(field.value());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    chunked = beast::iequals(bsv(value), "chunked");
  }
  if (codings == 0) return 0;
  if (head.find(bhttp::field::content_length) != head.end()) return 400;
  if (codings > 1 || !chunked) return 501;
  return 0;
}

ServerResponse refusalAnswer(int status) {
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return {status, "text/plain; charset=utf-8", fmt::format("{} {}\n", status, sv(reason))};
}

// A connection as the acceptor and the stop see it, plain or TLS.
class Session {
 public:
  virtual ~Session() = default;
  // From any thread: closes the connection at once if it holds no request, else once the
  // request's answer is written. A request the handler has is always answered.
  virtual void end() = 0;
};

// The open connections in the table the caps judge, the sessions behind them, and whether the
// server is stopping. Shared by the acceptor and every session, on any I/O thread.
class Connections {
 public:
  using Id = ConnectionTable::Id;
  using Phase = ConnectionPhase;

  explicit Connections(ConnectionRules rules) : table_(rules) {}

  // A new connection: its id, or none when it is refused ("share" or "cap"), then `refusal`
  // says why. A connection closed to make room is ended, and `evictedFor` says why ("share" or
  // "cap"; empty when none was).
  std::optional<Id> admit(const std::string& source, bool share, std::string_view& refusal,
                          std::string_view& evictedFor) {
    std::shared_ptr<Session> evicted;
    std::optional<Id> out;
    {
      std::lock_guard lock(mutex_);
      const Id id = ++lastId_;
      const auto admission = share ? table_.admit(id, source, now())
                                   : table_.admit(id, proxyKey(source), now(), false);
      if (admission.evicted) {
        evictedFor = admission.evictedFor == ConnectionTable::Room::Share ? "share" : "cap";
        evicted = sessions_[*admission.evicted].lock();
        sessions_.erase(*admission.evicted);
        ++evicted_;
        cv_.notify_all();
      }
      if (admission.verdict == ConnectionTable::Verdict::Admitted) {
        out = id;
      } else {
        refusal = admission.verdict == ConnectionTable::Verdict::OverShare ? "share" : "cap";
        ++evicted_;
      }
    }
    if (evicted) evicted->end();
    return out;
  }
  // The session of an admitted connection; its destructor removes it.
  void attach(Id id, std::weak_ptr<Session> session) {
    std::lock_guard lock(mutex_);
    sessions_[id] = std::move(session);
  }
  void remove(Id id) {
    std::lock_guard lock(mutex_);
    table_.remove(id);
    sessions_.erase(id);
    cv_.notify_all();
  }
  void setPhase(Id id, Phase phase) {
    std::lock_guard lock(mutex_);
    table_.setPhase(id, phase, now());
    cv_.notify_all();
  }
  void addBody(Id id, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    table_.addBody(id, bytes);
  }
  void setYields(Id id, bool yields) {
    std::lock_guard lock(mutex_);
    table_.setYields(id, yields);
  }
  bool moveTo(Id id, const std::string& source) {
    std::lock_guard lock(mutex_);
    return table_.moveTo(id, source);
  }
  std::vector<std::shared_ptr<Session>> idleSessions() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Session>> out;
    for (const Id id : table_.waiting()) {
      const auto it = sessions_.find(id);
      if (it == sessions_.end()) continue;
      if (auto session = it->second.lock()) out.push_back(std::move(session));
    }
    return out;
  }
  // Waits until no request is in progress, or the deadline.
  void waitUntilIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [this] { return table_.inProgress() == 0; });
  }
  std::size_t open() const {
    std::lock_guard lock(mutex_);
    return table_.size();
  }
  std::size_t evicted() const {
    std::lock_guard lock(mutex_);
    return evicted_;
  }

  std::atomic<bool> stopping{false};

 private:
  static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
  // A trusted proxy's connections before their first request: many callers' at once, so no
  // share of one source, but still the source that holds them at the cap.
  static std::string proxyKey(const std::string& peer) { return "proxy " + peer; }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  ConnectionTable table_;
  std::unordered_map<Id, std::weak_ptr<Session>> sessions_;
  Id lastId_ = 0;
  std::size_t evicted_ = 0;
};

struct Shared {
  explicit Shared(ServerSettings s)
      : settings(std::move(s)),
        connections(ConnectionRules{.maxConnections = settings.maxConnections,
                                    .perSource = settings.maxConnectionsPerSource,
                                    .grace = std::chrono::seconds(1),
                                    .minimumBodyRate = settings.minimumBodyRate}) {}
  ServerSettings settings;
  RequestHandler handler;
  Connections connections;
};

// What a caller that speaks plain HTTP to a TLS port is told before the connection closes.
constexpr std::string_view kPlainOnTlsPort =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 34\r\nConnection: close\r\n\r\nthis port speaks HTTPS (TLS) only\n";
static_assert(kPlainOnTlsPort.size() - kPlainOnTlsPort.find("\r\n\r\n") - 4 == 34);

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One connection over a plain TCP stream or a TLS stream.
template <class Stream>
class StreamSession : public Session, public std::enable_shared_from_this<StreamSession<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  // `id` is the connection's in the table; `peer` its address; `judgeForwarded` judges each
  // request's forwarded caller by the allow-list; `proxied` makes that caller its source.
  StreamSession(tcp::socket socket, std::shared_ptr<Shared> shared, Connections::Id id,
                std::string peer, bool judgeForwarded, bool proxied) requires(!kTls)
      : stream_(std::move(socket)),
        shared_(std::move(shared)),
        id_(id),
        peer_(std::move(peer)),
        judgeForwarded_(judgeForwarded),
        proxied_(proxied) {}
  // The context stays with the connection: a reload changes only the handshakes after it.
  StreamSession(tcp::socket socket, std::shared_ptr<Shared> shared, Connections::Id id,
                std::string peer, bool judgeForwarded, bool proxied,
                std::shared_ptr<tls::TlsContext> context) requires kTls
      : context_(std::move(context)),
        stream_(std::move(socket), context_->context),
        shared_(std::move(shared)),
        id_(id),
        peer_(std::move(peer)),
        judgeForwarded_(judgeForwarded),
        proxied_(proxied) {}
  ~StreamSession() override { shared_->connections.remove(id_); }

  void start() {
    shared_->connections.attach(id_, this->weak_from_this());
    if constexpr (kTls) shared_->connections.setPhase(id_, Phase::Handshaking);
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&StreamSession::begin, this->shared_from_this()));
  }

  void end() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->requestInHand_) {
        self->closeAfterAnswer_ = true;
        return;
      }
      // A header read meanwhile, whose handler has not run yet, is dropped unanswered: the caller
      // sees the connection closed and sends again.
      self->ended_ = true;
      beast::error_code ignored;
      self->lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->lowest().socket().close(ignored);
    });
  }

 private:
  using Response = bhttp::response<bhttp::string_body>;
  using Phase = ConnectionPhase;

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void begin() {
    if constexpr (kTls) {
      // The first bytes tell a TLS hello from a plain request, which gets a plain answer.
      lowest().expires_after(shared_->settings.headerTimeout);
      beast::async_detect_ssl(
          lowest(), buffer_,
          beast::bind_front_handler(&StreamSession::onDetect, this->shared_from_this()));
    } else {
      read();
    }
  }

  void onDetect(beast::error_code ec, bool isTls) {
    if (ended_) return;
    if (ec) return close();
    if (!isTls) {
      countRefusal("plaintext");
      drainBeforeClose_ = true;
      return net::async_write(lowest(), net::buffer(kPlainOnTlsPort),
                              [self = this->shared_from_this()](beast::error_code, std::size_t) {
                                self->closeLowest();
                              });
    }
    if constexpr (kTls) {
      stream_.async_handshake(
          net::ssl::stream_base::server, buffer_.data(),
          beast::bind_front_handler(&StreamSession::onHandshake, this->shared_from_this()));
    }
  }

  void onHandshake(beast::error_code ec, std::size_t used) {
    if (ended_) return;
    if (ec) {
      countRefusal("handshake");
      return closeLowest();
    }
    handshaken_ = true;
    buffer_.consume(used);
    shared_->connections.setPhase(id_, Phase::Waiting);
    read();
  }

  void countRefusal(std::string_view reason) const {
    if (shared_->settings.refused) shared_->settings.refused(reason);
  }

  void read() {
    if (shared_->connections.stopping) return close();
    parser_.emplace();
    parser_->body_limit(shared_->settings.maxBody);
    lowest().expires_after(first_ ? shared_->settings.headerTimeout
                                  : shared_->settings.requestTimeout);
    first_ = false;
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        beast::bind_front_handler(&StreamSession::onHeader, this->shared_from_this()));
  }

  void onHeader(beast::error_code ec, std::size_t) {
    if (ended_) return;
    if (ec) return refuseOrClose(ec);
    requestInHand_ = true;
    const auto& head = parser_->get();
    version_ = head.version();
    head_ = head.method() == bhttp::verb::head;
    if (const int status = framingRefusal(head)) return refuse(refusalAnswer(status));
    if (proxied_) {
      const std::vector<std::string> hops = forwardedFor(head);
      if (judgeForwarded_ && !shared_->settings.sources.allowsForwarded(peer_, hops)) {
        countRefusal("source");
        return refuse(refusalAnswer(403));
      }
      // Each request speaks for its caller; one caller's share holds over every connection the
      // balancer opened.
      if (!shared_->connections.moveTo(id_,
                                       shared_->settings.sources.forwardedCaller(peer_, hops))) {
        countRefusal("share");
        return refuse(refusalAnswer(429));
      }
    }
    shared_->connections.setPhase(id_, Phase::Receiving);
    if (shared_->settings.checkHeader) {
      if (auto answer = shared_->settings.checkHeader(headOf(head))) {
        // The body is left unread: only a request without one can be followed by another.
        keepAlive_ = parser_->is_done() && head.keep_alive();
        drainBeforeClose_ = !parser_->is_done();
        shared_->connections.setPhase(id_, Phase::Answering);
        return send(*answer);
      }
    }
    lowest().expires_after(shared_->settings.requestTimeout);
    readBody();
  }

  // The body a part at a time, so that the cap sees how fast it comes.
  void readBody() {
    if (parser_->is_done()) return onRead({}, 0);
    bhttp::async_read_some(
        stream_, buffer_, *parser_,
        beast::bind_front_handler(&StreamSession::onBodyPart, this->shared_from_this()));
  }

  void onBodyPart(beast::error_code ec, std::size_t bytes) {
    if (ec) return refuseOrClose(ec);
    shared_->connections.addBody(id_, bytes);
    readBody();
  }

  // Behind a trusted load balancer the caller is the one its X-Forwarded-For names; each
  // request is judged, as a balancer carries many callers over one connection.
  static std::vector<std::string> forwardedFor(const bhttp::request<bhttp::string_body>& head) {
    std::vector<std::string> out;
    for (const auto& field : head) {
      if (beast::iequals(field.name_string(), "X-Forwarded-For"))
        out.emplace_back(sv(field.value()));
    }
    return out;
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec) return refuseOrClose(ec);
    shared_->connections.setPhase(id_, Phase::Answering);
    bhttp::request<bhttp::string_body> request = parser_->release();
    keepAlive_ = request.keep_alive();
    ServerRequest taken = toServerRequest(std::move(request));
    if (shared_->settings.answerYields && shared_->settings.answerYields(taken)) {
      shared_->connections.setYields(id_, true);
    }
    shared_->handler(std::move(taken), [self = this->shared_from_this()](ServerResponse response) {
      net::post(self->stream_.get_executor(),
                [self, response = std::move(response)]() mutable { self->send(response); });
    });
  }

  // A request that cannot be read is answered, when it is the caller's fault, then closed.
  void refuseOrClose(beast::error_code ec) {
    const int status = refusalFor(ec);
    if (status == 0) return close();
    refuse(status == 413 ? shared_->settings.tooLarge : refusalAnswer(status));
  }

  void refuse(const ServerResponse& answer) {
    keepAlive_ = false;
    drainBeforeClose_ = true;
    shared_->connections.setPhase(id_, Phase::Answering);
    send(answer);
  }

  void send(const ServerResponse& answer) {
    auto res = std::make_shared<Response>(static_cast<bhttp::status>(answer.status),
                                          version_ ? version_ : 11);
    if (!answer.contentType.empty()) res->set(bhttp::field::content_type, bsv(answer.contentType));
    res->keep_alive(keepAlive_ && !closeAfterAnswer_ && !shared_->connections.stopping);
    if (head_) {
      res->content_length(answer.body.size());
    } else {
      res->body() = answer.body;
      res->prepare_payload();
    }
    response_ = res;
    lowest().expires_after(shared_->settings.requestTimeout);
    bhttp::async_write(
        stream_, *res,
        beast::bind_front_handler(&StreamSession::onWrite, this->shared_from_this()));
  }

  void onWrite(beast::error_code ec, std::size_t) {
    response_.reset();
    requestInHand_ = false;
    shared_->connections.setPhase(id_, Phase::Waiting);
    if (ec || !keepAlive_ || closeAfterAnswer_) return close();
    read();
  }

  void close() {
    shared_->connections.setPhase(id_, Phase::Waiting);
    if constexpr (kTls) {
      if (handshaken_) {
        // close_notify first, so the caller knows the answer is whole; bounded by the timer.
        lowest().expires_after(kDrainTime);
        return stream_.async_shutdown(
            [self = this->shared_from_this()](beast::error_code) { self->closeLowest(); });
      }
    }
    closeLowest();
  }

  void closeLowest() {
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (drainBeforeClose_) drain(0);
  }

  // Closing with unread bytes would reset the connection and could destroy the answer before
  // the client reads it; read and drop what the client still sends, for a while.
  void drain(std::size_t drained) {
    if (drained > kMaxDrain) return;
    lowest().expires_after(kDrainTime);
    lowest().async_read_some(net::buffer(drainBuffer_), [self = this->shared_from_this(), drained](
                                                            beast::error_code ec, std::size_t n) {
      if (!ec) self->drain(drained + n);
    });
  }

  std::shared_ptr<tls::TlsContext> context_;  // before the stream, which refers to it
  Stream stream_;
  std::shared_ptr<Shared> shared_;
  Connections::Id id_;
  std::string peer_;
  bool judgeForwarded_ = false;
  bool proxied_ = false;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<Response> response_;
  unsigned version_ = 11;
  bool first_ = true;
  bool head_ = false;
  bool keepAlive_ = true;
  bool drainBeforeClose_ = false;
  bool handshaken_ = false;
  // From its header until its answer is written: end() then waits for the answer.
  bool requestInHand_ = false;
  bool closeAfterAnswer_ = false;
  bool ended_ = false;  // closed by end() with no request in hand
  std::array<char, 16 * 1024> drainBuffer_{};
};

// An address as text; an IPv4 caller on a dual-stack listener as its IPv4 form, so that it is
// one source however it arrives.
std::string addressText(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

std::string endpointText(const tcp::endpoint& e) {
  const auto address = e.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), e.port())
                         : fmt::format("{}:{}", address.to_string(), e.port());
}

class BeastServer final : public Server {
 public:
  explicit BeastServer(std::shared_ptr<Shared> shared)
      : shared_(std::move(shared)), acceptor_(acceptStrand_) {}

  ~BeastServer() override { stop(); }

  std::optional<std::string> listen(const tcp::endpoint& endpoint) {
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6()) acceptor_.set_option(net::ip::v6_only(false), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fmt::format("listen tcp {}: {}", endpointText(endpoint), ec.message());
    bound_ = acceptor_.local_endpoint();
    accept();
    const std::size_t threads = std::max<std::size_t>(1, shared_->settings.ioThreads);
    for (std::size_t i = 0; i < threads; ++i) {
      workers_.emplace_back([this] {
        // Named so that a look at the process's threads tells the serving apart.
        (void)::pthread_setname_np(::pthread_self(), "orvo-http");
        ioc_.run();
      });
    }
    started_ = true;
    return std::nullopt;
  }

  std::string address() const override { return endpointText(bound_); }
  unsigned short port() const override { return bound_.port(); }
  std::size_t openConnections() const override { return shared_->connections.open(); }
  std::size_t evictedConnections() const override { return shared_->connections.evicted(); }

  void stop() override {
    if (!started_ || stopped_.exchange(true)) return;
    Connections& connections = shared_->connections;
    connections.stopping = true;
    // On the acceptor's strand: its handlers may be running on another I/O thread.
    net::post(acceptStrand_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      acceptTimer_.cancel();
    });
    for (const auto& session : connections.idleSessions()) session->end();
    connections.waitUntilIdle(std::chrono::steady_clock::now() + shared_->settings.stopGrace);
    work_.reset();
    ioc_.stop();
    for (auto& t : workers_) t.join();
  }

 private:
  void accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
      if (!acceptor_.is_open()) return;
      if (!ec) {
        acceptPause_ = kFirstAcceptPause;
        admit(std::move(s));
        return accept();
      }
      // Out of descriptors, say: try again after a pause that grows while the failures last.
      acceptTimer_.expires_after(acceptPause_);
      acceptPause_ = std::min(acceptPause_ * 2, kLongestAcceptPause);
      acceptTimer_.async_wait([this](beast::error_code) {
        if (acceptor_.is_open()) accept();
      });
    });
  }

  void admit(tcp::socket socket) {
    const ServerSettings& settings = shared_->settings;
    beast::error_code ec;
    const std::string peer = addressText(socket.remote_endpoint(ec).address());
    if (ec) {
      socket.close(ec);
      return;
    }
    // A caller outside the allow-list is closed before a byte of it is read.
    bool judgeForwarded = false;
    if (!settings.sources.open()) {
      const SourcePolicy::Verdict verdict = settings.sources.judgePeer(peer);
      if (verdict == SourcePolicy::Verdict::Refused) {
        if (settings.refused) settings.refused("source");
        socket.close(ec);
        return;
      }
      judgeForwarded = verdict == SourcePolicy::Verdict::AskForwarded;
    }
    const bool proxied = judgeForwarded || settings.sources.trustsProxy(peer);
    std::string_view refusal;
    std::string_view evictedFor;
    const auto id = shared_->connections.admit(peer, !proxied, refusal, evictedFor);
    if (!evictedFor.empty() && settings.evicted) settings.evicted(evictedFor);
    if (!id) {
      if (settings.refused) settings.refused(refusal);
      socket.close(ec);
      return;
    }
    if (settings.tls) {
      std::make_shared<StreamSession<TlsStream>>(std::move(socket), shared_, *id, peer,
                                                 judgeForwarded, proxied, settings.tls->current())
          ->start();
    } else {
      std::make_shared<StreamSession<beast::tcp_stream>>(std::move(socket), shared_, *id, peer,
                                                         judgeForwarded, proxied)
          ->start();
    }
  }

  std::shared_ptr<Shared> shared_;
  net::io_context ioc_;
  // With the acceptor closed at a stop, the I/O threads would end as soon as every request is in
  // the handler's hands, and the answers posted afterwards would never be written: they run
  // until the stop has waited for the answers.
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(ioc_);
  net::strand<net::io_context::executor_type> acceptStrand_ = net::make_strand(ioc_);
  tcp::acceptor acceptor_;
  tcp::endpoint bound_;
  net::steady_timer acceptTimer_{acceptStrand_};
  std::chrono::milliseconds acceptPause_ = kFirstAcceptPause;
  std::vector<std::thread> workers_;
  bool started_ = false;
  std::atomic<bool> stopped_{false};
};

// "host:port", "[v6]:port" or ":port".
std::variant<tcp::endpoint, std::string> resolveListenAddress(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return fmt::format("listen tcp: address {}: missing port in address", address);
  }
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  if (host.empty()) {
    const auto results = resolver.resolve(tcp::v6(), "", port, tcp::resolver::passive, ec);
    if (!ec && !results.empty()) return results.begin()->endpoint();
    const auto v4 = resolver.resolve(tcp::v4(), "", port, tcp::resolver::passive, ec);
    if (!ec && !v4.empty()) return v4.begin()->endpoint();
  } else {
    const auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (!ec && !results.empty()) {
      // A name such as localhost listens on its IPv4 address when it has one, where callers
      // usually send.
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) return r.endpoint();
      }
      return results.begin()->endpoint();
    }
  }
  return fmt::format("listen tcp {}: {}", address, ec ? ec.message() : "no address");
}

}  // namespace

ParsedRequest parseServerRequest(std::string_view bytes, std::size_t maxBody) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.body_limit(maxBody);
  parser.eager(false);  // the header first, judged before the body, as a session does
  beast::error_code ec;
  std::size_t used = 0;
  bool judged = false;
  while (!parser.is_done()) {
    const std::size_t n = parser.put(net::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == bhttp::error::need_more) return {};
    if (ec) return {std::nullopt, refusalFor(ec)};
    if (parser.is_header_done() && !judged) {
      judged = true;
      if (const int status = framingRefusal(parser.get())) return {std::nullopt, status};
      parser.eager(true);
    }
    if (n == 0 && !parser.is_done()) return {};
  }
  return {toServerRequest(parser.release()), 0};
}

bool bearerTokenMatches(const Headers& headers, std::string_view token) {
  if (token.empty()) return true;
  const auto value = findHeader(headers, "Authorization");
  constexpr std::string_view scheme = "Bearer ";
  if (!value || value->size() < scheme.size() ||
      !beast::iequals(bsv(std::string_view(*value).substr(0, scheme.size())), bsv(scheme))) {
    return false;
  }
  const std::string_view given = std::string_view(*value).substr(scheme.size());
  std::size_t diff = given.size() ^ token.size();
  for (std::size_t i = 0; i < given.size(); ++i) {
    const char expected = i < token.size() ? token[i] : '\0';
    diff |= static_cast<unsigned char>(given[i] ^ expected);
  }
  return diff == 0;
}

Expected<std::unique_ptr<Server>> startServer(ServerSettings settings, RequestHandler handler) {
  auto endpoint = resolveListenAddress(settings.listenAddress);
  if (auto* error = std::get_if<std::string>(&endpoint)) return Unexpected(*error);
  auto shared = std::make_shared<Shared>(std::move(settings));
  shared->handler = std::move(handler);
  auto server = std::make_unique<BeastServer>(shared);
  const tcp::endpoint at = std::get<tcp::endpoint>(endpoint);
  auto error = server->listen(at);
  if (error && at.address().is_v6() && at.address().is_unspecified()) {
    // Without IPv6 on the host, every interface means every IPv4 interface.
    server = std::make_unique<BeastServer>(shared);
    if (!server->listen(tcp::endpoint(tcp::v4(), at.port()))) error.reset();
  }
  if (error) return Unexpected(*error);
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace orvo::http
