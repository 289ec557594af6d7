/*
 * Runs a small HTTP server on one I/O thread and answers from routes that other threads script.
 * start() opens the acceptor and launches the thread; accept() makes a Session per connection,
 * which goes round through read(), onRead() and perform(). Between reading and answering, take()
 * records the request, wakes waiting callers and picks the answer. One mutex guards the script and
 * records shared with those callers, another puts start, stop and release in order, and sessions
 * are left to the I/O thread.
 */
#include "support/standIn.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "support/text.h"

namespace orvo {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Large enough for any body a test sends, small enough that a runaway client cannot exhaust
// the test process.
constexpr std::uint64_t kBodyLimit = 64 * 1024 * 1024;
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;

std::string text(beast::string_view view) { return std::string(view.data(), view.size()); }

// The path of a request target: without the query, and without "scheme://authority" when
// the target is in absolute form (as requests to a proxy are).
std::string pathOf(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (const std::size_t scheme = target.find("://");
      scheme != std::string_view::npos && target.find('/') > scheme) {
    // Searching from scheme + 3 skips the two slashes of "://". An authority with no path after it
    // yields "/".
    const std::size_t slash = target.find('/', scheme + 3);
    return slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
  }
  return std::string(target);
}

// HTTP allows no body with these statuses, so perform() sends neither body nor Content-Length for
// them.
bool statusWithoutBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  return http::findHeader(headers, name);
}

Answer Answer::of(int status, std::string body, http::Headers headers) {
  Answer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.headers = std::move(headers);
  return answer;
}

Answer Answer::json(int status, std::string body) {
  return of(status, std::move(body), {{"Content-Type", "application/json"}});
}

Answer Answer::hang() {
  Answer answer;
  answer.kind = Kind::Hang;
  return answer;
}

Answer Answer::close() {
  Answer answer;
  answer.kind = Kind::Close;
  return answer;
}

Answer Answer::drip(std::string bytes, std::chrono::milliseconds interval) {
  Answer answer = raw(std::move(bytes));
  answer.kind = Kind::Drip;
  answer.interval = interval;
  return answer;
}

Answer Answer::stall(std::string bytes) {
  Answer answer = raw(std::move(bytes));
  answer.kind = Kind::Stall;
  return answer;
}

Answer Answer::raw(std::string bytes) {
  Answer answer;
  answer.kind = Kind::Raw;
  answer.bytes = std::move(bytes);
  return answer;
}

struct StandIn::Impl {
  class Session;

  struct Route {
    std::string method;
    std::string path;
    Responder responder;
  };

  // Declared before the acceptor, which is built on it and so must be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::mutex control;  // start and stop, one at a time
  bool running = false;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  // Notified by take() after each recorded request; waitUntil() waits on it with mutex.
  mutable std::condition_variable recorded;
  std::vector<RecordedRequest> requests;
  std::vector<Route> routes;
  Answer fallback = Answer::of(404, "404 page not found\n");
  Observer observer;
  std::uint64_t accepted = 0;

  // Weak, so the list does not keep finished connections alive; the handlers of pending operations
  // own the sessions.
  std::vector<std::weak_ptr<Session>> sessions;  // I/O thread only

  void start(std::uint16_t wanted);
  void stop();
  void accept();
  void setRoute(std::string_view method, std::string_view path, Responder responder);
  // Records the request and finds its answer.
  Answer take(RecordedRequest request);
};

