// The platform breaker's seat on the engine's thread: the road governor (roadGovernor.h), the
// timer at the end of the breaker's wait, the breaker's records and metrics, and the door every
// upload of the poll passes. The delivery road hands it the events of its turns and carries out
// what is about its devices; a service that only polls has the poll alone behind it, so the poll's
// uploads obey the same breaker either way.
#pragma once

#include <optional>
#include <string>

#include "delivery/roadGovernor.h"
#include "peers/concurrencyLimit.h"
#include "peers/orvoPlatform.h"
#include "support/httpEngine.h"

namespace orvo {

// What an answer comes to for the governor.
RoadOutcome roadOutcomeOf(const PlatformAnswer& answer);

class PlatformGate {
 public:
  // What carries out the commands about devices (the delivery road): every command is handed on,
  // after the gate did its part (the breaker's timer, records and metrics, the limit's restart).
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void carryOut(const RoadCommand& command) = 0;
  };

  PlatformGate(http::Engine& engine, OrvoPlatform& platform, ConcurrencyLimit& limit);
  ~PlatformGate();
  PlatformGate(const PlatformGate&) = delete;
  PlatformGate& operator=(const PlatformGate&) = delete;

  http::Engine& engine() { return engine_; }
  OrvoPlatform& platform() { return platform_; }
  ConcurrencyLimit& limit() { return limit_; }

  // --- the engine's thread ---
  void listen(Listener* listener) { listener_ = listener; }
  const RoadGovernor& governor() const { return governor_; }
  RoadGovernor& governor() { return governor_; }
  void wentThrough(const std::string& device, bool fileTaken);
  void turnEnded(const TurnReport& report);
  void nothingLeftToTry();
  // Carries out what an event of the governor's, called by the caller, gave.
  void carryOut(RoadCommands& commands);

  // --- any thread but the engine's ---
  // One of the poll's uploads: sent when the breaker lets it (as the probe, when half-open and
  // none is under way), its answer told to the governor; Withheld otherwise, at once. Waits for
  // the answer (a stop ends the wait: Interrupted).
  PlatformAnswer uploadForPoll(const std::string& device, const std::string& document);

 private:
  void breakerTimeUp();
  void armTimer(Clock::Steady when);

  http::Engine& engine_;
  OrvoPlatform& platform_;
  ConcurrencyLimit& limit_;
  RoadGovernor governor_;
  Listener* listener_ = nullptr;
  // Made on the engine's thread at the first opening, destroyed there (or after it stopped).
  std::optional<Timers::TimerId> timer_;
};

}  // namespace orvo
