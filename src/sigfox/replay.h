// The replay of the callback cache. One scan takes the ".json" files of the cache directory in
// name order, groups them by device, looks each device up on the platform once and uploads
// its files one after another, up to `concurrency` devices at a time. A file is removed
// once delivered, or when its device is unknown or it holds no device or data; it stays while
// the platform cannot take data; it moves to "rejected/" when it can never be delivered or the
// platform refuses it. A device whose requests fail while other devices' go through is paused
// on its own; a platform that fails for every device pauses the whole replay (the monitor's
// part), and the scan after such a pause sends one device ahead as a probe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "decoding/decodingSettings.h"
#include "peers/orvoPlatform.h"

namespace orvo {

// The subfolder of the cache directory that holds the files that can never be delivered.
inline constexpr const char* kRejectedFolder = "rejected";

// The pauses of the replay, of one device or of the whole: 1 s, doubling up to 5 minutes.
inline constexpr std::chrono::seconds kFirstBackOff{1};
inline constexpr std::chrono::seconds kLongestBackOff{300};

struct ScanOutcome {
  // The platform failed for every device tried (no answer, 408, 429, 5xx, or an answer that
  // could not be read), or answered as if the service were pointed or logged in wrongly: the
  // scan stopped, and the whole replay should pause.
  bool platformUnavailable = false;
  // The answer that stopped it was a 3xx, 401, 403, 404 ... (PlatformVerdict::Misdirected).
  bool misdirected = false;
  std::string reason;  // what failed first, for the record
  // The wait the platform asked for (Retry-After), at most kLongestBackOff.
  std::optional<std::chrono::seconds> retryAfter;
  // When the first device paused on its own may be tried again; nothing when none is paused.
  std::optional<Clock::Steady> nextDeviceDue;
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
struct DevicePauses;

// The replay of one cache directory, with what it remembers between scans: the files it could
// not remove, the devices paused on their own, and whether the platform failed last time.
class CacheReplay {
 public:
  // `clock` times the devices' pauses and reads Retry-After dates.
  CacheReplay(ReplaySettings settings, OrvoPlatform& platform, const DecodingSettings& decoding,
              Clock& clock);
  ~CacheReplay();
  CacheReplay(const CacheReplay&) = delete;
  CacheReplay& operator=(const CacheReplay&) = delete;

  // One scan of the directory.
  ScanOutcome scan();

 private:
  ReplaySettings settings_;
  OrvoPlatform& platform_;
  const DecodingSettings& decoding_;
  Clock& clock_;
  std::unique_ptr<UndeletableFiles> undeletable_;
  std::unique_ptr<DevicePauses> pauses_;
  std::uint64_t scans_ = 0;
  // The last scan found the platform failing for every device: the next one probes first.
  bool probe_ = false;
};

}  // namespace orvo
