/*
 * Runs each submitted device's disengage on a pool of worker threads while one watcher thread
 * enforces the answer deadline. A job sits in two deques at once: workers take it from one to run
 * it, and the watcher follows the other by deadline. Worker, watcher and answerAll compete to
 * empty the job's answer under the shared mutex, so only the one that finds it filled calls it.
 * Call answerAll before destruction, which calls no answer for the jobs it drops.
 */
#include "sigfox/disengageQueue.h"

#include "core/logger.h"

namespace orvo {
namespace {

const Log sigfoxLog("sigfox");

}  // namespace

struct DisengageQueue::Job {
  std::string deviceId;
  Answer answer;  // empty once called
  Steady::time_point queued;
};

DisengageQueue::DisengageQueue(DisengageQueueSettings settings, Disengage disengage)
    : settings_(settings), disengage_(std::move(disengage)) {
  // A setting of 0 still starts one worker, otherwise accepted jobs would never run.
  for (std::size_t i = 0; i < std::max<std::size_t>(1, settings_.workers); ++i) {
    workers_.emplace_back([this] { work(); });
  }
  watcher_ = std::thread([this] { watch(); });
}

DisengageQueue::~DisengageQueue() {
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped = waiting_.size();
    waiting_.clear();
  }
  workAvailable_.notify_all();
  watchChanged_.notify_all();
  if (dropped > 0) sigfoxLog.warn("Stopping: [{}] waiting disengage(s) dropped", dropped);
  for (auto& t : workers_) t.join();
  watcher_.join();
}

bool DisengageQueue::submit(std::string deviceId, Answer answer) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || waiting_.size() >= settings_.capacity) return false;
    auto job = std::make_shared<Job>(Job{std::move(deviceId), std::move(answer), Steady::now()});
    waiting_.push_back(job);
    // Both pushes share one lock, so this deque keeps submission order; with one answerWithin for
    // all jobs, its front has the earliest deadline.
    unanswered_.push_back(std::move(job));
  }
  workAvailable_.notify_one();
  watchChanged_.notify_one();
  return true;
}

void DisengageQueue::answerAll() {
  std::vector<Answer> answers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& job : unanswered_) {
      if (job->answer) answers.push_back(std::exchange(job->answer, nullptr));
    }
    unanswered_.clear();
  }
  watchChanged_.notify_one();
  // Called without the mutex, so a slow answer does not hold up workers or submitters.
  for (auto& a : answers) a();
}

void DisengageQueue::answerOnce(Job& job) {
  Answer answer;
  {
    std::lock_guard lock(mutex_);
    answer = std::exchange(job.answer, nullptr);
  }
  if (answer) answer();
}

void DisengageQueue::work() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      workAvailable_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      job = std::move(waiting_.front());
      waiting_.pop_front();
    }
    if (Steady::now() - job->queued > settings_.startWithin) {
      // The API has not been answering for a while; a disengage this late is dropped.
      sigfoxLog.warn(
          "Disengage for Sigfox device [{}] dropped: it waited more than [{}] s for the Sigfox API",
          job->deviceId,
          std::chrono::duration_cast<std::chrono::seconds>(settings_.startWithin).count());
    } else if (disengage_) {
      disengage_(job->deviceId);
    }
    // A dropped job is answered too; this does nothing if the watcher came first, as with the
    // default 10 s against 2 minutes.
    answerOnce(*job);
  }
}

void DisengageQueue::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    while (!unanswered_.empty() && !unanswered_.front()->answer) unanswered_.pop_front();
    if (unanswered_.empty()) {
      watchChanged_.wait(lock);
      continue;
    }
    const std::shared_ptr<Job> first = unanswered_.front();
    const auto due = first->queued + settings_.answerWithin;
    if (Steady::now() < due) {
      // Any wake-up goes back to the top, since the front job may have been answered meanwhile.
      watchChanged_.wait_until(lock, due);
      continue;
    }
    unanswered_.pop_front();
    Answer answer = std::exchange(first->answer, nullptr);
    lock.unlock();
    answer();
    lock.lock();
  }
}

}  // namespace orvo
