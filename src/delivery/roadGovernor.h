// The one owner of every pause of the delivery road: which device waits and how long, whether the
// platform breaker holds every request, and which device probes when it lets one through. Pure:
// events in (a turn's outcome, an answer that went through, the poll's answers, the end of the
// breaker's wait, "nothing left to try"), commands out (pause this device until T, open the
// breaker until T, a probe may go, ready all). No clock, no file, no request: the road executes
// the commands and arms the timers they name; a table of scenarios on a fake clock tests it.
//
// Two mechanisms, each with its own evidence:
//
// Per-device back-off. A device whose request was not taken (no answer, 408, 429, 5xx), that the
// platform spoke of in its envelope (3xx, 401, 403, 404, 405, 410), or whose answer was
// misdirected (the same statuses, 407, 421, 426 without the envelope) waits 1 s, doubling with
// each failure in a row up to 5 minutes, and at least its Retry-After (at most 5 minutes). Its
// wait ends only with its own time or its own success.
//
// The platform breaker (closed, open, half-open). It opens only when the failures are the
// platform's: within the last 30 s at least 10 answers, at least 3 devices failing, 90 % of the
// answers failures (a device's failures in a row count once); or, when nothing is left to try,
// every device tried (2 at least) failed and nothing went through for 3 minutes; or when the
// half-open probe fails. A single device's answers never open it. While the platform is shown
// up (a device went through again within 3 minutes, the last time within 30 s), a device that
// fails again, the platform shown up since its last failure, is an outlier: its failures are its
// own and count for nothing here until it goes through itself. So devices whose files the platform
// cannot take never open the breaker again and again beside devices that go through. Opened on
// answers that all asked for a wait, it waits the longest asked (at most 5 minutes); otherwise 1 s,
// doubling each time it opens again within 30 s of closing, up to 5 minutes. Then it is half-open:
// one probe goes, from a device not in its own back-off (the one that went through most recently
// first, then the newest that never failed, then the one that failed longest ago, outliers last).
// The probe's first file that goes through closes it and readies every device; its failure opens it
// again, unless the probe is an outlier (then another probes).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/clock.h"

namespace orvo {

inline constexpr std::chrono::seconds kFirstBackOff{1};
inline constexpr std::chrono::seconds kLongestBackOff{300};

// What a device's request came to.
enum class RoadOutcome {
  WentThrough,  // the platform took what it was given: delivered, refused for good, unknown
  NotNow,       // not taken now: no answer, 408, 429, 5xx
  DeviceHeld,   // the platform's word on this device, in its envelope
  Misdirected,  // the same statuses, 407, 421 or 426, without the envelope: not the platform's
  Interrupted,  // nothing was asked, or a stop came first: says nothing
};

// A device's turn on the road ended (or one of the poll's uploads was answered).
struct TurnReport {
  std::string device;
  RoadOutcome outcome = RoadOutcome::WentThrough;
  std::optional<std::chrono::seconds> retryAfter;  // as the answer asked
  std::string reason;                              // for the records
};

struct RoadCommand {
  enum class Kind {
    PauseDevice,  // `device` waits until `until` (`length`); one record per pause
    OpenBreaker,  // nothing is sent until `until` (`length`), the poll's uploads included
    Probe,        // half-open: one device may go (chooseProbe says which)
    ReadyAll,     // closed again: every device not in its own back-off may go
  };
  Kind kind = Kind::ReadyAll;
  std::string device;
  Clock::Steady until{};
  std::chrono::seconds length{0};
  RoadOutcome cause = RoadOutcome::NotNow;  // for the records: what the failures were
  bool asked = false;                       // the length is the platform's Retry-After
  std::string reason;                       // the answer that decided it
};
using RoadCommands = std::vector<RoadCommand>;

// The devices that may go now, as the road's queue knows them.
class ReadyDevices {
 public:
  virtual ~ReadyDevices() = default;
  virtual bool ready(const std::string& device) const = 0;
  // Each ready device, the one that became ready most recently first (its callback is the
  // newest: the files a platform cannot take are the ones that stay, the oldest), until `visit`
  // returns false.
  virtual void visit(const std::function<bool(const std::string&)>& visit) const = 0;
};

class RoadGovernor {
 public:
  enum class Breaker { Closed, Open, HalfOpen };