// One connection, handling one exchange at a time. Each asynchronous handler captures a shared
// pointer to the session, so the object lives as long as an operation is pending and goes when
// none is left. It runs on the I/O thread alone and needs no lock of its own.
class StandIn::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(StandIn::Impl& owner, tcp::socket socket, std::uint64_t id)
      : owner_(owner), socket_(std::move(socket)), timer_(owner.io), id_(id) {}

  void start() { read(); }

  // May run more than once for a connection: closing makes pending operations complete with an
  // error, and their handlers call it again. The repeat finds no hook left and ignores the socket
  // errors.
  void shutdown() {
    endExchange();
    closed_ = true;
    timer_.cancel();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // Leaves delayed and dripping answers alone. A stall counts as hung only once its bytes are
  // written, since hang() sets the flag then.
  void releaseIfHung() {
    if (hung_) shutdown();
  }

 private:
  void read() {
    if (closed_) return;
    // A parser takes a single message, so each request needs a new one. buffer_ is kept, because
    // it may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    parser_->header_limit(kHeaderLimit);
    bhttp::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    // End of stream, a reset, a malformed request or shutdown(): the connection is done.
    if (ec || closed_) return shutdown();
    const auto& message = parser_->get();
    RecordedRequest request;
    request.method = text(message.method_string());
    request.target = text(message.target());
    request.path = pathOf(request.target);
    // Cuts at the first "?": "/a?b=1?c" gives the query "b=1?c".
    if (const std::size_t mark = request.target.find('?'); mark != std::string::npos) {
      request.query = request.target.substr(mark + 1);
    }
    // Beast codes the version as major * 10 + minor, so 11 becomes "HTTP/1.1".
    request.version = "HTTP/" + std::to_string(message.version() / 10) + "." +
                      std::to_string(message.version() % 10);
    for (const auto& field : message) {
      request.headers.push_back({text(field.name_string()), text(field.value())});
    }
    request.body = message.body();
    request.arrival = std::chrono::steady_clock::now();
    request.connection = id_;
    // These three are kept in the session because perform() needs them, perhaps only after a
    // delay.
    keepAlive_ = message.keep_alive();
    version_ = message.version();
    head_ = message.method() == bhttp::verb::head;

    Answer answer = owner_.take(std::move(request));
    // The session takes over the hook so that endExchange() can run it once. Clearing the answer's
    // own copy keeps the delay handler below from holding it too.
    onEnd_ = std::move(answer.onEnd);
    answer.onEnd = nullptr;
    // Tested before the delay, which therefore has no effect on a hanging answer.
    if (answer.kind == Answer::Kind::Hang) return hang();
    if (answer.delay.count() > 0) {
      timer_.expires_after(answer.delay);
      timer_.async_wait(
          [self = shared_from_this(), answer = std::move(answer)](beast::error_code waited) {
            // An error means shutdown() cancelled the timer; closed_ catches an expiry that was
            // already queued when shutdown() ran.
            if (waited || self->closed_) return self->shutdown();
            self->perform(answer);
          });
      return;
    }
    perform(answer);
  }

  // Holds the connection open, sending nothing, until release() or stop().
  void hang() {
    hung_ = true;
    // The wait practically never expires. Its pending handler keeps the session alive while
    // nothing is read or written, until shutdown() cancels the timer.
    timer_.expires_at(asio::steady_timer::time_point::max());
    timer_.async_wait([self = shared_from_this()](beast::error_code) { self->shutdown(); });
  }

  // Each path ends in shutdown(), hang() or, for a kept connection, the next read(). A path
  // without one of these would drop the last handler and with it the session.
  void perform(const Answer& answer) {
    switch (answer.kind) {
      case Answer::Kind::Close:
      case Answer::Kind::Hang:
        return shutdown();
      case Answer::Kind::Raw:
        // async_write() does not copy the bytes it is given, and the answer may be gone before the
        // write ends, so they move into a member first. Drip and Stall do the same.
        raw_ = answer.bytes;
        asio::async_write(
            socket_, asio::buffer(raw_),
            [self = shared_from_this()](beast::error_code, std::size_t) { self->shutdown(); });
        return;
      case Answer::Kind::Drip:
        raw_ = answer.bytes;
        return drip(0, answer.interval);
      case Answer::Kind::Stall:
        raw_ = answer.bytes;
        asio::async_write(socket_, asio::buffer(raw_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->shutdown();
                            self->hang();
                          });
        return;
      case Answer::Kind::Respond:
        break;
    }
    // A member, because it must outlive the asynchronous write. Starting from a new response drops
    // the headers and body of the previous answer on this connection.
    response_ = bhttp::response<bhttp::string_body>{};
    response_.version(version_);
    try {
      // Beast throws for a status above 999, so a scripted 1000 goes out as 500.
      response_.result(static_cast<unsigned>(answer.status));
    } catch (const std::exception&) {
      response_.result(bhttp::status::internal_server_error);
    }
    if (!answer.reason.empty()) response_.reason(answer.reason);
    for (const http::Header& header : answer.headers) {
      // insert() keeps repeated names as separate headers, where set() would leave just the last.
      // A scripted Content-Length is skipped, as the length is derived from the body below.
      if (!equalFold(header.name, "Content-Length")) response_.insert(header.name, header.value);
    }
    if (!statusWithoutBody(answer.status)) {
      // A HEAD request gets the length but not the body: for "hello" the answer says
      // Content-Length 5 and ends after the headers.
      response_.content_length(answer.body.size());
      if (!head_) response_.body() = answer.body;
    }
    // The connection stays open only if both the request and the answer allow it.
    const bool keep = keepAlive_ && !answer.closeAfter;
    response_.keep_alive(keep);
    bhttp::async_write(socket_, response_,
                       [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
                         // Must come before read(), so that this exchange's hook has run before
                         // the next request stores its own.
                         self->endExchange();
                         if (ec || !keep) return self->shutdown();
                         self->read();
                       });
  }

  void endExchange() {
    if (!onEnd_) return;
    // Moved out and cleared before the call, so a later shutdown(), or one caused by the hook
    // itself, finds nothing to run again.
    const std::function<void()> hook = std::move(onEnd_);
    onEnd_ = nullptr;
    hook();
  }

  // Writes the byte at this index, waits, then goes on to the next. For "abc" it writes indexes 0,
  // 1 and 2 and closes at 3, so one interval also passes between the last byte and the close.
  // Empty bytes close at once.
  void drip(std::size_t at, std::chrono::milliseconds interval) {
    if (at >= raw_.size() || closed_) return shutdown();
    asio::async_write(socket_, asio::buffer(raw_.data() + at, 1),
                      [self = shared_from_this(), at, interval](beast::error_code ec, std::size_t) {
                        if (ec) return self->shutdown();
                        self->timer_.expires_after(interval);
                        self->timer_.async_wait([self, at, interval](beast::error_code waited) {
                          if (waited) return self->shutdown();
                          self->drip(at + 1, interval);
                        });
                      });
  }

  StandIn::Impl& owner_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::uint64_t id_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::response<bhttp::string_body> response_;
  std::string raw_;
  std::function<void()> onEnd_;  // of the exchange in progress
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
  bool hung_ = false;
  bool closed_ = false;
};

