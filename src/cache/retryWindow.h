// The data callbacks stored in the last ten minutes, so that the network's retry of one (sent when
// our answer did not reach it in time) is answered like the first and not stored twice. The
// window is kept in memory as a 64-bit fingerprint and a time per callback, and durably in a
// journal beside the cache, so that a restart forgets none of it: the network retries exactly
// when the service was down or slow.
//
// The journal, ".retry-window" in the cache directory (never "*.json", so never taken for a
// callback), is a header and fixed-size records, each with a check of its own. The cache writer
// appends a batch's records once the batch's names are durable, never before: a record of a
// callback that a crash took would make the network's retry of it count as stored. The next
// batch's sync makes them durable, at no extra flush, or syncJournal when the writer is idle. A
// torn or corrupt tail is ignored; the journal is rewritten (compacted, by an atomic rename) once
// most of its records have aged out.
//
// Used by one thread at a time: the cache writer's, after start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/fileSystem.h"
#include "support/clock.h"
#include "support/sipHash.h"

namespace orvo {

struct RetryWindowSettings {
  std::chrono::milliseconds length = std::chrono::minutes(10);
  // At the bound, the oldest entries are forgotten first (an eighth of the bound at once).
  std::size_t maxEntries = 1'000'000;
  // The journal is rewritten once it holds more than twice the live entries and this many.
  std::size_t journalSlack = 4096;
};

inline constexpr const char* kRetryWindowFile = ".retry-window";

// The key of the window's fingerprints, beside the journal: 16 random bytes made at the first
// start, readable by the service alone (0600).
inline constexpr const char* kRetryWindowKeyFile = ".retry-window-key";

class RetryWindow {
 public:
  // Reads the journal in `directory` (a bad tail is ignored with a warning) and rewrites it with
  // the entries still in the window. Never fails: without a writable journal, the window is
  // kept in memory only, with an error record, and the journal is tried again later.
  RetryWindow(std::string directory, FileSystem& fs, Clock& clock,
              RetryWindowSettings settings = {});
  ~RetryWindow();
  RetryWindow(const RetryWindow&) = delete;
  RetryWindow& operator=(const RetryWindow&) = delete;

  // Milliseconds since 1970 by the clock: the time of a batch's entries.
  std::int64_t now() const;
  // The fingerprint of a data callback: device identifier and data byte for byte as sent, and
  // the time (milliseconds, from the seconds sent), hashed under the window's secret key, so that
  // no caller can make one reading's fingerprint equal another's. Never 0. Any thread.
  std::uint64_t fingerprint(std::string_view device, std::int64_t timeMs,
                            std::string_view data) const;
  // Whether a callback of this fingerprint was remembered less than the window's length ago.
  bool contains(std::uint64_t fingerprint, std::int64_t now) const;

  // Appends records for these fingerprints, seen at `now`, of callbacks whose names are durable,
  // without syncing them.
  void appendToJournal(std::span<const std::uint64_t> fingerprints, std::int64_t now);
  // Whether every record appended is durable.
  bool journalSynced() const { return synced_; }
  // A sync of the whole file system made the records appended so far durable.
  void journalCovered() { synced_ = true; }
  // Makes the records appended so far durable by a flush of the journal.
  void syncJournal();
  // Enters stored callbacks into the window.
  void remember(std::span<const std::uint64_t> fingerprints, std::int64_t now);
  // Rewrites the journal when most of its records have aged out.
  void compactIfDue();

  // The entries in the window now (walks the table: for tests and records).
  std::size_t size() const;
  std::string journalPath() const { return directory_ + "/" + kRetryWindowFile; }

 private:
  struct Slot {
    std::uint64_t fingerprint;  // 0: empty
    std::int64_t seen;          // milliseconds since 1970
  };
  static_assert(sizeof(Slot) == 16);

  bool live(const Slot& slot, std::int64_t now) const {
    return slot.fingerprint != 0 && now - slot.seen < settings_.length.count();
  }
  void insert(std::uint64_t fingerprint, std::int64_t seen, std::int64_t now);
  void add(std::uint64_t fingerprint, std::int64_t seen, std::int64_t now);
  void rebuild(std::int64_t now, bool makeRoom);
  void load(std::int64_t now);
  // The key from its file, or a new one (written when it can be); false when it is new.
  bool takeKey();
  bool compact(std::int64_t now);
  bool writeRecords(std::span<const std::uint64_t> fingerprints, std::int64_t now);

  std::string directory_;
  FileSystem& fs_;
  Clock& clock_;
  RetryWindowSettings settings_;
  SipHashKey key_{};
  std::vector<Slot> slots_;  // open addressing, linear probing; a power of two long
  std::size_t used_ = 0;     // slots taken, aged-out entries included
  int journal_ = -1;         // open for appending, or -1 when it could not be written
  std::int64_t journalSize_ = 0;
  std::size_t journalRecords_ = 0;
  std::size_t nextCompaction_ = 0;        // journal records at which compaction is looked at again
  std::int64_t nextCompactionCheck_ = 0;  // and the time
  bool warnedFull_ = false;
  bool journalFailed_ = false;  // its error was recorded; the next is a warning only once fixed
  bool synced_ = true;          // no record appended since the last sync
};

}  // namespace orvo
