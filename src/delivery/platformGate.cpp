/*
 * Stands between the requests to the platform and the governor that judges them. Each event (a
 * file through, a turn over, the timer, a poll's answer) goes to the governor with the engine's
 * steady time, and the commands it writes back are carried out at once: timer, metrics, log and
 * limit here, then the listener. The poll's uploads pass through the same governor, so an answer
 * to either side can pause both.
 */
#include "delivery/platformGate.h"

#include <future>

#include "core/heartbeat.h"
#include "core/logger.h"
#include "core/metrics.h"

namespace orvo {
namespace {

const Log sigfoxLog("sigfox");

RoadOutcome outcomeOf(const PlatformAnswer& answer) {
  using Verdict = PlatformAnswer::Verdict;
  switch (answer.verdict) {
    case Verdict::NotNow:
      return RoadOutcome::NotNow;
    case Verdict::DeviceHeld:
      return RoadOutcome::DeviceHeld;
    case Verdict::Misdirected:
      return RoadOutcome::Misdirected;
    case Verdict::Interrupted:
    case Verdict::Withheld:
      return RoadOutcome::Interrupted;
    // An unknown device or a refusal is a final answer too: the platform is working, so neither
    // counts as a failure.
    case Verdict::Taken:
    case Verdict::DeviceUnknown:
    case Verdict::Refused:
      return RoadOutcome::WentThrough;
  }
  return RoadOutcome::Interrupted;
}

}  // namespace

RoadOutcome roadOutcomeOf(const PlatformAnswer& answer) { return outcomeOf(answer); }

PlatformGate::PlatformGate(http::Engine& engine, OrvoPlatform& platform, ConcurrencyLimit& limit)
    : engine_(engine), platform_(platform), limit_(limit) {
  metrics::breakerState("closed");
}

PlatformGate::~PlatformGate() {
  // The timer exists only once a breaker has opened; without one there is nothing to drop.
  if (!timer_) return;
  // Dropped on the engine's thread (or here, once it finished, where a post runs at once).
  std::promise<void> dropped;
  engine_.post([this, &dropped] {
    engine_.destroyTimer(*timer_);
    dropped.set_value();
  });
  // The posted work uses this object and the local promise, so neither may go before it has run.
  dropped.get_future().wait();
}

void PlatformGate::wentThrough(const std::string& device, bool fileTaken) {
  RoadCommands out;
  governor_.wentThrough(device, fileTaken, engine_.clock().steady(), out);
  carryOut(out);
}

void PlatformGate::turnEnded(const TurnReport& report) {
  RoadCommands out;
  governor_.turnEnded(report, engine_.clock().steady(), out);
  carryOut(out);
}

void PlatformGate::nothingLeftToTry() {
  RoadCommands out;
  governor_.nothingLeftToTry(engine_.clock().steady(), out);
  carryOut(out);
}

void PlatformGate::carryOut(RoadCommands& commands) {
  for (const RoadCommand& c : commands) {
    switch (c.kind) {
      case RoadCommand::Kind::OpenBreaker:
        armTimer(c.until);
        metrics::replayPause(c.length);
        metrics::breakerState("open");
        if (c.cause == RoadOutcome::NotNow) {
          sigfoxLog.warn("Replay paused for [{}s]: the platform could not take data. [{}]",
                         c.length.count(), c.reason);
        } else {
          sigfoxLog.error(
              "Replay paused for [{}s]: the platform answered as if the service were pointed or "
              "logged in wrongly; check OrvoURL, OrvoUsername and OrvoPassword. [{}]",
              c.length.count(), c.reason);
        }
        break;
      case RoadCommand::Kind::Probe:
        metrics::breakerState("half_open");
        break;
      case RoadCommand::Kind::ReadyAll:
        metrics::replayPause(std::chrono::seconds(0));
        metrics::breakerState("closed");
        // Slow start: the platform was down, its capacity is not known.
        limit_.restart();
        break;
      case RoadCommand::Kind::PauseDevice:
        break;
    }
    // Told last, when the timer, metrics and limit already match the command. A device's pause has
    // no effect here and is left wholly to the listener.
    if (listener_ != nullptr) listener_->carryOut(c);
  }
  commands.clear();
}

void PlatformGate::armTimer(Clock::Steady when) {
  // Made at the first pause and kept: later pauses arm the same timer again.
  if (!timer_) timer_ = engine_.createTimer([this] { breakerTimeUp(); });
  engine_.enableTimerAt(*timer_, when);
}

void PlatformGate::breakerTimeUp() {
  RoadCommands out;
  governor_.breakerTimeUp(engine_.clock().steady(), out);
  carryOut(out);
}

// Blocks its caller until the answer is in. It must not be called on the engine's thread, which
// has to run both the posted work and the answer's callback.
PlatformAnswer PlatformGate::uploadForPoll(const std::string& device, const std::string& document) {
  // The wait may include the limit's queue.
  const WaitingOnRequest waiting(platform_.uploadLimits().total + std::chrono::minutes(5));
  std::promise<PlatformAnswer> answered;
  std::future<PlatformAnswer> future = answered.get_future();
  engine_.post([this, &device, &document, &answered] {
    // Asked on the engine's thread just before sending, so a breaker that opened while the post
    // was queued still counts.
    switch (governor_.admitPoll(device)) {
      case RoadGovernor::PollAdmission::Send:
        break;
      case RoadGovernor::PollAdmission::Withhold:
        return answered.set_value(withheldAnswer());
      case RoadGovernor::PollAdmission::PassOver: {
        // Not now for this device: the poll ends its page and goes on to the next.
        PlatformAnswer passed;
        // Answered without telling the governor: nothing was sent, so this NotNow adds no failure
        // to the device's count.
        passed.verdict = PlatformAnswer::Verdict::NotNow;
        passed.detail = "not sent: it failed as the breaker's probe; another device probes";
        return answered.set_value(std::move(passed));
      }
    }
    // The references to the caller's device and promise stay good until the answer, as the caller
    // waits on the future all that time.
    platform_.uploadFrame(document, [this, &device, &answered](PlatformAnswer answer) {
      RoadCommands out;
      governor_.pollAnswered(
          {device, outcomeOf(answer), answer.retryAfter, "upload answered " + answer.detail},
          engine_.clock().steady(), out);
      // Before the promise is set, so that a pause this answer caused is in force when the poll
      // goes on to its next upload.
      carryOut(out);
      answered.set_value(std::move(answer));
    });
  });
  return future.get();
}

}  // namespace orvo
