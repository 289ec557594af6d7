#include "support/httpEngine.h"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>

#include "support/check.h"
#include "support/httpExchange.h"

namespace orvo::http {

struct Engine::Running {
  void* handle = nullptr;
  detail::ExchangePtr exchange;
  Done done;
};

namespace {

CURLM* multiOf(void* multi) { return static_cast<CURLM*>(multi); }

// The longest wait with nothing to wait for: a post or a wake ends it sooner.
constexpr long kLongestWait = 60'000;  // milliseconds

}  // namespace

struct Engine::SocketHooks {
  // libcurl says what it waits for on a socket, only when that changes: an epoll_ctl only when
  // the watched events do.
  static int onSocket(CURL*, curl_socket_t socket, int what, void* engine, void*) {
    auto& self = *static_cast<Engine*>(engine);
    Watch& watch = self.watchOf(socket);
    if (what == CURL_POLL_REMOVE) {
      if (watch.ours) {
        watch.idle = true;
      } else {
        if (watch.registered) ::epoll_ctl(self.epoll_, EPOLL_CTL_DEL, socket, nullptr);
        watch = {};
      }
      return 0;
    }
    const std::uint32_t events =
        (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
    watch.idle = false;
    if (watch.registered && watch.events == events) return 0;
    epoll_event event{};
    event.events = events;
    event.data.fd = socket;
    if (watch.registered) {
      if (::epoll_ctl(self.epoll_, EPOLL_CTL_MOD, socket, &event) != 0 && errno == ENOENT) {
        ::epoll_ctl(self.epoll_, EPOLL_CTL_ADD, socket, &event);
      }
    } else if (::epoll_ctl(self.epoll_, EPOLL_CTL_ADD, socket, &event) != 0 && errno == EEXIST) {
      ::epoll_ctl(self.epoll_, EPOLL_CTL_MOD, socket, &event);
    }
    watch.registered = true;
    watch.events = events;
    return 0;
  }

  // As libcurl opens a connection's socket itself; a new descriptor is watched by nothing yet.
  static curl_socket_t open(void* engine, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t socket = ::socket(address->family, address->socktype, address->protocol);
    if (socket != CURL_SOCKET_BAD) {
      Watch& watch = static_cast<Engine*>(engine)->watchOf(socket);
      watch = {};
      watch.ours = true;
    }
    return socket;
  }

  static int close(void* engine, curl_socket_t socket) {
    auto& self = *static_cast<Engine*>(engine);
    Watch& watch = self.watchOf(socket);
    if (watch.registered) ::epoll_ctl(self.epoll_, EPOLL_CTL_DEL, socket, nullptr);
    watch = {};
    return ::close(socket);
  }
};

Engine::Watch& Engine::watchOf(int socket) {
  const auto at = static_cast<std::size_t>(socket);
  if (at >= watches_.size()) watches_.resize(at + 1);
  return watches_[at];
}

Engine::Engine(Clock& clock, std::size_t keptConnections) : clock_(clock) {
  (void)detail::initialiseLibrary();
  CURLM* multi = curl_multi_init();
  // Idle connections kept for reuse: as many as requests may run at once. Each is a descriptor
  // the callback server's cap leaves free.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(keptConnections));
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &SocketHooks::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::onCurlTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  multi_ = multi;
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
  thread_ = std::thread([this] { run(); });
}

int Engine::onCurlTimer(void*, long milliseconds, void* engine) {
  auto& self = *static_cast<Engine*>(engine);
  if (milliseconds < 0) {
    self.curlDue_.reset();
  } else {
    self.curlDue_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  }
  return 0;
}

void Engine::runCurl(long wait) {
  if (curlDue_) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*curlDue_ - std::chrono::steady_clock::now())
            .count();
    wait = std::min<long>(wait, std::max<long>(left, 0));
  }
  epoll_event events[256];
  const int n = ::epoll_wait(epoll_, events, 256, static_cast<int>(wait));
  CURLM* multi = multiOf(multi_);
  int active = 0;
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;
    if (fd == wake_) {
      std::uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
      continue;
    }
    if (Watch& watch = watchOf(fd); watch.idle) {
      // News on a connection kept idle (the peer closed it, most likely): libcurl finds out when
      // it takes the connection up again; until then nothing watches it.
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      watch.registered = false;
      continue;
    }
    int flags = 0;
    if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
    if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
    if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
    curl_multi_socket_action(multi, fd, flags, &active);
  }
  if (curlDue_ && *curlDue_ <= std::chrono::steady_clock::now()) {
    curlDue_.reset();
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &active);
  }
  finishDone();
}

Engine::~Engine() { stop(); }

void Engine::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake();
  thread_.join();
  curl_multi_cleanup(multiOf(multi_));
  ::close(epoll_);
  ::close(wake_);
  std::lock_guard lock(mutex_);
  multi_ = nullptr;
}

void Engine::start(Client client, Request request, Done done) {
  // On its own thread (the delivery's requests) the exchange is handed to libcurl at once, which
  // takes it up at its next turn; `done` still comes later, never within this call.
  if (onEngineThread()) return startNow(client, std::move(request), std::move(done));
  post([this, client, request = std::move(request), done = std::move(done)]() mutable {
    startNow(client, std::move(request), std::move(done));
  });
}

void Engine::post(Task task) {
  // The engine's own thread is awake: it looks at what was posted before it waits again.
  const bool awake = onEngineThread();
  {
    std::unique_lock lock(mutex_);
    if (!finished_) {
      const bool first = posted_.empty();
      posted_.push_back(std::move(task));
      // One wake for a run of posts: the loop takes them all at once.
      if (first && !awake) {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
      }
      return;
    }
  }
  // The thread is gone: what is asked of it now runs here, and its exchanges fail at once.
  task();
}

