#include "sigfox/callbackServer.h"

// Boost 1.74 Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <optional>
#include <thread>
#include <vector>

#include "service/logger.h"
#include "service/version.h"
#include "sigfox/callbackCache.h"
#include "support/json.h"

namespace orvo {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// A request must arrive, and an answer leave, within this time; an idle keep-alive
// connection is closed after it too.
constexpr std::chrono::seconds kConnectionTimeout{30};
// How long, and how much, a refused oversized body is read and dropped before closing.
constexpr std::chrono::seconds kDrainTime{5};
constexpr std::size_t kMaxDrain = 8 * 1024 * 1024;
// Waits between failed accepts (descriptors exhausted) so the listener does not spin.
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

const Log sigfoxLog("sigfox");

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

std::string callbackBody(std::string_view message, std::string_view code) {
  return fmt::format(R"({{"message":"{}","code":"{}"}})", message, code);
}

// Compares in time that depends only on the given token's length, so a caller cannot find
// the token byte by byte.
bool sameToken(std::string_view given, std::string_view expected) {
  std::size_t diff = given.size() ^ expected.size();
  for (std::size_t i = 0; i < given.size(); ++i) {
    const char e = i < expected.size() ? expected[i] : '\0';
    diff |= static_cast<unsigned char>(given[i] ^ e);
  }
  return diff == 0;
}

std::string dumpRequest(const bhttp::request<bhttp::string_body>& req) {
  std::string out = fmt::format("{} {} HTTP/{}.{}", sv(req.method_string()), sv(req.target()),
                                req.version() / 10, req.version() % 10);
  for (const auto& field : req) {
    const bool secret = field.name() == bhttp::field::authorization;
    out += fmt::format(" {}: {}", sv(field.name_string()),
                       secret ? std::string_view("<withheld>") : sv(field.value()));
  }
  return out;
}

struct Shared {
  CallbackServerSettings settings;
  std::string pingRoute;
  CacheWriter writer;
  net::thread_pool blocking;