  // An answer went through for the device (a file taken, a lookup answered): the platform is up.
  // `fileTaken` when a whole file went through (or the platform gave its final word on it): that
  // alone ends the device's back-off, and closes the breaker when the device is the probe.
  void wentThrough(const std::string& device, bool fileTaken, Clock::Steady now, RoadCommands& out);
  // A device's turn ended.
  void turnEnded(const TurnReport& report, Clock::Steady now, RoadCommands& out);
  // Whether one of the poll's uploads may go now: while closed, or as the probe when half-open
  // and no probe is under way (a service that only polls has no other). Half-open, a device whose
  // upload failed as the probe before is passed over (its page ends, the poll goes on to the
  // next device) until every device the poll asked of has been: the poll's probe goes round, as
  // the road's does, and one device that always fails cannot keep the breaker from closing.
  enum class PollAdmission { Send, Withhold, PassOver };
  PollAdmission admitPoll(const std::string& device);
  // One of the poll's uploads was answered: evidence for the breaker (and the probe's outcome,
  // when it was the probe); no device waits for it, the poll ends that device's page instead.
  void pollAnswered(const TurnReport& report, Clock::Steady now, RoadCommands& out);
  // The breaker's wait is over (the road's timer at `openUntil`).
  void breakerTimeUp(Clock::Steady now, RoadCommands& out);
  // Nothing in flight and nothing may go now.
  void nothingLeftToTry(Clock::Steady now, RoadCommands& out);
  // The device has no file left (nor a turn): what is kept of it goes.
  void forget(const std::string& device);

  // Half-open with no probe under way: the device that probes, chosen among `ready` and made the
  // probe; nothing when none may.
  std::optional<std::string> chooseProbe(const ReadyDevices& ready);

  Breaker breaker() const { return breaker_; }
  // Whether requests may start now: closed (half-open lets only the probe go).
  bool closed() const { return breaker_ == Breaker::Closed; }
  Clock::Steady openUntil() const { return openUntil_; }
  const std::optional<std::string>& probe() const { return probe_; }
  bool isOutlier(const std::string& device) const;
  // What is kept, for the road's bookkeeping metric: devices with a back-off or a mark.
  std::size_t devicesKept() const { return devices_.size(); }

 private:
  struct Device {
    int failures = 0;  // in a row
    Clock::Steady lastFailure{};
    bool outlier = false;
  };
  struct Failure {
    Clock::Steady at;
    std::string device;
    bool counts;  // the device was no outlier
    RoadOutcome outcome;
    std::optional<std::chrono::seconds> retryAfter;
  };

  void ended(const TurnReport& report, bool pauseDevice, Clock::Steady now, RoadCommands& out);
  void failed(const TurnReport& report, Clock::Steady now, bool pauseDevice, RoadCommands& out);
  void pause(const TurnReport& report, Clock::Steady now, RoadCommands& out);
  void judge(Clock::Steady now, bool nothingLeft, const std::string& reason, RoadCommands& out);
  void open(Clock::Steady now, std::optional<std::chrono::seconds> asked, RoadOutcome cause,
            const std::string& reason, RoadCommands& out);
  void close(RoadCommands& out);
  void prune(Clock::Steady now);
  // A failure come into the window (`add`), or gone out of it.
  void tally(const Failure& f, bool add);
  void clearWindow();
  void remember(const std::string& device, Clock::Steady now);

  std::map<std::string, Device> devices_;
  Breaker breaker_ = Breaker::Closed;
  Clock::Steady openUntil_{};
  Clock::Steady closedAt_{};
  std::chrono::seconds breakerBackOff_{0};
  std::optional<std::string> probe_;
  // Since the breaker last closed: the poll's devices whose upload failed as the probe; and since
  // the last probe went, those passed over for it.
  std::set<std::string> pollProbesFailed_;
  std::set<std::string> passedOver_;
  // The window: failures one by one, answers that went through by the second.
  std::deque<Failure> failures_;
  // What judging weighs of the window's failures that count, kept as they come and go: an answer
  // weighs the tally, never the whole window again.
  struct Tally {
    std::unordered_map<std::string, std::size_t> devices;  // each failing device's failures
    std::size_t unasked = 0;                               // without a Retry-After
    std::size_t notNow = 0;                                // not taken now, as opposed to held
    std::multiset<std::chrono::seconds> asked;             // the waits asked, capped
  };
  Tally counted_;
  std::deque<std::pair<Clock::Steady, std::size_t>> successes_;
  std::optional<Clock::Steady> lastSuccess_;
  std::string lastReason_;  // of the last failure
  // The devices that went through most recently, newest first: the probe's first choices.
  std::deque<std::pair<std::string, Clock::Steady>> recent_;
  // When a device last went through twice within minutes: the platform shown up.
  std::optional<Clock::Steady> provenAt_;
};

}  // namespace orvo