bool Engine::ownsTimers() {
  if (onEngineThread()) return true;
  std::lock_guard lock(mutex_);
  return finished_;
}

Engine::TimerId Engine::createTimer(Task fire) {
  ORVO_CHECK(ownsTimers(), "a timer created off the engine's thread");
  timers_.emplace(++nextTimer_, Timer{std::move(fire), std::nullopt});
  return nextTimer_;
}

void Engine::enableTimerAt(TimerId id, Clock::Steady when) {
  ORVO_CHECK(ownsTimers(), "a timer enabled off the engine's thread");
  const auto found = timers_.find(id);
  if (found == timers_.end()) return;
  if (found->second.due) due_.erase({*found->second.due, id});
  found->second.due = when;
  due_.emplace(when, id);
}

void Engine::cancelTimer(TimerId id) {
  ORVO_CHECK(ownsTimers(), "a timer cancelled off the engine's thread");
  const auto found = timers_.find(id);
  if (found == timers_.end() || !found->second.due) return;
  due_.erase({*found->second.due, id});
  found->second.due.reset();
}

void Engine::destroyTimer(TimerId id) {
  ORVO_CHECK(ownsTimers(), "a timer destroyed off the engine's thread");
  cancelTimer(id);
  timers_.erase(id);
}

void Engine::wake() {
  post([] {});
}

// A timer's task may enable, cancel or destroy any timer, itself included.
void Engine::runDueTimers() {
  const Clock::Steady now = clock_.steady();
  while (!due_.empty() && due_.begin()->first <= now) {
    const TimerId id = due_.begin()->second;
    due_.erase(due_.begin());
    const auto found = timers_.find(id);
    if (found == timers_.end()) continue;
    found->second.due.reset();
    // A copy: the task may destroy its timer.
    const Task fire = found->second.fire;
    fire();
  }
}

long Engine::untilNextTimer() const {
  if (due_.empty()) return -1;
  const auto left = due_.begin()->first - clock_.steady();
  if (left <= Clock::Steady::duration::zero()) return 0;
  // Rounded up: a wait that ends before the time comes would only spin.
  return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void Engine::startNow(Client client, Request request, Done done) {
  auto exchange = detail::prepareExchange(client, std::move(request));
  if (!exchange) {
    // Never from within start: answered in this round, after the task that started it.
    post([done = std::move(done), error = exchange.error()] { done(Result::failure(error)); });
    return;
  }
  void* handle = detail::exchangeHandle(**exchange);
  // Its connections' sockets open and close through the engine, which so knows a descriptor
  // it watches is still the same socket (Watch).
  auto* easy = static_cast<CURL*>(handle);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &SocketHooks::open);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &SocketHooks::close);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  bool gone = false;
  {
    std::lock_guard lock(mutex_);
    gone = finished_;
  }
  if (gone || curl_multi_add_handle(multiOf(multi_), static_cast<CURL*>(handle)) != CURLM_OK) {
    Result failed = detail::finishExchange(**exchange, CURLE_FAILED_INIT);
    post([done = std::move(done), failed = std::move(failed)] { done(failed); });
    return;
  }
  running_.push_back(Running{handle, std::move(*exchange), std::move(done)});
}

// Hands every finished exchange its result.
void Engine::finishDone() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multiOf(multi_), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* handle = message->easy_handle;
    const CURLcode rc = message->data.result;
    curl_multi_remove_handle(multiOf(multi_), handle);
    const auto found = std::find_if(running_.begin(), running_.end(),
                                    [handle](const Running& r) { return r.handle == handle; });
    if (found == running_.end()) continue;
    // Out of the list before its Done runs, which may start more.
    Running running = std::move(*found);
    if (found != running_.end() - 1) *found = std::move(running_.back());
    running_.pop_back();
    running.done(detail::finishExchange(*running.exchange, rc));
  }
}

void Engine::run() {
  loopThread_.store(std::this_thread::get_id());
  // Named so that a look at the process's threads (top -H, /proc) tells the road's share.
  (void)::pthread_setname_np(::pthread_self(), "orvo-engine");
  std::vector<Task> tasks;
  for (;;) {
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(posted_);
      stopping = stopping_;
    }
    // Timers first: a task posted after the clock moved sees what the timers made of it.
    if (!stopping) runDueTimers();
    for (Task& task : tasks) task();
    tasks.clear();
    if (stopping) break;
    long wait = untilNextTimer();
    if (wait < 0) wait = kLongestWait;
    {
      std::lock_guard lock(mutex_);
      if (!posted_.empty() || stopping_) wait = 0;
    }
    runCurl(std::min(wait, kLongestWait));
  }
  // What still runs ends as a failure; what its Done posts runs too, until nothing is left.
  for (;;) {
    for (Running& running : running_) {
      curl_multi_remove_handle(multiOf(multi_), static_cast<CURL*>(running.handle));
      post([ended = std::make_shared<Running>(std::move(running))] {
        (void)detail::finishExchange(*ended->exchange, CURLE_ABORTED_BY_CALLBACK);
        ended->done(Result::failure("given up: the engine is stopping"));
      });
    }
    running_.clear();
    {
      std::lock_guard lock(mutex_);
      tasks.swap(posted_);
      // Finished under the same lock that found nothing left: a post from another thread either
      // came before and runs here, or comes after and runs on its caller.
      if (tasks.empty()) {
        finished_ = true;
        break;
      }
    }
    for (Task& task : tasks) task();
    tasks.clear();
  }
}

Result sendThrough(Engine& engine, Client client, const Request& request) {
  std::promise<Result> answered;
  std::future<Result> result = answered.get_future();
  engine.start(client, request, [&answered](Result r) { answered.set_value(std::move(r)); });
  return result.get();
}

}  // namespace orvo::http
