// The record beside a file moved to the cache's "rejected/" folder: when and why it was moved,
// and the platform's status and the start of its answer when the platform refused it. The log
// record that said so is long rotated away when an operator looks; this one travels with the
// file until the file is requeued or purged.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cache/fileSystem.h"
#include "support/expected.h"

namespace orvo {

struct RejectionRecord {
  std::chrono::system_clock::time_point time;
  std::string reason;
  std::optional<int> status;  // the platform's HTTP status, when it refused the file
  std::string answerStart;    // the start of its answer's body, when it sent one
};

// Why a file can never be delivered, as the delivery road knows it: the words of its error
// record, and the platform's status and the start of its answer when the platform refused it.
struct RejectionReason {
  std::string text;
  std::optional<int> status;
  std::string answerStart;
};

// The record's name beside the file `fileName`: hidden (".NAME.reason"), so that it is neither
// a "*.json" file nor in the way of `ls rejected/`.
std::string rejectionRecordName(std::string_view fileName);
// True for a name rejectionRecordName makes.
bool isRejectionRecordName(std::string_view name);

// The record as compact JSON: {"time":"2026-01-02T03:04:05Z","reason":...,"status":422,
// "answer":...}; status and answer only where known.
std::string writeRejectionRecordText(const RejectionRecord& record);
Expected<RejectionRecord> readRejectionRecordText(std::string_view text);

// Writes the record of the file at `path` (in the rejected folder) beside it, replacing an older
// record of that name (a file moved back by hand leaves one) without following a link: a new
// file, flushed, then a rename: a crash leaves the whole record or none. The record's mode
// follows the cache's files (0640, the folder's group).
Expected<void> recordRejection(FileSystem& fs, const std::string& path,
                               const RejectionRecord& record);

// The record of the file `fileName` in the folder open as `folder`; nothing when there is none
// or it cannot be read as one. Read as the cache's files are: a regular file only, not through a
// link, of a bounded size.
std::optional<RejectionRecord> readRejection(FileSystem& fs, int folder,
                                             const std::string& fileName);

// "2026-01-02T03:04:05Z".
std::string formatUtc(std::chrono::system_clock::time_point time);
std::optional<std::chrono::system_clock::time_point> parseUtc(std::string_view text);

}  // namespace orvo