// Callers hold control and make sure the server is not running. If opening or binding fails, the
// acceptor is closed again and running stays false, so another attempt can follow.
void StandIn::Impl::start(std::uint16_t wanted) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), wanted);
  try {
    acceptor.open(endpoint.protocol());
    // Lets restart() take the same port while old connections linger in TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    // With port 0 the system picks one; storing it lets restart() bind the same number.
    port = acceptor.local_endpoint().port();
  } catch (...) {
    beast::error_code ignored;
    acceptor.close(ignored);
    throw;
  }
  // After an earlier run() ended for lack of work, the context would make the next run() return at
  // once without this. accept() then queues work before the thread starts, for the same reason.
  io.restart();
  accept();
  thread = std::thread([this] {
    for (;;) {
      // An exception from a handler, such as a throwing onEnd hook, leaves run(); it can be called
      // again without restart().
      try {
        io.run();
        return;
      } catch (const std::exception&) {
        // One broken exchange must not end the stand-in; carry on with the others.
      }
    }
  });
  running = true;
}

void StandIn::Impl::stop() {
  if (!running) return;
  // Posted because the acceptor and sessions belong to the I/O thread. Closing them all leaves no
  // work, which is what ends run().
  asio::post(io, [this] {
    beast::error_code ignored;
    acceptor.close(ignored);
    for (const auto& weak : sessions) {
      if (auto session = weak.lock()) session->shutdown();
    }
    sessions.clear();
  });
  // run() returns once the last connection has wound down.
  thread.join();
  running = false;
}

void StandIn::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // stop() closes the acceptor, which completes the pending accept; returning here ends the
    // chain. Any other error just leads to the next accept.
    if (!acceptor.is_open()) return;
    if (!ec) {
      std::uint64_t id;
      {
        std::lock_guard lock(mutex);
        id = ++accepted;
      }
      auto session = std::make_shared<Session>(*this, std::move(socket), id);
      // Drops the entries of finished connections, so the list does not grow with every connection
      // accepted.
      std::erase_if(sessions, [](const std::weak_ptr<Session>& weak) { return weak.expired(); });
      sessions.push_back(session);
      session->start();
    }
    accept();
  });
}

// Method and path together identify a route. A replaced route keeps its place in the list, and
// requests already taken keep the responder they copied.
void StandIn::Impl::setRoute(std::string_view method, std::string_view path, Responder responder) {
  std::lock_guard lock(mutex);
  auto same = [&](const Route& route) { return route.method == method && route.path == path; };
  if (auto found = std::find_if(routes.begin(), routes.end(), same); found != routes.end()) {
    found->responder = std::move(responder);
  } else {
    routes.push_back({std::string(method), std::string(path), std::move(responder)});
  }
}

