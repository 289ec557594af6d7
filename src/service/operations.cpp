#include "service/operations.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <systemd/sd-daemon.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cache/cacheLock.h"
#include "cache/cacheTally.h"
#include "cache/callbackCache.h"
#include "core/heartbeat.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "service/stopping.h"
#include "support/jsonWriter.h"

namespace orvo {
namespace {

// A platform whose requests have failed for this long makes the service unhealthy.
constexpr std::chrono::minutes kPlatformSilence{5};
// Open connections of the metrics address at the most: Prometheus, the probes and a few people.
constexpr std::size_t kMaxConnections = 64;

http::ServerResponse report(const std::vector<std::string>& problems) {
  JsonWriter w;
  w.beginObject();
  w.key("status");
  w.value(problems.empty() ? "ok" : "unhealthy");
  if (!problems.empty()) {
    w.key("problems");
    w.beginArray();
    for (const std::string& p : problems) w.value(p);
    w.endArray();
  }
  w.endObject();
  return {problems.empty() ? 200 : 503, "application/json", w.takeText()};
}

std::vector<std::string> livenessProblems(const ProbeSources& s) {
  return s.liveness.stuckLoops(s.beats, s.clock.steady());
}

std::vector<std::string> readinessProblems(const ProbeSources& s) {
  std::vector<std::string> problems;
  // An instance without the callbacks role takes no callbacks and stores none.
  if (!s.callbacksListening) return problems;
  if (!s.callbacksListening()) problems.emplace_back("the callback server does not listen");
  if (auto problem = cacheWriteProblem(systemFileSystem(), s.cacheDirectory))
    problems.push_back(*problem);
  if (s.storeProblem) {
    if (auto problem = s.storeProblem()) problems.push_back(*problem);
  }
  return problems;
}

std::vector<std::string> healthProblems(const ProbeSources& s) {
  std::vector<std::string> problems = readinessProblems(s);
  if (!s.callbacksListening) {
    if (auto problem = cacheWriteProblem(systemFileSystem(), s.cacheDirectory))
      problems.push_back(*problem);
  }
  for (std::string& p : livenessProblems(s)) problems.push_back(std::move(p));
  if (auto problem = s.platform.problem(s.clock.steady(), kPlatformSilence)) {
    problems.push_back(*problem);
  }
  if (s.certificateProblems) {
    for (std::string& p : s.certificateProblems()) problems.push_back(std::move(p));
  }
  return problems;
}

enum class Page { Metrics, Livez, Readyz, Health, Status, StatusJson, Unknown };

Page pageOf(std::string_view path) {
  if (path == "/metrics") return Page::Metrics;
  if (path == "/livez") return Page::Livez;
  if (path == "/readyz") return Page::Readyz;
  if (path == "/health") return Page::Health;
  if (path == "/status") return Page::Status;
  if (path == "/status.json") return Page::StatusJson;
  return Page::Unknown;
}

// What the token guards: the figures, device identifiers, record texts and the platform's
// answers; the probes stay open for the orchestrator.
bool wantsToken(Page page) {
  return page == Page::Metrics || page == Page::Status || page == Page::StatusJson;
}

bool isProbe(Page page) {
  return page == Page::Livez || page == Page::Readyz || page == Page::Health;
}

// One thread running the tasks handed to it, one after another.
class TaskThread {
 public:
  TaskThread() : thread_([this] { run(); }) {}
  ~TaskThread() { stop(); }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }
  // The task in hand is finished; those not started are dropped.
  void stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      dropped.swap(tasks_);
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stopped_ || !tasks_.empty(); });
        if (stopped_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopped_ = false;
  std::thread thread_;
};

// The cache directory's figures for /metrics and the status page, as the tally keeps them: no
// request counts the directory. The oldest file's age is the time since it was stored.
class DirectoryFigures {
 public:
  DirectoryFigures(std::string directory, Clock& clock)
      : clock_(clock), tally_(std::move(directory), clock) {}

  CacheFigures read() {
    const CacheTally::Figures tallied = tally_.figures();
    CacheFigures out;
    out.waiting = static_cast<std::int64_t>(tallied.waiting);
    out.rejected = static_cast<std::int64_t>(tallied.rejected);
    out.counted = tallied.counted;
    if (tallied.oldest) {
      out.oldestSeconds = std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::seconds>(clock_.wall() - *tallied.oldest)
                 .count());
    }
    metrics::cacheBacklog(tallied.waiting, std::chrono::seconds(out.oldestSeconds));
    metrics::cacheRejected(tallied.rejected);
    return out;
  }

 private:
  Clock& clock_;
  CacheTally tally_;
};

// What the metrics address answers, and the two threads it answers on.
class Pages {
 public:
  Pages(ProbeSources sources, std::string token)
      : sources_(std::move(sources)),
        token_(std::move(token)),
        figures_(sources_.cacheDirectory, sources_.clock) {}

