// The writer that makes data callbacks durable before they are answered.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orvo {

// The system calls the writer makes to store a batch, replaceable so that tests can make each
// of them fail as a disk does (EIO, ENOSPC).
struct CacheFileOps {
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write = ::write;
  std::function<int(int fd)> fdatasync = ::fdatasync;
  std::function<int(int fd)> syncfs = ::syncfs;
  // Without replacing: see renameNoReplace.
  std::function<int(int dir, const std::string& from, const std::string& to)> rename;
  std::function<int(int fd)> fsync = ::fsync;
};

// One thread that stores callbacks with group commit: it takes every callback waiting at that
// moment, writes each as a new NAME.tmp (mode 0640 whatever the umask: see restrictCacheFile),
// makes the batch durable with one file-system
// sync (a lone file with its own flush), renames each to NAME.json, syncs the directory once
// and only then reports each as stored. A flush per file would cap the rate near the disk's
// flush rate; one per batch lets the rate grow with the load.
//
// With a retry window, a callback whose fingerprint it holds, or that an earlier callback of the
// same batch has, is not stored again: it is reported as already stored (or, when that earlier
// one failed, as failed too). The fingerprints of a batch go into the window's journal before
// the batch's one sync, which then covers them too (a lone callback is then synced the same way,
// not by a flush of its own), and into the window only once their callbacks are stored.
//
// A callback that could not be stored leaves no file behind: neither its ".tmp" nor, when the
// directory sync fails, its ".json". The writer keeps two spare descriptors, so that it can
// store a batch even when every other descriptor of the process is in use.
class RetryWindow;

enum class StoreResult { Stored, AlreadyStored, Failed };

class CacheWriter {
 public:
  using Done = std::function<void(StoreResult)>;

  // The window, when given, outlives the writer and is used by the writer's thread alone.
  explicit CacheWriter(std::string directory, CacheFileOps ops = {}, RetryWindow* window = nullptr);
  ~CacheWriter();  // stores what was submitted, then stops
  CacheWriter(const CacheWriter&) = delete;
  CacheWriter& operator=(const CacheWriter&) = delete;

  // done runs on the writer thread once the file is durable or could not be stored. Only a
  // callback with a fingerprint (see callbackFingerprint) takes part in the retry window.
  void submit(std::int64_t number, std::string content, Done done,
              std::optional<std::uint64_t> fingerprint = std::nullopt);

 private:
  struct Item {
    std::int64_t number;
    std::string content;
    Done done;
    std::optional<std::uint64_t> fingerprint;
  };
  void run();
  void storeBatch(std::deque<Item>& batch);
  int openWithSpare(const std::function<int()>& open);

  std::string directory_;
  CacheFileOps ops_;
  RetryWindow* window_;
  int spare_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvo
