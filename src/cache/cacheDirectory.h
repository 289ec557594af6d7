// The cache directory as the delivery road sees it: the names of the callbacks waiting, each
// file's record read safely, and what becomes of a file once it is dealt with: removed, moved to
// "rejected/" with the record of why, or set aside unread when it is no file of the writer's.
// Every record of these steps is written here; what the road counts is its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cache/fileSystem.h"
#include "cache/rejectedRecord.h"
#include "decoding/sigfoxMessage.h"
#include "support/clock.h"
#include "support/expected.h"

namespace orvo {

// A cache file read: its name in the directory, its path for the records, and its record.
struct CachedFile {
  std::string name;
  std::string path;
  SigfoxMessage message;
};

// Why a load gave no record to deliver, and what became of the entry.
enum class LoadProblem {
  Gone,        // no entry of that name any more
  Unreadable,  // left where it is, for a later read of the directory
  Moved,       // moved to rejected/: no callback file, or a record that does not parse
  Stuck,       // to be moved, but it cannot be: left alone while the service runs
};

class CacheDirectory {
 public:
  CacheDirectory(std::string directory, FileSystem& fs, Clock& clock);
  ~CacheDirectory();
  CacheDirectory(const CacheDirectory&) = delete;
  CacheDirectory& operator=(const CacheDirectory&) = delete;

  const std::string& path() const { return directory_; }

  // The "*.json" names of the directory, in name order; nothing when it cannot be read (with an
  // error record). Each read opens the directory afresh, so that a directory put in its place
  // is the one read from then on.
  std::optional<std::vector<std::string>> readNames();

  // The file's record. An entry that is no regular file, or larger than any record the writer
  // makes, is set aside unread into rejected/; a record that does not parse is rejected.
  Expected<CachedFile, LoadProblem> load(const std::string& name);
  // Whether an entry of that name is still there (one look-up, nothing read).
  bool has(const std::string& name);
  // The directory is opened afresh at its next use, as by a read of it: one put in its place is
  // the one used from then on.
  void reopen();

  // Removes a file dealt with; false, with an error record, when it cannot be.
  bool remove(const CachedFile& file);
  // Moves a file that can never be delivered to rejected/, where an operator can look at it and
  // move it back once the reason is gone, with the record of why beside it. A device of "" means
  // the record did not parse. False, with an error record, when it cannot be moved.
  bool reject(const CachedFile& file, const std::string& device, const RejectionReason& reason);

 private:
  bool setAside(const CachedFile& file, const std::string& what);
  void noteRejection(const std::string& moved, const RejectionReason& reason);
  int folder();

  std::string directory_;
  std::string rejectedFolder_;
  FileSystem& fs_;
  Clock& clock_;
  int dir_ = -1;  // kept between reads of the directory, so that a file costs no opening of it
};

}  // namespace orvo
