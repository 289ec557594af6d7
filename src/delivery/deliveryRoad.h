// The delivery road from the cache directory to the platform. The cache writer hands it each
// stored callback once durable; the directory is read at start, when the platform breaker closes
// and every 30 s, for files the road does not know (a file is never queued twice). Each device's
// files go one after another in name order, one lookup serving every file of the device queued
// when its turn begins (deviceTurn.h); devices go side by side, as many requests in flight as the
// platform's adaptive limit allows (peers/concurrencyLimit.h), all on the engine's thread and on
// its timers.
//
// A file is removed once delivered, or when its device is unknown or it holds no device or data;
// it stays while the platform cannot take data; it moves to "rejected/" when it can never be
// delivered or the platform refuses it. Which device waits, and when the platform breaker holds
// every device, is the road governor's (roadGovernor.h), reached through the platform gate
// (platformGate.h); the road carries out what it decides. Everything the road keeps is bounded by
// the files it knows, waiting or in a turn.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "cache/callbackCache.h"
#include "cache/fileSystem.h"
#include "decoding/decodingSettings.h"
#include "delivery/deliveryTally.h"
#include "delivery/platformGate.h"
#include "peers/concurrencyLimit.h"
#include "peers/orvoPlatform.h"
#include "support/httpEngine.h"

namespace orvo {

class DeliveryRoadImpl;

class DeliveryRoad {
 public:
  // The gate holds the platform, the engine that runs its requests (whose clock times the waits)
  // and the limit they pass; it outlives the road.
  DeliveryRoad(std::string directory, FileSystem& fs, PlatformGate& gate,
               const DecodingSettings& decoding);
  ~DeliveryRoad();  // stops
  DeliveryRoad(const DeliveryRoad&) = delete;
  DeliveryRoad& operator=(const DeliveryRoad&) = delete;

  // Reads the directory and starts delivering.
  void start();
  // From any thread: a file the writer made durable. False when the road had not yet taken the
  // one handed before (it is busy; the file is queued all the same).
  bool offer(StoredCallback callback);
  // From any thread, at a stop of the service: the road begins no further file; the file in hand
  // of each device is finished. stop() still ends the road.
  void interrupt();
  // Starts no further turn and interrupts every request waiting for a slot; the file in hand of
  // each device is finished (its request ends at the service's grace at the latest); returns
  // when no turn is left.
  void stop();

  // Waits until nothing waits that may go now and no request is in flight (devices waiting on
  // their own and a road held by the breaker do not count), then returns the tally.
  DeliveryTally waitUntilIdle();

 private:
  std::unique_ptr<DeliveryRoadImpl> impl_;
};

}  // namespace orvo
