// What an operator sees of a cache directory, and the two changes an operator may make while
// the service runs: a rejected file put back (never replacing one), and a rejected file
// removed. Read by orvo-zade-cache. Entries are looked at as the replay looks at them: without
// following a link, regular files only, none larger than the largest record.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cache/fileSystem.h"
#include "cache/rejectedRecord.h"
#include "decoding/sigfoxMessage.h"
#include "support/expected.h"

namespace orvo {

// One "*.json" entry of the cache directory, or of its rejected folder.
struct CacheEntry {
  std::string name;
  bool rejected = false;  // in the rejected folder
  std::uintmax_t size = 0;
  // When it was stored: its modification time, which the moves keep.
  std::chrono::system_clock::time_point stored;
  std::optional<SigfoxMessage> message;  // the record, when the entry reads as one
  std::string problem;                   // why it does not ("a FIFO, no callback file", ...)
  std::optional<RejectionRecord> rejection;
};

// The process that holds the directory's lock (a running service), as the kernel reports it.
struct CacheHolder {
  bool held = false;
  std::optional<pid_t> pid;
};

struct CacheStatus {
  std::size_t waitingFiles = 0;  // regular "*.json" files in the directory
  std::size_t devices = 0;       // distinct devices among them
  std::uintmax_t waitingBytes = 0;
  std::optional<std::chrono::system_clock::time_point> oldest, newest;  // stored
  std::size_t otherEntries = 0;  // "*.json" entries that are no file to replay (links, FIFOs...)
  std::size_t rejectedFiles = 0;
  std::uintmax_t rejectedBytes = 0;
  std::size_t unfinishedFiles = 0;  // ".tmp" files of the writer
  CacheHolder holder;
};

// A name from the command line names an entry of one folder: no "/", not "." or "..".
bool isPlainFileName(const std::string& name);

// Hands each "*.json" entry of the directory, or of its rejected folder, to `visit` in name
// order, one at a time (a backlog of large files is never held at once), until `visit` returns
// false; the reason when the folder cannot be read (a rejected folder that does not exist has
// no entries).
using CacheEntryVisitor = std::function<bool(CacheEntry&&)>;
Expected<void> visitCacheEntries(FileSystem& fs, const std::string& directory, bool rejected,
                                 const CacheEntryVisitor& visit);

// The entry NAME of the directory, else of its rejected folder; nothing when neither has it.
Expected<std::optional<CacheEntry>> findCacheEntry(FileSystem& fs, const std::string& directory,
                                                   const std::string& name);

Expected<CacheStatus> readCacheStatus(FileSystem& fs, const std::string& directory);

// Whether a process holds the directory's ".lock", and which (/proc/locks; no lock is taken,
// so that a service starting meanwhile is never kept out).
CacheHolder findCacheHolder(const std::string& directory);

// Moves rejected/NAME back into the directory under the same name, without ever replacing a
// file there, and removes its rejection record. The reason when it stays where it is.
Expected<void> requeueRejected(FileSystem& fs, const std::string& directory,
                               const std::string& name);

// Removes rejected/NAME (a link as a link) and its rejection record.
Expected<void> removeRejected(FileSystem& fs, const std::string& directory,
                              const std::string& name);

}  // namespace orvo
