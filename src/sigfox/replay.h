// The replay of the callback cache. One scan takes the ".json" files of the cache directory in
// name order, groups them by device, looks each device up on the platform once and uploads
// its files one after another, up to `concurrency` devices at a time. A file is removed
// once delivered, or when its device is unknown or it holds no device or data; it stays while
// the platform cannot take data; it moves to "rejected/" when it can never be delivered.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "decoding/decodingSettings.h"
#include "peers/orvoPlatform.h"

namespace orvo {

// The subfolder of the cache directory that holds the files that can never be delivered.
inline constexpr const char* kRejectedFolder = "rejected";

struct ScanOutcome {
  // A lookup or an upload met a platform that could not take data (no answer, or 408, 429,
  // 5xx): the scan stopped there, and the next one should wait.
  bool platformUnavailable = false;
  std::string reason;  // what failed first, for the record
  std::size_t delivered = 0;
  std::size_t dropped = 0;   // unknown device, or no device or data
  std::size_t rejected = 0;  // moved to rejected/
  std::size_t kept = 0;      // left for a later scan
};

struct ReplaySettings {
  std::string directory;        // CallbackCachePath
  std::size_t concurrency = 1;  // ReplayConcurrency: devices replayed at once
};

class UndeletableFiles;

// The replay of one cache directory, with what it remembers between scans.
class CacheReplay {
 public:
  CacheReplay(ReplaySettings settings, OrvoPlatform& platform, const DecodingSettings& decoding);
  ~CacheReplay();
  CacheReplay(const CacheReplay&) = delete;
  CacheReplay& operator=(const CacheReplay&) = delete;

  // One scan of the directory.
  ScanOutcome scan();

 private:
  ReplaySettings settings_;
  OrvoPlatform& platform_;
  const DecodingSettings& decoding_;
  std::unique_ptr<UndeletableFiles> undeletable_;
};

}  // namespace orvo
