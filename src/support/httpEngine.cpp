#include "support/httpEngine.h"

#include <curl/curl.h>

#include <algorithm>
#include <future>

#include "support/httpExchange.h"

namespace orvo::http {

struct Engine::Running {
  detail::ExchangePtr exchange;
  Done done;
};

namespace {

CURLM* multiOf(void* multi) { return static_cast<CURLM*>(multi); }

}  // namespace

Engine::Engine() {
  (void)detail::initialiseLibrary();
  CURLM* multi = curl_multi_init();
  // Idle connections kept for reuse: as many as requests may run at once, and more.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 2048L);
  multi_ = multi;
  thread_ = std::thread([this] { run(); });
}

Engine::~Engine() { stop(); }

void Engine::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  curl_multi_wakeup(multiOf(multi_));
  thread_.join();
  curl_multi_cleanup(multiOf(multi_));
  std::lock_guard lock(mutex_);
  multi_ = nullptr;
}

void Engine::start(Client client, Request request, Done done) {
  post([this, client, request = std::move(request), done = std::move(done)]() mutable {
    startNow(client, std::move(request), std::move(done));
  });
}

void Engine::post(Task task) {
  {
    std::unique_lock lock(mutex_);
    if (!finished_) {
      posted_.push_back(std::move(task));
      curl_multi_wakeup(multiOf(multi_));
      return;
    }
  }
  // The thread is gone: what is asked of it now runs here, and its exchanges fail at once.
  task();
}

std::size_t Engine::addTick(Task tick) {
  ticks_.emplace(++nextTick_, std::move(tick));
  return nextTick_;
}

void Engine::removeTick(std::size_t id) { ticks_.erase(id); }

void Engine::startNow(Client client, Request request, Done done) {
  auto exchange = detail::prepareExchange(client, std::move(request));
  if (!exchange) {
    // Never from within start: answered in this round, after the task that started it.
    post([done = std::move(done), error = exchange.error()] { done(Result::failure(error)); });
    return;
  }
  void* handle = detail::exchangeHandle(**exchange);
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
  running_[handle] = std::make_unique<Running>(Running{std::move(*exchange), std::move(done)});
}

// Hands every finished exchange its result.
void Engine::finishDone() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multiOf(multi_), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* handle = message->easy_handle;
    const CURLcode rc = message->data.result;
    curl_multi_remove_handle(multiOf(multi_), handle);
    auto found = running_.find(handle);
    if (found == running_.end()) continue;
    std::unique_ptr<Running> running = std::move(found->second);
    running_.erase(found);
    running->done(detail::finishExchange(*running->exchange, rc));
  }
}

void Engine::run() {
  CURLM* multi = multiOf(multi_);
  std::vector<Task> tasks;
  auto lastTick = std::chrono::steady_clock::now();
  for (;;) {
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(posted_);
      stopping = stopping_;
    }
    for (Task& task : tasks) task();
    tasks.clear();
    int active = 0;
    curl_multi_perform(multi, &active);
    finishDone();
    const auto now = std::chrono::steady_clock::now();
    if (now - lastTick >= kTickPeriod) {
      lastTick = now;
      // A tick may remove itself or another.
      std::vector<std::size_t> ids;
      for (const auto& entry : ticks_) ids.push_back(entry.first);
      for (const std::size_t id : ids) {
        if (const auto found = ticks_.find(id); found != ticks_.end()) found->second();
      }
    }
    if (stopping) break;
    long wait = 0;
    curl_multi_timeout(multi, &wait);
    const auto untilTick = std::chrono::duration_cast<std::chrono::milliseconds>(
        lastTick + kTickPeriod - std::chrono::steady_clock::now());
    const long period = std::max<long>(static_cast<long>(untilTick.count()), 1);
    if (wait < 0 || wait > period) wait = period;
    {
      std::lock_guard lock(mutex_);
      if (!posted_.empty() || stopping_) wait = 0;
    }
    if (wait > 0) curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
  }
  // What still runs ends as a failure; what its Done posts runs too, until nothing is left.
  for (;;) {
    for (auto& [handle, running] : running_) {
      curl_multi_remove_handle(multi, static_cast<CURL*>(handle));
      Running ended = std::move(*running);
      post([ended = std::make_shared<Running>(std::move(ended))] {
        (void)detail::finishExchange(*ended->exchange, CURLE_ABORTED_BY_CALLBACK);
        ended->done(Result::failure("given up: the engine is stopping"));
      });
    }
    running_.clear();
    {
      std::lock_guard lock(mutex_);
      tasks.swap(posted_);
    }
    if (tasks.empty()) break;
    for (Task& task : tasks) task();
    tasks.clear();
  }
  std::lock_guard lock(mutex_);
  finished_ = true;
}

Result sendThrough(Engine& engine, Client client, const Request& request) {
  std::promise<Result> answered;
  std::future<Result> result = answered.get_future();
  engine.start(client, request, [&answered](Result r) { answered.set_value(std::move(r)); });
  return result.get();
}

}  // namespace orvo::http
