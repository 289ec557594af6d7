// The event-driven client: one thread runs every exchange handed to it at once over libcurl's
// multi interface, reusing keep-alive connections across all of them. An exchange follows the
// same rules as the blocking client (http.h): limits, redirects, proxy, the reading of the
// answer. Work for the engine's thread (the steps that follow an answer) is posted to it, so
// that whatever drives exchanges owns its state on one thread, without locks.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/http.h"

namespace orvo::http {

class Engine {
 public:
  using Done = std::function<void(Result)>;
  using Task = std::function<void()>;

  Engine();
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
  // On the engine's thread: `tick` runs there every kTickPeriod (the timers of whatever the
  // engine drives) until removed by the id returned.
  std::size_t addTick(Task tick);
  void removeTick(std::size_t id);
  static constexpr std::chrono::milliseconds kTickPeriod{100};

  // On the engine's thread or not.
  bool onEngineThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct Running;
  void run();
  void startNow(Client client, Request request, Done done);
  void finishDone();

  void* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<Task> posted_;
  std::map<std::size_t, Task> ticks_;  // the engine's thread
  std::size_t nextTick_ = 0;
  bool stopping_ = false;
  bool finished_ = false;                              // the thread ran its last task
  std::map<void*, std::unique_ptr<Running>> running_;  // by easy handle; the engine's thread
  std::thread thread_;
};

// Blocking: runs the request on the engine and waits for its result. Not on the engine's thread.
Result sendThrough(Engine& engine, Client client, const Request& request);

}  // namespace orvo::http
