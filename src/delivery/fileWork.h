// The delivery road's work on the cache directory, off the engine's thread: reading the files the
// road was not handed (those found at start or by a later read of the directory), removing the
// files it delivered and moving to rejected/ those it never can. One thread does it all, in the
// order asked, each round's results handed back together; the engine's thread only runs
// requests. A file stays the road's until its removal is reported, so that no process reads or
// delivers it twice.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache/cacheDirectory.h"
#include "cache/callbackCache.h"
#include "cache/fileSystem.h"
#include "cache/rejectedRecord.h"
#include "delivery/fileKey.h"

namespace orvo {

// What a round of file work came to.
struct FileWorkDone {
  // Files read, each with its record; one that holds no device or data comes with none and was
  // removed already (dropped).
  std::vector<StoredCallback> read;
  std::vector<std::string> unreadable;  // read, but left for a later read of the directory
  std::vector<std::string> removed;     // delivered or dropped, and gone
  std::vector<std::string> rejected;    // moved to rejected/
  std::vector<std::string> stuck;       // could not be removed or moved: left alone
  std::size_t dropped = 0;              // of the removed, those that held no device or data
  std::size_t reads = 0;                // names read this round, whatever became of them
};

class FileWork {
 public:
  // `done` runs on the work's thread after each round; it hands the results to the road's loop.
  FileWork(std::string directory, FileSystem& fs, Clock& clock,
           std::function<void(FileWorkDone)> done);
  ~FileWork();  // stop()
  FileWork(const FileWork&) = delete;
  FileWork& operator=(const FileWork&) = delete;

  // From any thread.
  void read(std::vector<FileKey> keys);
  // The road read the directory afresh: the work opens it again too, before its next round.
  void reopenDirectory();
  // The road took a round's results: at most a few rounds wait for it, so that a long backlog is
  // read no faster than the road takes it, and never sits in memory twice.
  void absorbed();
  // Removals and moves gather for a millisecond (or until 64 wait) before the thread takes them
  // up: a busy road wakes it, and is woken by it, once for a few files.
  void remove(CachedFile file);
  void reject(CachedFile file, std::string device, RejectionReason reason);
  // Finishes the removals and moves asked for (reads not begun are dropped), then joins.
  void stop();

 private:
  struct Job {
    CachedFile file;
    std::optional<std::string> rejectAs;  // the device, when it goes to rejected/
    RejectionReason reason;
  };
  void add(Job job);
  void run();
  void readOne(const std::string& name, FileWorkDone& done);

  CacheDirectory directory_;
  std::function<void(FileWorkDone)> done_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;  // removals and moves, before any read
  // The names to read, kept small: a backlog of 300,000 is 2.4 MB of numbers.
  std::deque<std::uint64_t> readNumbers_;
  std::deque<std::string> readOdd_;
  std::size_t unabsorbed_ = 0;  // rounds handed back and not yet taken
  bool stopping_ = false;
  bool reopen_ = false;
  std::thread thread_;
};

}  // namespace orvo
