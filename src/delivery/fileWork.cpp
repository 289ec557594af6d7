#include "delivery/fileWork.h"

#include <pthread.h>

#include <chrono>
#include <utility>

#include "core/logger.h"

namespace orvo {
namespace {

const Log sigfoxLog("sigfox");
const Log lookupLog("sigfox-orvo");

// Reads are handed back in rounds of this many, so that delivery begins while a long backlog is
// still being read.
constexpr std::size_t kReadsARound = 256;
constexpr std::size_t kRoundsWaiting = 4;
// Removals and moves wait this long for more to come (unless that many are asked for first): one
// wake of each thread for a few files, not for every file.
constexpr auto kLinger = std::chrono::milliseconds(1);
constexpr std::size_t kJobsARound = 64;

}  // namespace

FileWork::FileWork(std::string directory, FileSystem& fs, Clock& clock,
                   std::function<void(FileWorkDone)> done)
    : directory_(std::move(directory), fs, clock), done_(std::move(done)) {
  thread_ = std::thread([this] { run(); });
}

FileWork::~FileWork() { stop(); }

void FileWork::read(std::vector<FileKey> keys) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    for (FileKey& key : keys) {
      if (key.odd.empty()) {
        readNumbers_.push_back(key.number);
      } else {
        readOdd_.push_back(std::move(key.odd));
      }
    }
  }
  wake_.notify_one();
}

void FileWork::reopenDirectory() {
  std::lock_guard lock(mutex_);
  reopen_ = true;
}

void FileWork::absorbed() {
  {
    std::lock_guard lock(mutex_);
    if (unabsorbed_ > 0) --unabsorbed_;
  }
  wake_.notify_one();
}

void FileWork::remove(CachedFile file) { add({std::move(file), std::nullopt, {}}); }

void FileWork::reject(CachedFile file, std::string device, RejectionReason reason) {
  add({std::move(file), std::move(device), std::move(reason)});
}

void FileWork::add(Job job) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // Jobs waiting already have woken the thread, or it lingers for more.
    wake = jobs_.size() == 1 || jobs_.size() == kJobsARound;
  }
  if (wake) wake_.notify_one();
}

void FileWork::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void FileWork::run() {
  (void)::pthread_setname_np(::pthread_self(), "orvo-files");
  for (;;) {
    std::deque<Job> jobs;
    std::vector<std::string> reads;
    bool reopen = false;
    {
      std::unique_lock lock(mutex_);
      const auto mayRead = [&] {
        return !stopping_ && unabsorbed_ < kRoundsWaiting &&
               (!readNumbers_.empty() || !readOdd_.empty());
      };
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty() || mayRead(); });
      if (!stopping_ && !mayRead()) {
        wake_.wait_for(lock, kLinger,
                       [&] { return stopping_ || jobs_.size() >= kJobsARound || mayRead(); });
      }
      // At a stop what was delivered is still removed; nothing new is read.
      if (stopping_ && jobs_.empty()) return;
      jobs.swap(jobs_);
      while (mayRead() && reads.size() < kReadsARound) {
        // Kept apart, read in name order all the same: a round's files may begin their device's
        // turn before the next round is read, and an odd name can come before a number's.
        std::string number =
            readNumbers_.empty() ? std::string() : FileKey{readNumbers_.front(), {}}.name();
        if (!readNumbers_.empty() && (readOdd_.empty() || number < readOdd_.front())) {
          reads.push_back(std::move(number));
          readNumbers_.pop_front();
        } else {
          reads.push_back(std::move(readOdd_.front()));
          readOdd_.pop_front();
        }
      }
      ++unabsorbed_;
      reopen = std::exchange(reopen_, false);
    }
    // Opened afresh after each read of the directory by the road: a directory put in its place is
    // the one read and removed from from then on, not the one moved aside.
    if (reopen) directory_.reopen();
    FileWorkDone done;
    for (Job& job : jobs) {
      const bool dealt = job.rejectAs ? directory_.reject(job.file, *job.rejectAs, job.reason)
                                      : directory_.remove(job.file);
      (dealt ? (job.rejectAs ? done.rejected : done.removed) : done.stuck).push_back(job.file.name);
    }
    for (const std::string& name : reads) {
      ++done.reads;
      readOne(name, done);
    }
    done_(std::move(done));
  }
}

void FileWork::readOne(const std::string& name, FileWorkDone& done) {
  auto file = directory_.load(name);
  if (!file) {
    switch (file.error()) {
      case LoadProblem::Moved:
        done.rejected.push_back(name);
        break;
      case LoadProblem::Stuck:
        done.stuck.push_back(name);
        break;
      case LoadProblem::Unreadable:
        done.unreadable.push_back(name);
        break;
      case LoadProblem::Gone:
        break;
    }
    return;
  }
  const SigfoxMessage& m = file->message;
  if (m.Device.ID.empty() || m.Data.empty()) {
    sigfoxLog.info("Process Sigfox callback data for [{}] received on [{}] value: [{}].",
                   m.Device.ID, epochMilliseconds(m.Time), m.Data);
    lookupLog.error("Ignoring empty message");
    if (directory_.remove(*file)) {
      done.removed.push_back(name);
      ++done.dropped;
    } else {
      done.stuck.push_back(name);
    }
    return;
  }
  done.read.push_back({name, m.Device.ID, std::move(file->message)});
}

}  // namespace orvo