  // On an I/O thread, before any body: a wrong path or a missing token is answered at once.
  std::optional<http::ServerResponse> checkHeader(const http::ServerRequest& head) const {
    const Page page = pageOf(head.path());
    if (page == Page::Unknown) {
      return http::ServerResponse{404, "text/plain; charset=utf-8", "404 page not found\n"};
    }
    if (wantsToken(page) && !http::bearerTokenMatches(head.headers, token_)) {
      return http::ServerResponse{401, "text/plain; charset=utf-8", "401 missing or wrong token\n"};
    }
    // No page takes a body: one announced is refused before a byte of it is read.
    const auto length = http::findHeader(head.headers, "Content-Length");
    if ((length && *length != "0") || http::findHeader(head.headers, "Transfer-Encoding")) {
      return http::ServerResponse{413, "text/plain; charset=utf-8",
                                  "413 no request here takes a body\n"};
    }
    return std::nullopt;
  }

  void handle(const http::ServerRequest& request, http::Respond respond) {
    const Page page = pageOf(request.path());
    (isProbe(page) ? probes_ : pages_).post([this, page, respond = std::move(respond)] {
      respond(answer(page));
    });
  }

  void stop() {
    probes_.stop();
    pages_.stop();
  }

 private:
  http::ServerResponse answer(Page page) {
    switch (page) {
      case Page::Livez:
        return report(livenessProblems(sources_));
      case Page::Readyz:
        return report(readinessProblems(sources_));
      case Page::Health:
        return report(healthProblems(sources_));
      case Page::Metrics:
        figures_.read();
        return {200, "text/plain; version=0.0.4; charset=utf-8", metrics::exposition()};
      case Page::Status:
        return {200, "text/html; charset=utf-8", renderStatusHtml(status())};
      case Page::StatusJson:
        return {200, "application/json", renderStatusJson(status())};
      case Page::Unknown:
        break;
    }
    return {404, "text/plain; charset=utf-8", "404 page not found\n"};
  }

  StatusReport status() {
    return gatherStatus(figures_.read(), sources_.status, sources_.platform, sources_.clock,
                        healthProblems(sources_));
  }

  ProbeSources sources_;
  std::string token_;
  DirectoryFigures figures_;
  TaskThread probes_;  // /livez, /readyz, /health: nothing else
  TaskThread pages_;   // /metrics, /status, /status.json
};

// The HTTP server with the pages its handler uses; the threads stop after it.
class OperationsServer final : public http::Server {
 public:
  OperationsServer(std::unique_ptr<Pages> pages, std::unique_ptr<http::Server> server)
      : pages_(std::move(pages)), server_(std::move(server)) {}
  ~OperationsServer() override {
    stop();
    server_.reset();
  }

  std::string address() const override { return server_->address(); }
  unsigned short port() const override { return server_->port(); }
  // The requests in hand are answered first, then the threads that answer them end.
  void stop() override {
    server_->stop();
    pages_->stop();
  }
  std::size_t openConnections() const override { return server_->openConnections(); }
  std::size_t evictedConnections() const override { return server_->evictedConnections(); }

 private:
  std::unique_ptr<Pages> pages_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace

void notifyReady() { sd_notify(0, "READY=1"); }

void notifyStopping() { sd_notify(0, "STOPPING=1"); }

void startWatchdog(bool cacheMonitorRuns, Clock& clock) {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  const LivenessJudge judge(std::chrono::microseconds(usec), cacheMonitorRuns);
  std::thread([judge, &clock] {
    runWatchdog(
        judge, loopHeartbeats(), clock, [] { return !stopRequested(); },
        [] { sd_notify(0, "WATCHDOG=1"); });
  }).detach();
}

void runWatchdog(const LivenessJudge& judge, const Heartbeats& beats, Clock& clock,
                 const std::function<bool()>& keepGoing, const std::function<void()>& notify) {
  bool stuck = false;
  while (keepGoing()) {
    const std::vector<std::string> stuckLoops = judge.stuckLoops(beats, clock.steady());
    if (stuckLoops.empty()) notify();
    // Said once, so that the restart that follows has its reason in the records.
    if (!stuckLoops.empty() && !stuck) {
      Log().error("{}: the watchdog stops, and the service manager restarts the service",
                  fmt::join(stuckLoops, "; "));
    }
    stuck = !stuckLoops.empty();
    // A sleep cut short for another reason (the singleton steps withdrawn) is no reason to ask
    // again early.
    const Clock::Steady next = clock.steady() + judge.interval();
    while (keepGoing() && clock.steady() < next) clock.sleepUntil(next);
  }
}

Expected<std::unique_ptr<http::Server>> startOperationsServer(const std::string& address,
                                                              ProbeSources sources,
                                                              OperationsAccess access) {
  http::ServerSettings settings;
  settings.listenAddress = address;
  settings.ioThreads = 1;
  settings.maxConnections = kMaxConnections;
  settings.maxConnectionsPerSource = access.maxConnectionsPerSource;
  // No page takes a body (checkHeader refuses one); a large one is refused by its length.
  settings.maxBody = 1024;
  settings.tls = access.tls;
  auto pages = std::make_unique<Pages>(std::move(sources), std::move(access.token));
  settings.checkHeader = [pages = pages.get()](const http::ServerRequest& head) {
    return pages->checkHeader(head);
  };
  auto started = http::startServer(
      settings, [pages = pages.get()](http::ServerRequest request, http::Respond respond) {
        pages->handle(request, std::move(respond));
      });
  if (!started) return Unexpected(started.error());
  return std::unique_ptr<http::Server>(
      std::make_unique<OperationsServer>(std::move(pages), std::move(*started)));
}

}  // namespace orvo