  explicit Shared(CallbackServerSettings s)
      : settings(std::move(s)),
        pingRoute(settings.eventRoute + "/ping"),
        writer(settings.cacheDirectory),
        blocking(settings.blockingThreads) {}
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket)), shared_(std::move(shared)) {}

  void start() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::read, shared_from_this()));
  }

 private:
  using Response = bhttp::response<bhttp::string_body>;

  void read() {
    parser_.emplace();
    parser_->body_limit(kMaxCallbackBody);
    stream_.expires_after(kConnectionTimeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      beast::bind_front_handler(&Session::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec == bhttp::error::body_limit) {
      keepAlive_ = false;
      drainBeforeClose_ = true;
      return send(bhttp::status::payload_too_large, "application/json",
                  callbackBody("callback body too large", "ERR_BODY_TOO_LARGE"));
    }
    if (ec) return close();
    request_ = parser_->release();
    keepAlive_ = request_.keep_alive();
    route();
  }

  void route() {
    const std::string_view target = sv(request_.target());
    const std::string_view path = target.substr(0, target.find('?'));
    const CallbackServerSettings& s = shared_->settings;
    if (path == shared_->pingRoute) {
      return send(bhttp::status::created, "application/json",
                  fmt::format(R"({{"name":"{}","version":"{}"}})", kServiceName, kVersion));
    }
    const bool data = path == s.dataRoute;
    if (!data && path != s.eventRoute) {
      return send(bhttp::status::not_found, "text/plain; charset=utf-8", "404 page not found\n");
    }
    if (!authorised()) {
      return send(bhttp::status::unauthorized, "application/json",
                  callbackBody("missing or wrong callback token", "ERR_UNAUTHORIZED"));
    }
    if (data) return handleData();
    handleEvent();
  }

  bool authorised() const {
    const std::string& token = shared_->settings.token;
    if (token.empty()) return true;
    const auto it = request_.find(bhttp::field::authorization);
    if (it == request_.end()) return false;
    const std::string_view value = sv(it->value());
    constexpr std::string_view scheme = "Bearer ";
    if (value.size() < scheme.size() ||
        !beast::iequals(beast::string_view(value.data(), scheme.size()),
                        beast::string_view(scheme.data(), scheme.size())))
      return false;
    return sameToken(value.substr(scheme.size()), token);
  }

  void logRequest(std::string_view title) const {
    if (!debugEnabled()) return;
    sigfoxLog.debug("{}", title);
    sigfoxLog.debug("Request: [{}]", dumpRequest(request_));
    sigfoxLog.debug("Body: [{{ContentLength: {}}}]", request_.body().size());
  }

  void handleData() {
    logRequest("Handle Sigfox Data Message");
    SigfoxDataMessage message;
    if (auto error = readSigfoxDataMessage(request_.body(), message)) {
      sigfoxLog.error("Data Callback - Error with JSON conversion: [{}]", *error);
    } else if (debugEnabled()) {
      sigfoxLog.debug("Sigfox device message: [{}]", formatSigfoxDataMessage(message));
    }
    // Seconds on the wire, milliseconds in the cache; a wild value wraps, never overflows.
    message.Time = static_cast<std::int64_t>(static_cast<std::uint64_t>(message.Time) * 1000u);
    const std::int64_t number = safeCounter.next();
    shared_->writer.submit(
        number, serializeSigfoxDataMessage(message), [self = shared_from_this()](bool stored) {
          net::post(self->stream_.get_executor(), [self, stored] { self->onStored(stored); });
        });
  }

  void onStored(bool stored) {
    if (!stored) {
      return send(bhttp::status::internal_server_error, "application/json",
                  callbackBody("could not save callback data", "ERR_SAVE_CALLBACK_DATA"));
    }
    send(bhttp::status::created, "application/json",
         callbackBody("callback handled successfully", "SUCCESS"));
    if (!channelSigfoxCallback.post()) sigfoxLog.warn("Callback handler already busy.");
  }

  void handleEvent() {
    logRequest("Handle Sigfox Message");
    std::string sourceId;
    const JsonParse parsed = parseFirstJson(request_.body());
    if (!parsed.value) {
      sigfoxLog.error("Event Callback - Error with JSON conversion: [{}]", parsed.error);
    } else {
      JsonReader r(*parsed.value, "SigfoxSourceIDStruct");
      r.text("sourceId", sourceId);
      if (!r.ok()) {
        sigfoxLog.error("Event Callback - Error with JSON conversion: [{}]", r.error());
      } else if (debugEnabled()) {
        sigfoxLog.debug("Sigfox device error message: [{{{}}}]", sourceId);
      }
    }
    auto answer = [self = shared_from_this()] {
      net::post(self->stream_.get_executor(), [self] {
        self->send(bhttp::status::created, "application/json",
                   callbackBody("disengage handled successfully", "SUCCESS"));
      });
    };
    if (sourceId.empty()) return answer();
    sigfoxLog.info("Received message from Sigfox. SourceId: [{}]", sourceId);
    // The disengage request blocks; it runs on the blocking pool, never on an I/O thread.
    net::post(shared_->blocking, [shared = shared_, sourceId, answer] {
      if (shared->settings.disengage) shared->settings.disengage(sourceId);
      answer();
    });
  }

  void send(bhttp::status status, std::string_view contentType, std::string body) {
    auto res = std::make_shared<Response>(status, request_.version() ? request_.version() : 11);
    res->set(bhttp::field::content_type,
             beast::string_view(contentType.data(), contentType.size()));
    res->keep_alive(keepAlive_);
    if (request_.method() == bhttp::verb::head) {
      res->content_length(body.size());
    } else {
      res->body() = std::move(body);
      res->prepare_payload();
    }
    response_ = res;
    stream_.expires_after(kConnectionTimeout);
    bhttp::async_write(stream_, *res,
                       beast::bind_front_handler(&Session::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, std::size_t) {
    response_.reset();
    if (ec || !keepAlive_) return close();
    request_ = {};
    read();
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (drainBeforeClose_) drain(0);
  }

  // Closing with an unread body would reset the connection and could destroy the answer
  // before the client reads it; read and drop what the client still sends, for a while.
  void drain(std::size_t drained) {
    if (drained > kMaxDrain) return;
    stream_.expires_after(kDrainTime);
    stream_.async_read_some(net::buffer(drainBuffer_), [self = shared_from_this(), drained](
                                                           beast::error_code ec, std::size_t n) {
      if (!ec) self->drain(drained + n);
    });
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Shared> shared_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::request<bhttp::string_body> request_;
  std::shared_ptr<Response> response_;
  bool keepAlive_ = true;
  bool drainBeforeClose_ = false;
  std::array<char, 16 * 1024> drainBuffer_{};
};

class Server final : public CallbackServer {
 public:
  Server(std::shared_ptr<Shared> shared, std::size_t threads)
      : shared_(std::move(shared)), threads_(threads), acceptor_(ioc_) {}

  ~Server() override { stop(); }

  std::optional<std::string> listen(const tcp::endpoint& endpoint) {
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6()) acceptor_.set_option(net::ip::v6_only(false), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fmt::format("listen tcp {}: {}", endpointText(endpoint), ec.message());
    accept();
    for (std::size_t i = 0; i < threads_; ++i) workers_.emplace_back([this] { ioc_.run(); });
    started_ = true;
    return std::nullopt;
  }

  unsigned short port() const override { return acceptor_.local_endpoint().port(); }
  const std::shared_ptr<Shared>& shared() const { return shared_; }

  void stop() override {
    // A server that never listened leaves the shared pool to the one that does.
    if (!started_ || stopped_.exchange(true)) return;
    ioc_.stop();
    for (auto& t : workers_) t.join();
    shared_->blocking.join();
  }

 private:
  static std::string endpointText(const tcp::endpoint& e) {
    return fmt::format("{}:{}", e.address().to_string(), e.port());
  }

  void accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
      if (!acceptor_.is_open()) return;
      if (!ec) {
        acceptPause_ = kFirstAcceptPause;
        std::make_shared<Session>(std::move(s), shared_)->start();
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

  std::shared_ptr<Shared> shared_;
  std::size_t threads_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  net::steady_timer acceptTimer_{ioc_};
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

std::variant<std::unique_ptr<CallbackServer>, std::string> startCallbackServer(
    CallbackServerSettings settings) {
  if (settings.eventRoute.empty()) return std::string("the Sigfox route is empty");
  if (settings.eventRoute == settings.dataRoute ||
      settings.eventRoute + "/ping" == settings.dataRoute) {
    return fmt::format("the Sigfox routes coincide: [{}] and [{}]", settings.eventRoute,
                       settings.dataRoute);
  }
  auto endpoint = resolveListenAddress(settings.listenAddress);
  if (auto* error = std::get_if<std::string>(&endpoint)) return *error;
  const std::size_t threads = std::max<std::size_t>(1, settings.ioThreads);
  auto server = std::make_unique<Server>(std::make_shared<Shared>(std::move(settings)), threads);
  tcp::endpoint at = std::get<tcp::endpoint>(endpoint);
  auto error = server->listen(at);
  if (error && at.address().is_v6() && at.address().is_unspecified()) {
    // Without IPv6 on the host, every interface means every IPv4 interface.
    server = std::make_unique<Server>(server->shared(), threads);
    if (!server->listen(tcp::endpoint(tcp::v4(), at.port()))) error.reset();
  }
  if (error) return *error;
  return std::unique_ptr<CallbackServer>(std::move(server));
}

}  // namespace orvo
