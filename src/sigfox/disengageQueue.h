// The disengages that event callbacks ask for, run off the I/O threads by workers of their own.
// The Sigfox network waits for the answer to its event callback, and the API may hang: so each
// event is answered once its disengage is done or after `answerWithin`, whichever comes first,
// the queue is bounded (a full one refuses, and the event is answered 503), and a disengage
// still waiting after `startWithin` is dropped with a warning instead of running late.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvo {

struct DisengageQueueSettings {
  std::size_t workers = 4;
  std::size_t capacity = 64;  // disengages waiting at the most, besides those running
  std::chrono::milliseconds answerWithin{std::chrono::seconds(10)};
  std::chrono::milliseconds startWithin{std::chrono::minutes(2)};
};

class DisengageQueue {
 public:
  using Disengage = std::function<void(const std::string& deviceId)>;
  using Answer = std::function<void()>;

  DisengageQueue(DisengageQueueSettings settings, Disengage disengage);
  // Drops what still waits (with a warning) and waits for the disengages running.
  ~DisengageQueue();
  DisengageQueue(const DisengageQueue&) = delete;
  DisengageQueue& operator=(const DisengageQueue&) = delete;

  // Queues the device's disengage; `answer` is called exactly once, from a thread of the
  // queue. False, and `answer` never called, when the queue is full.
  bool submit(std::string deviceId, Answer answer);
  // Answers every event still unanswered now: the service is stopping and answers what it
  // received. Their disengages go on.
  void answerAll();

 private:
  struct Job;
  using Steady = std::chrono::steady_clock;

  void work();
  void watch();
  // Calls the job's answer unless it was called already.
  void answerOnce(Job& job);

  DisengageQueueSettings settings_;
  Disengage disengage_;
  std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::condition_variable watchChanged_;
  std::deque<std::shared_ptr<Job>> waiting_;     // not started, oldest first
  std::deque<std::shared_ptr<Job>> unanswered_;  // by answer deadline, earliest first
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::thread watcher_;
};

}  // namespace orvo
