// The writer that makes data callbacks durable before they are answered.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cache/fileSystem.h"

namespace orvo {

class RetryWindow;
class StoreHealth;

enum class StoreResult { Stored, AlreadyStored, Failed };

// A callback to store: its number (the file's name), its file's content, and its fingerprint when
// it takes part in the retry window (see RetryWindow::fingerprint).
struct CallbackToStore {
  std::int64_t number;
  std::string content;
  std::optional<std::uint64_t> fingerprint;
};

// Stores batches of callbacks with group commit: each callback of a batch is written as a new
// NAME.tmp (mode 0640 whatever the umask: see restrictCacheFile), the batch is made durable by one
// file-system sync (a lone file by a flush of its own), each file is renamed to NAME.json, the
// directory is synced once, and only then is each reported stored. A flush per file would cap
// the rate near the disk's flush rate; one per batch lets the rate grow with the load.
//
// With a retry window, a callback whose fingerprint it holds, or that an earlier callback of the
// same batch has, is not stored again: it is reported as already stored (or, when that earlier
// one failed, as failed too). A fingerprint enters the window and its journal only once its
// callback's name is durable, so that no crash can leave a record of a callback that is not
// there: the network's retry of such a callback would be answered as stored and lost. The
// records are appended before the answers go out and made durable by the next batch's sync, or
// by syncJournal when the writer falls idle; a crash before that costs at most a second copy of
// the callback, when the network sends it again.
//
// A callback that could not be stored leaves no file behind: neither its ".tmp" nor, when the
// directory sync fails, its ".json". The store keeps two spare descriptors, so that it can store
// a batch even when every other descriptor of the process is in use. With a StoreHealth, each
// batch that stored something, or failed to store anything, is reported to it.
class CallbackStore {
 public:
  // The window and the health, when given, outlive the store; the window is used by the store's
  // caller alone.
  CallbackStore(std::string directory, FileSystem& fs, RetryWindow* window,
                StoreHealth* health = nullptr);
  ~CallbackStore();
  CallbackStore(const CallbackStore&) = delete;
  CallbackStore& operator=(const CallbackStore&) = delete;

  // Stores one batch; what became of each callback, in order.
  std::vector<StoreResult> store(std::span<const CallbackToStore> batch);
  // Makes the window's records appended since the last sync durable.
  void syncJournal();
  bool journalSynced() const;
  // Rewrites the window's journal when most of its records have aged out (after the answers).
  void compactJournalIfDue();

 private:
  int openWithSpare(const std::function<int()>& open);

  std::string directory_;
  FileSystem& fs_;
  RetryWindow* window_;
  StoreHealth* health_;
  int spare_[2] = {-1, -1};
};

// One thread that runs a CallbackStore over every callback submitted while it was busy.
class CacheWriter {
 public:
  using Done = std::function<void(StoreResult)>;

  CacheWriter(std::string directory, FileSystem& fs, RetryWindow* window = nullptr,
              StoreHealth* health = nullptr);
  ~CacheWriter();  // stores what was submitted, then stops
  CacheWriter(const CacheWriter&) = delete;
  CacheWriter& operator=(const CacheWriter&) = delete;

  // done runs on the writer thread once the file is durable or could not be stored.
  void submit(CallbackToStore callback, Done done);

 private:
  void run();

  CallbackStore store_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<CallbackToStore, Done>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvo
