// When the delivery road pauses a device, and when the whole road: an outcome of a device's turn
// and the time in, decisions out. No clock, no file, no request: a table of cases tests it.
//
// An answer about one device holds that device alone: a request not taken now (no answer, 408,
// 429, 5xx) pauses it 1 s, doubling with each such failure in a row up to 5 minutes, or as long
// as the platform asked (Retry-After, up to 5 minutes); so does the platform's own word on it
// (401, 403, 404, 405, 410 or 3xx in its envelope), with an error record per pause. Only an
// answer about the service holds every device: the whole road pauses when nothing goes through
// (the probe after a pause fails, or every request since the last one that went through failed:
// as many in a row as may be in flight at once, at least 8, or all there was to try), when the
// service is pointed or logged in wrongly, or when two different devices in a row get the
// platform's word on them. Its pause is 1 s, doubling with each pause in a row up to 5 minutes,
// or as long as the platform asked, and it returns to 1 s once anything goes through. A device
// whose failures come again and again is known to fail: its failures say nothing of the platform.
// The devices that failed before a pause of the road go again after it; the probe tells whose
// their failures were: the platform's if it fails too (they are forgotten), their own if it goes
// through (they are kept, and the next failure of such a device pauses it alone, doubling). The
// device whose failure paused the road is marked failed, so that another one probes next.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/clock.h"

namespace orvo {

inline constexpr std::chrono::seconds kFirstBackOff{1};
inline constexpr std::chrono::seconds kLongestBackOff{300};

// What a device's turn came to, as the pause policy sees it.
enum class TurnEnd {
  WentThrough,  // the platform took what it was given: delivered, refused for good, unknown
  NotNow,       // a request not taken now
  DeviceHeld,   // the platform's word on this device, in its envelope
  Misdirected,  // the service is pointed or logged in wrongly
  Interrupted,  // a stop or a pause of the road came first: says nothing
};

struct TurnReport {
  std::string device;
  TurnEnd end = TurnEnd::WentThrough;
  bool probe = false;  // the first turn after a pause of the whole road, alone
  std::optional<std::chrono::seconds> retryAfter;
};

struct PauseDecision {
  // The device paused on its own for so long.
  std::optional<std::chrono::seconds> devicePause;
  // The whole road paused for so long; `misdirected` when the service is pointed or logged in
  // wrongly; `platformAsked` when the length is the platform's Retry-After (every request, the
  // poll's too, then waits it out).
  std::optional<std::chrono::seconds> roadPause;
  bool misdirected = false;
  bool platformAsked = false;
  // Devices paused since the last turn that went through: the road's pause stands for their
  // own, which are lifted; the probe after it tells whose their failures were.
  std::vector<std::string> released;
  // The probe went through: every device may go again.
  bool probeOpened = false;
};

class PausePolicy {
 public:
  // A turn ended; `inFlightAtOnce` is how many requests the limit lets run at once now.
  PauseDecision judge(const TurnReport& report, std::size_t inFlightAtOnce);
  // The platform took a file of the device (or gave its word on it for good), in the middle of
  // its turn: something went through.
  void wentThrough(const std::string& device);
  // Nothing is in flight and nothing may go now, with failures since the last turn that went
  // through: the platform failed for every device tried.
  PauseDecision nothingLeftToTry();
  bool failingSinceLastSuccess() const { return freshFailures_ > 0; }
  // A device with no file left: its failures are forgotten.
  void forget(const std::string& device);

 private:
  std::chrono::seconds pauseDevice(const std::string& device,
                                   std::optional<std::chrono::seconds> asked);
  PauseDecision pauseRoad(bool misdirected, std::optional<std::chrono::seconds> asked);
  PauseDecision pauseRoadFor(const TurnReport& report, bool misdirected);
  void forgetSuspects();

  std::map<std::string, int> failures_;  // a device's failures in a row
  std::set<std::string> pausedSinceSuccess_;
  // Devices released by a pause of the road, their failures kept until the probe tells whose
  // they were: the platform's if it fails, their own if it goes through.
  std::set<std::string> suspects_;
  std::size_t freshFailures_ = 0;    // failures in a row of devices not known to fail
  std::optional<std::string> held_;  // the last device the platform gave its word on
  std::chrono::seconds roadBackOff_{0};
};

}  // namespace orvo
