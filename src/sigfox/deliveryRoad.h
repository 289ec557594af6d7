// The delivery road from the cache directory to the platform. The cache writer hands it each
// stored callback once durable; the directory is read at start, when a pause of the whole road
// ends and every 30 s, for files the road does not know (a file is never queued twice). Each
// device's files go one after another in name order, one lookup serving every file of the device
// queued at the moment of its turn; devices go side by side, as many requests in flight as the
// platform's adaptive limit allows (peers/concurrencyLimit.h), all on the engine's thread.
//
// A file is removed once delivered, or when its device is unknown or it holds no device or data;
// it stays while the platform cannot take data; it moves to "rejected/" when it can never be
// delivered or the platform refuses it. A device whose requests fail while other devices' go
// through is paused on its own (1 s, doubling up to 5 minutes, or as long as the platform asks);
// when the platform fails for as many devices in a row as may be in flight at once, or for every
// device tried, or answers as if the service were pointed or logged in wrongly, the whole road
// pauses (1 s, doubling up to 5 minutes, or as long as the platform asks, up to 5 minutes), and
// when the pause ends one device probes alone, the one that failed longest ago first.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "cache/callbackCache.h"
#include "cache/fileSystem.h"
#include "core/clock.h"
#include "decoding/decodingSettings.h"
#include "peers/concurrencyLimit.h"
#include "peers/orvoPlatform.h"
#include "support/httpEngine.h"

namespace orvo {

// The pauses of the road, of one device or of the whole: 1 s, doubling up to 5 minutes.
inline constexpr std::chrono::seconds kFirstBackOff{1};
inline constexpr std::chrono::seconds kLongestBackOff{300};
// The safety net: a read of the whole directory this often.
inline constexpr std::chrono::seconds kCacheScanPeriod{30};

// What the road did with files, counted since it started.
struct DeliveryTally {
  std::size_t delivered = 0;
  std::size_t dropped = 0;   // unknown device, or no device or data
  std::size_t rejected = 0;  // moved to rejected/
  std::size_t directoryReads = 0;
  std::size_t pauses = 0;  // of the whole road
};

class DeliveryRoad {
 public:
  // `limit` is the one the platform's delivery transports pass (Peers::platformLimit); `engine`
  // runs them. `clock` times the pauses and reads Retry-After dates.
  DeliveryRoad(std::string directory, FileSystem& fs, OrvoPlatform& platform, http::Engine& engine,
               ConcurrencyLimit& limit, const DecodingSettings& decoding, Clock& clock);
  ~DeliveryRoad();  // stops
  DeliveryRoad(const DeliveryRoad&) = delete;
  DeliveryRoad& operator=(const DeliveryRoad&) = delete;

  // Reads the directory and starts delivering; with `ticking`, the engine's tick drives the
  // road's timers (pauses, the 30-second read), else only rescan() does (tests).
  void start(bool ticking = true);
  // From any thread: a file the writer made durable. False when the road had not yet taken the
  // one handed before (it is busy; the file is queued all the same).
  bool offer(StoredCallback callback);
  // Starts no further turn; the file in hand of each device is finished (its request ends at the
  // service's grace at the latest); returns when none is left.
  void stop();

  // Waits until nothing waits that may go now and no request is in flight (devices paused on
  // their own and a paused road do not count), then returns the tally. For tests.
  DeliveryTally waitUntilIdle();
  // Whether the whole road is paused now. For tests.
  bool paused();
  // What the 30-second tick does, now: a pause that has run out ends (and its probe goes), or
  // else the directory is read. For tests, whose clock does not tick by itself.
  void rescan();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvo
