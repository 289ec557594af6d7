// When the delivery road pauses a device, and when the whole road: an outcome of a device's turn
// and the time in, decisions out. No clock, no file, no request: a table of cases tests it.
//
// An answer about one device holds that device alone: a request not taken now (no answer, 408,
// 429, 5xx) pauses it 1 s, doubling with each such failure in a row up to 5 minutes, or as long
// as the platform asked (Retry-After, up to 5 minutes); so does the platform's own word on it
// (401, 403, 404, 405, 410 or 3xx in its envelope), with an error record per pause. A device's
// pause ends only with its own time or its own success: a pause of the whole road lifts none.
//
// Only an answer about the service holds every device: the whole road pauses when nothing goes
// through (the probe after a pause fails, or as many failures in a row as may be in flight at
// once, at least 8, or all there was to try), when the service is pointed or logged in wrongly,
// or when two different devices in a row (or the probe) get the platform's word on them. Its
// pause is 1 s, doubling with each pause in a row up to 5 minutes, or as long as the platform
// asked, and it returns to 1 s once anything goes through.
//
// Only failures that may be the platform's count toward it: a device that failed while another
// went through is to blame for its own failures, and until it goes through itself they say
// nothing of the platform (as the probe, it hands the probe on). So devices that always fail, or
// that the platform holds, pause the road at most until the first device that goes through beside
// them, never again and again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace orvo {

inline constexpr std::chrono::seconds kFirstBackOff{1};
inline constexpr std::chrono::seconds kLongestBackOff{300};

// What a device's turn came to, as the pause policy sees it.
enum class TurnEnd {
  WentThrough,  // the platform took what it was given: delivered, refused for good, unknown
  NotNow,       // a request not taken now
  DeviceHeld,   // the platform's word on this device, in its envelope
  Misdirected,  // the service is pointed or logged in wrongly
  Interrupted,  // a stop or a pause of the road came first, or nothing was asked: says nothing
};

struct TurnReport {
  std::string device;
  TurnEnd end = TurnEnd::WentThrough;
  bool probe = false;  // the turn alone after a pause of the whole road
  std::optional<std::chrono::seconds> retryAfter;
  bool roadPaused = false;  // the whole road was paused while the turn finished its file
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
  // A device with no file left: its failures are forgotten.
  void forget(const std::string& device);

 private:
  PauseDecision judgeTurn(const TurnReport& report, std::size_t inFlightAtOnce);
  std::chrono::seconds pauseDevice(const std::string& device,
                                   std::optional<std::chrono::seconds> asked);
  PauseDecision pauseRoad(bool misdirected, std::optional<std::chrono::seconds> asked);
  // Whether the device failed while another went through: its failures are its own.
  bool toBlame(const std::string& device) const;

  struct Failing {
    int count = 0;                  // failures since it last went through
    std::uint64_t successesAt = 0;  // successes_ at the first of them
  };
  std::map<std::string, Failing> failures_;
  std::uint64_t successes_ = 0;      // turns that went through, of any device
  std::size_t freshFailures_ = 0;    // failures in a row of devices not to blame
  std::optional<std::string> held_;  // the last device not to blame the platform gave its word on
  std::chrono::seconds roadBackOff_{0};
};

}  // namespace orvo