Answer StandIn::Impl::take(RecordedRequest request) {
  // Copies taken under the lock, so they can run after it is released even if another thread
  // replaces the route or observer meanwhile.
  Responder responder;
  Observer watcher;
  Answer answer;
  {
    std::lock_guard lock(mutex);
    // Recorded before any answer is chosen, so waiting callers also see requests that hang.
    requests.push_back(request);
    const Route* match = nullptr;
    for (const Route& route : routes) {
      if (route.path != request.path) continue;
      if (route.method == request.method) {
        match = &route;
        break;
      }
      // Remembers the first any-method route but keeps looking for an exact one. With routes ""
      // and "GET" on /a, GET takes the second and POST the first, whatever their order.
      if (route.method.empty() && match == nullptr) match = &route;
    }
    if (match != nullptr) {
      responder = match->responder;
    } else {
      answer = fallback;
    }
    watcher = observer;
  }
  recorded.notify_all();
  // Outside the lock: a responder or observer may well look at the records.
  try {
    // An exception from the observer also gives a 500, and the responder is then not called.
    if (watcher) watcher(request);
    if (responder) answer = responder(request);
  } catch (const std::exception& e) {
    answer = Answer::of(500, e.what());
  }
  return answer;
}

StandIn::StandIn(std::uint16_t port) : impl_(std::make_shared<Impl>()) {
  std::lock_guard lock(impl_->control);
  impl_->start(port);
}

StandIn::~StandIn() {
  std::lock_guard lock(impl_->control);
  impl_->stop();
}

std::uint16_t StandIn::port() const { return impl_->port; }

std::string StandIn::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Every matching request gets its own copy of the answer, its onEnd hook included.
void StandIn::answer(std::string_view method, std::string_view path, Answer answer) {
  impl_->setRoute(method, path,
                  [answer = std::move(answer)](const RecordedRequest&) { return answer; });
}

void StandIn::answerInTurn(std::string_view method, std::string_view path,
                           std::vector<Answer> answers) {
  // Responders run on the one I/O thread only, so the turn needs no lock.
  auto turn = std::make_shared<std::size_t>(0);
  impl_->setRoute(method, path, [answers = std::move(answers), turn](const RecordedRequest&) {
    // Without this check, size() - 1 below would wrap around for an empty list.
    if (answers.empty()) return Answer::of(500, "no answers scripted\n");
    // With three answers the indexes run 0, 1, 2, 2 and so on.
    const std::size_t index = std::min(*turn, answers.size() - 1);
    ++*turn;
    return answers[index];
  });
}

void StandIn::handle(std::string_view method, std::string_view path, Responder responder) {
  impl_->setRoute(method, path, std::move(responder));
}

void StandIn::answerOthers(Answer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(answer);
}

void StandIn::observe(Observer observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->observer = std::move(observer);
}

std::vector<RecordedRequest> StandIn::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<RecordedRequest> StandIn::requestsTo(std::string_view path) const {
  std::vector<RecordedRequest> matching;
  std::lock_guard lock(impl_->mutex);
  for (const RecordedRequest& request : impl_->requests) {
    if (request.path == path) matching.push_back(request);
  }
  return matching;
}

// Later waits count from zero again, while connections() and the connection numbers carry on.
void StandIn::clearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

std::size_t StandIn::connections() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(impl_->accepted);
}

bool StandIn::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  return waitUntil([count](const std::vector<RecordedRequest>& all) { return all.size() >= count; },
                   timeout);
}

bool StandIn::waitForRequestsTo(std::string_view path, std::size_t count,
                                std::chrono::milliseconds timeout) const {
  return waitUntil(
      [path, count](const std::vector<RecordedRequest>& all) {
        return static_cast<std::size_t>(std::count_if(
                   all.begin(), all.end(),
                   [&](const RecordedRequest& r) { return r.path == path; })) >= count;
      },
      timeout);
}

// The condition is tested before the first wait, so requests recorded earlier count. It runs with
// the mutex held and must not call requests() or other members that lock it.
bool StandIn::waitUntil(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->recorded.wait_for(lock, timeout, [&] { return done(impl_->requests); });
}

void StandIn::release() {
  std::lock_guard lock(impl_->control);
  // With no thread running, the posted work would stay queued until the next start().
  if (!impl_->running) return;
  // Returns without waiting for the I/O thread, so the connections may close slightly later.
  asio::post(impl_->io, [impl = impl_.get()] {
    for (const auto& weak : impl->sessions) {
      if (auto session = weak.lock()) session->releaseIfHung();
    }
  });
}

void StandIn::stop() {
  std::lock_guard lock(impl_->control);
  impl_->stop();
}

void StandIn::restart() {
  std::lock_guard lock(impl_->control);
  // Does nothing while the server is running.
  if (!impl_->running) impl_->start(impl_->port);
}

}  // namespace orvo
