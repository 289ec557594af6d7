// The event-driven client: one thread runs every exchange handed to it at once over libcurl's
// multi socket interface and epoll, so that a wake-up costs what its sockets' events cost, not
// a look at every connection; keep-alive connections are reused across all of them. An exchange
// follows the same rules as the blocking client (http.h): limits, redirects, proxy, the reading of
// the answer. Work for the engine's thread (the steps that follow an answer) is posted to it, so
// that whatever drives exchanges owns its state on one thread, without locks. Its timers run on
// the clock it is given: the loop waits until the earliest of them, whatever else runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "support/clock.h"
#include "support/http.h"
#include "support/timers.h"

namespace orvo::http {

class Engine final : public Timers {
 public:
  using Done = std::function<void(Result)>;

  // At most `keptConnections` idle connections are kept for reuse.
  explicit Engine(Clock& clock, std::size_t keptConnections = 256);
  ~Engine();
  // Ends the exchanges still running as failures (their Done runs), runs the tasks posted, and
  // joins the thread; once.
  void stop();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // From any thread. `done` runs on the engine's thread, never before start returns.
  void start(Client client, Request request, Done done);
  // From any thread: runs `task` on the engine's thread, in posting order.
  void post(Task task);
  // Timers, on the engine's clock (timers.h); a stop runs none that is still to come. On the
  // engine's thread only, or on any once that thread has finished (what is posted then runs on
  // its caller); the developer build checks it.
  Clock& clock() override { return clock_; }
  TimerId createTimer(Task fire) override;
  void enableTimerAt(TimerId id, Clock::Steady when) override;
  void cancelTimer(TimerId id) override;
  void destroyTimer(TimerId id) override;
  // From any thread: the clock was moved (a test's): the loop looks at its timers again.
  void wake();

  // On the engine's thread or not.
  bool onEngineThread() const { return std::this_thread::get_id() == loopThread_.load(); }

 private:
  struct Running;
  void run();
  // Whether the calling thread may touch the timers: the engine's thread, or any once it finished.
  bool ownsTimers();
  void startNow(Client client, Request request, Done done);
  void finishDone();

  void runDueTimers();
  // How long the loop may wait for its timers, in whole milliseconds (-1: none is enabled).
  long untilNextTimer() const;
  // libcurl's sockets (their watch, and their opening and closing) and its one timer, told
  // through its callbacks.
  struct SocketHooks;
  static int onCurlTimer(void* multi, long milliseconds, void* engine);
  // Runs libcurl on what epoll reported and on its timer when it is due; at most `wait`
  // milliseconds of waiting for either.
  void runCurl(long wait);

  Clock& clock_;
  void* multi_ = nullptr;
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd: a post ends the loop's wait
  // When libcurl wants its timer run (the real steady clock, which libcurl keeps), if it does.
  std::optional<std::chrono::steady_clock::time_point> curlDue_;
  std::mutex mutex_;
  std::vector<Task> posted_;
  // The engine's thread.
  struct Timer {
    Task fire;
    std::optional<Clock::Steady> due;
  };
  std::map<TimerId, Timer> timers_;
  std::set<std::pair<Clock::Steady, TimerId>> due_;
  TimerId nextTimer_ = 0;
  bool stopping_ = false;
  bool finished_ = false;  // the thread ran its last task
  // A short list (at most the requests in flight), looked through at each end: no allocation a
  // request once it has grown. The engine's thread.
  std::vector<Running> running_;
  // What epoll watches of each of libcurl's sockets, by descriptor; the engine's thread (and the
  // stop, once it has finished). A connection that libcurl keeps idle for reuse stays watched as
  // it was (`idle`), so that the next request on it costs no epoll_ctl; news on it meanwhile is
  // not libcurl's, and ends the watch. Only sockets opened and closed through the engine's hooks
  // (`ours`) stay so: a descriptor closed behind its back could come back as another socket.
  struct Watch {
    std::uint32_t events = 0;
    bool registered = false;  // in the epoll set, with `events`
    bool idle = false;        // libcurl let go of it (CURL_POLL_REMOVE)
    bool ours = false;
  };
  std::vector<Watch> watches_;
  Watch& watchOf(int socket);
  // Set by the thread itself as it starts: thread_ is still being assigned while it runs.
  std::atomic<std::thread::id> loopThread_{};
  std::thread thread_;
};

// Blocking: runs the request on the engine and waits for its result. Not on the engine's thread.
Result sendThrough(Engine& engine, Client client, const Request& request);

}  // namespace orvo::http
