#include "delivery/roadGovernor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Duration = Clock::Steady::duration;

// What the platform answers one request of a device at a moment.
struct Reply {
  RoadOutcome outcome = RoadOutcome::WentThrough;
  std::optional<seconds> retryAfter = std::nullopt;
};
using Platform = std::function<Reply(const std::string& device, Duration at)>;

const Platform kHealthy = [](const std::string&, Duration) { return Reply{}; };

// The road in miniature, on a fake clock: devices with files in arrival order, a limit of
// requests in flight that starts at one after each opening of the breaker and grows by one with
// each answer that went through, one request per file, and the governor's commands carried out
// as the road carries them out. It records what a scenario's bounds are about.
class Road : public ReadyDevices {
 public:
  explicit Road(Platform platform) : platform_(std::move(platform)) {}

  // A file of the device arrives at `at` (from the start).
  void send(const std::string& device, Duration at) { arrivals_.insert({at, device}); }
  // The device sends a file every `period` from `first` until `until`.
  void sendEvery(const std::string& device, Duration period, Duration first, Duration until) {
    for (Duration at = first; at < until; at += period) send(device, at);
  }

  void runUntil(Duration end) {
    for (;;) {
      schedule();
      const Duration next = nextEvent();
      if (next > end) break;
      now_ = next;
      step();
    }
    now_ = end;
  }

  // --- what the bounds look at ---
  struct Delivery {
    std::string device;
    Duration arrived;
    Duration delivered;
  };
  const std::vector<Delivery>& deliveries() const { return deliveries_; }
  // Every request: when it was sent, for which device, and whether the breaker was half-open.
  struct Sent {
    Duration at;
    std::string device;
    bool probe;
  };
  const std::vector<Sent>& sent() const { return sent_; }
  std::vector<Duration> sentBy(const std::string& device) const {
    std::vector<Duration> out;
    for (const Sent& s : sent_) {
      if (s.device == device) out.push_back(s.at);
    }
    return out;
  }
  std::size_t sentBetween(Duration from, Duration to) const {
    return std::count_if(sent_.begin(), sent_.end(),
                         [&](const Sent& s) { return s.at >= from && s.at < to; });
  }
  // Each opening of the breaker: when, and for how long.
  const std::vector<std::pair<Duration, seconds>>& opened() const { return opened_; }
  std::size_t waiting() const {
    std::size_t n = 0;
    for (const auto& [name, d] : devices_) n += d.files.size();
    return n;
  }
  const RoadGovernor& governor() const { return governor_; }

  // ReadyDevices
  bool ready(const std::string& device) const override {
    const auto found = devices_.find(device);
    return found != devices_.end() && isReady(found->second);
  }
  void visit(const std::function<bool(const std::string&)>& visit) const override {
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
      if (ready(*it) && !visit(*it)) return;
    }
  }

 private:
  struct Device {
    std::list<Duration> files;  // arrival times
    Clock::Steady pausedUntil{};
    bool inTurn = false;
  };
  struct InFlight {
    Duration done;
    std::string device;
  };

  Clock::Steady at() const { return Clock::Steady{} + now_; }
  bool isReady(const Device& d) const {
    return !d.inTurn && !d.files.empty() && d.pausedUntil <= at();
  }

  Duration nextEvent() const {
    Duration next = Duration::max();
    if (!arrivals_.empty()) next = std::min(next, arrivals_.begin()->first);
    for (const InFlight& f : inFlight_) next = std::min(next, f.done);
    for (const auto& [name, d] : devices_) {
      if (!d.files.empty() && !d.inTurn && d.pausedUntil > at()) {
        next = std::min(next, d.pausedUntil - Clock::Steady{});
      }
    }
    if (governor_.breaker() == RoadGovernor::Breaker::Open) {
      next = std::min(next, governor_.openUntil() - Clock::Steady{});
    }
    return next;
  }

  void step() {
    while (!arrivals_.empty() && arrivals_.begin()->first <= now_) {
      const auto [when, device] = *arrivals_.begin();
      arrivals_.erase(arrivals_.begin());
      Device& d = devices_[device];
      d.files.push_back(when);
      if (std::find(order_.begin(), order_.end(), device) == order_.end()) {
        order_.push_back(device);
      }
    }
    RoadCommands out;
    if (governor_.breaker() == RoadGovernor::Breaker::Open && at() >= governor_.openUntil()) {
      governor_.breakerTimeUp(at(), out);
    }
    carryOut(out);
    for (auto it = inFlight_.begin(); it != inFlight_.end();) {
      if (it->done > now_) {
        ++it;
        continue;
      }
      const std::string device = it->device;
      it = inFlight_.erase(it);
      answer(device);
    }
  }

  void answer(const std::string& device) {
    Device& d = devices_[device];
    const Reply reply = platform_(device, now_);
    RoadCommands out;
    if (reply.outcome == RoadOutcome::WentThrough) {
      deliveries_.push_back({device, d.files.front(), now_});
      d.files.pop_front();
      limit_ = std::min(limit_ + 1, kCeiling);
      governor_.wentThrough(device, true, at(), out);
      carryOut(out);
      // The turn goes on with the device's next file, unless the breaker holds it.
      if (!d.files.empty() && governor_.closed()) return request(device);
      d.inTurn = false;
      governor_.turnEnded({device, RoadOutcome::WentThrough, {}, {}}, at(), out);
    } else {
      d.inTurn = false;
      limit_ = std::max<std::size_t>(limit_ / 2, 1);
      governor_.turnEnded({device, reply.outcome, reply.retryAfter, "failed"}, at(), out);
    }
    carryOut(out);
    if (d.files.empty()) {
      governor_.forget(device);
      order_.remove(device);
    }
  }

  void carryOut(const RoadCommands& commands) {
    for (const RoadCommand& c : commands) {
      switch (c.kind) {
        case RoadCommand::Kind::PauseDevice:
          devices_[c.device].pausedUntil = c.until;
          break;
        case RoadCommand::Kind::OpenBreaker:
          opened_.emplace_back(now_, c.length);
          limit_ = 1;
          break;
        case RoadCommand::Kind::Probe:
        case RoadCommand::Kind::ReadyAll:
          break;
      }
    }
  }

  void schedule() {
    if (governor_.breaker() == RoadGovernor::Breaker::HalfOpen) {
      if (!governor_.probe()) {
        if (const auto probe = governor_.chooseProbe(*this)) startTurn(*probe, true);
      }
      return;
    }
    if (!governor_.closed()) return;
    bool started = true;
    while (started && inFlight_.size() < limit_) {
      started = false;
      for (const std::string& device : order_) {
        if (ready(device)) {
          startTurn(device, false);
          started = true;
          break;
        }
      }
    }
    if (inFlight_.empty() && !started) {
      RoadCommands out;
      governor_.nothingLeftToTry(at(), out);
      carryOut(out);
    }
  }

  void startTurn(const std::string& device, bool probe) {
    devices_[device].inTurn = true;
    // Fair: a device that had its turn goes to the back.
    order_.remove(device);
    order_.push_back(device);
    request(device, probe);
  }
  void request(const std::string& device, bool probe = false) {
    sent_.push_back({now_, device, probe});
    inFlight_.push_back({now_ + kLatency, device});
  }

  static constexpr Duration kLatency = milliseconds(20);
  static constexpr std::size_t kCeiling = 32;
  Platform platform_;
  RoadGovernor governor_;
  Duration now_{};
  std::multimap<Duration, std::string> arrivals_;
  std::map<std::string, Device> devices_;
  std::list<std::string> order_;
  std::vector<InFlight> inFlight_;
  std::size_t limit_ = 1;
  std::vector<Delivery> deliveries_;
  std::vector<Sent> sent_;
  std::vector<std::pair<Duration, seconds>> opened_;
};

std::string name(const char* prefix, int i) { return fmt::format("{}{:02}", prefix, i); }

Duration longestWait(const Road& road, const std::string& prefix) {
  Duration longest{};
  for (const auto& d : road.deliveries()) {
    if (d.device.starts_with(prefix)) longest = std::max(longest, d.delivered - d.arrived);
  }
  return longest;
}

std::size_t deliveredOf(const Road& road, const std::string& prefix) {
  return std::count_if(road.deliveries().begin(), road.deliveries().end(),
                       [&](const auto& d) { return d.device.starts_with(prefix); });
}

std::string openings(const Road& road) {
  std::string out;
  for (const auto& [at, length] : road.opened()) {
    out += fmt::format("{}s for {}s; ", std::chrono::duration_cast<seconds>(at).count(),
                       length.count());
  }
  return out;
}

// Each request of a device after its first waited at least the back-off its failures in a row
// earned: 1 s, doubling, up to 5 minutes.
void asksAtMostOncePerBackOff(const Road& road, const std::string& device) {
  const auto times = road.sentBy(device);
  Duration backOff = kFirstBackOff;
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], backOff) << device << " request " << i;
    backOff = std::min<Duration>(backOff * 2, kLongestBackOff);
  }
}

// One device the platform always fails in one way, beside fifty healthy devices sending every
// ten seconds: the healthy ones are delivered at once, the breaker never opens, and the failing
// device asks on its own back-off.
TEST(RoadGovernorTest, OneFailingDeviceBesideFiftyHealthyOnesHoldsOnlyItself) {
  for (const RoadOutcome way :
       {RoadOutcome::NotNow, RoadOutcome::Misdirected, RoadOutcome::DeviceHeld}) {
    SCOPED_TRACE(static_cast<int>(way));
    Road road([way](const std::string& device, Duration) {
      return device == "BAD" ? Reply{way} : Reply{};
    });
    road.sendEvery("BAD", seconds(5), seconds(0), seconds(120));
    for (int i = 0; i < 50; ++i) {
      road.sendEvery(name("H", i), seconds(10), milliseconds(200 * i), seconds(120));
    }
    road.runUntil(seconds(125));
    EXPECT_TRUE(road.opened().empty()) << openings(road);
    EXPECT_EQ(deliveredOf(road, "H"), 50u * 12u);
    EXPECT_LE(longestWait(road, "H"), seconds(5));
    asksAtMostOncePerBackOff(road, "BAD");
  }
}

// Thirty devices whose one file the platform always fails (its own code cannot take them), beside
// one healthy device sending once a minute for ten minutes: the breaker may open while nothing
// tells the thirty from an outage, in the first two minutes only; every healthy file goes within
// two minutes of its arrival.
TEST(RoadGovernorTest, ThirtyPoisonedDevicesBesideASparseHealthyOneOpenTheBreakerOnlyAtFirst) {
  // However many poisoned devices, and whenever the healthy one sends in its minute.
  for (const int poisoned : {30, 10}) {
    for (const int phase : {0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55}) {
      SCOPED_TRACE(fmt::format("{} poisoned, healthy at {} s", poisoned, phase));
      Road road([](const std::string& device, Duration) {
        return device.starts_with("P") ? Reply{RoadOutcome::NotNow} : Reply{};
      });
      for (int i = 0; i < poisoned; ++i) road.send(name("P", i), seconds(0));
      road.sendEvery("H", seconds(60), seconds(phase), seconds(600));
      road.runUntil(seconds(600));
      EXPECT_EQ(deliveredOf(road, "H"), 10u);
      EXPECT_LE(longestWait(road, "H"), seconds(120));
      for (const auto& [at, length] : road.opened()) {
        EXPECT_LT(at, seconds(120)) << openings(road);
      }
      for (int i = 0; i < poisoned; ++i) asksAtMostOncePerBackOff(road, name("P", i));
    }
  }
}

// The whole platform answers 503 for a minute, then takes everything: the breaker opens after the
// first burst, one probe goes per open period while it is down, and every file is delivered
// within one open period after it is back.
TEST(RoadGovernorTest, APlatformDownForAMinuteIsProbedOncePerOpenPeriodThenDrained) {
  const Duration back = seconds(60);
  Road road([back](const std::string&, Duration at) {
    return at < back ? Reply{RoadOutcome::NotNow} : Reply{};
  });
  for (int i = 0; i < 50; ++i)
    road.sendEvery(name("D", i), seconds(10), milliseconds(100 * i), seconds(90));
  road.runUntil(seconds(400));
  ASSERT_FALSE(road.opened().empty());
  // After the first opening: at most one request between an opening and the next.
  const auto& opened = road.opened();
  for (std::size_t i = 0; i + 1 < opened.size(); ++i) {
    EXPECT_LE(road.sentBetween(opened[i].first, opened[i + 1].first), 1u) << openings(road);
  }
  EXPECT_LE(road.sentBetween(Duration{}, opened[0].first), 16u);
  EXPECT_EQ(road.waiting(), 0u);
  // The last open period began before the platform was back; its end frees everything that waited,
  // and what comes later goes at once.
  const auto last = opened.back();
  const Duration freed = std::max<Duration>(last.first + last.second, back);
  for (const auto& d : road.deliveries()) {
    EXPECT_LE(d.delivered, std::max(freed, d.arrived) + seconds(5)) << openings(road);
  }
}

// Fifty devices go through steadily for a minute, then the whole platform fails for five: the
// devices that went through a moment before prove nothing about the failures after, so the
// breaker opens once the window holds only the outage, and then one probe goes per open period.
TEST(RoadGovernorTest, AnOutageRightAfterHealthyTrafficOpensTheBreaker) {
  const Duration down = seconds(60);
  const Duration back = seconds(360);
  Road road([&](const std::string&, Duration at) {
    return at >= down && at < back ? Reply{RoadOutcome::NotNow} : Reply{};
  });
  for (int i = 0; i < 50; ++i) {
    road.sendEvery(name("D", i), seconds(10), milliseconds(100 * i), seconds(420));
  }
  road.runUntil(seconds(700));
  const auto& opened = road.opened();
  ASSERT_FALSE(opened.empty()) << road.sentBetween(down, back) << " requests while down";
  // Opened once the window (30 s) holds the outage alone.
  EXPECT_LE(opened[0].first, down + seconds(35)) << openings(road);
  for (std::size_t i = 0; i + 1 < opened.size() && opened[i + 1].first < back; ++i) {
    EXPECT_LE(road.sentBetween(opened[i].first, opened[i + 1].first), 1u) << openings(road);
  }
  EXPECT_EQ(road.waiting(), 0u);
}

// A long outage (an hour, the breaker's wait grown to five minutes) with fifty devices waiting;
// in the ten minutes measured the platform takes a single file in the middle, then fails again:
// at most twenty requests in those ten minutes, not one per device.
TEST(RoadGovernorTest, ALongOutageWithAMomentUpCostsAFewRequestsNotOnePerDevice) {
  // An hour, or five: by then every device has probed and failed.
  for (const int hours : {1, 5}) {
    SCOPED_TRACE(hours);
    const Duration start = std::chrono::hours(hours);
    bool up = false;
    Road road([&](const std::string&, Duration at) {
      if (at > start + seconds(300) && !up) {
        up = true;
        return Reply{};
      }
      return Reply{RoadOutcome::NotNow};
    });
    for (int i = 0; i < 50; ++i) road.send(name("D", i), seconds(0));
    road.send("D00", seconds(0));
    road.runUntil(start);
    const std::size_t before = road.sent().size();
    road.runUntil(start + seconds(600));
    EXPECT_TRUE(up);
    EXPECT_LE(road.sent().size() - before, 20u) << openings(road);
  }
}

// The answers of a gateway in front of the platform (an HTML 400 or 401 to every lookup) are
// misdirected, not the platform's: the breaker opens on them, and each device waits.
TEST(RoadGovernorTest, EveryDeviceMisdirectedOpensTheBreaker) {
  Road road([](const std::string&, Duration) { return Reply{RoadOutcome::Misdirected}; });
  for (int i = 0; i < 20; ++i) road.send(name("D", i), seconds(0));
  road.runUntil(seconds(60));
  ASSERT_FALSE(road.opened().empty());
  EXPECT_LE(road.sentBetween(Duration{}, road.opened()[0].first), 12u);
  EXPECT_EQ(road.waiting(), 20u);
}

// One device answered 429 with Retry-After: 300 beside others, also when it is the probe after an
// opening of the breaker: it alone waits its five minutes, the others go within 5 s.
TEST(RoadGovernorTest, ADeviceAskedToWaitFiveMinutesWaitsAloneEvenAsTheProbe) {
  // A short outage first, so that the slow device can be the probe after it.
  Road road([](const std::string& device, Duration at) {
    if (device == "SLOW") return Reply{RoadOutcome::NotNow, seconds(300)};
    return at < seconds(3) ? Reply{RoadOutcome::NotNow} : Reply{};
  });
  road.sendEvery("SLOW", seconds(1), seconds(0), seconds(120));
  for (int i = 0; i < 20; ++i) {
    road.sendEvery(name("H", i), seconds(2), milliseconds(50 * i), seconds(120));
  }
  road.runUntil(seconds(130));
  ASSERT_FALSE(road.opened().empty());
  EXPECT_LE(longestWait(road, "H"), seconds(5)) << openings(road);
  for (const auto& [at, length] : road.opened()) EXPECT_LT(length, seconds(60));
  const auto slow = road.sentBy("SLOW");
  for (std::size_t i = 1; i < slow.size(); ++i) EXPECT_GE(slow[i] - slow[i - 1], seconds(300));
}

// Every device answered 429 with Retry-After: 2: the breaker opens for the 2 s the platform asked,
// nothing is sent meanwhile, then everything goes.
TEST(RoadGovernorTest, EveryDeviceAskedToWaitTwoSecondsOpensTheBreakerForTwoSeconds) {
  Road road([](const std::string&, Duration at) {
    return at < seconds(1) ? Reply{RoadOutcome::NotNow, seconds(2)} : Reply{};
  });
  for (int i = 0; i < 20; ++i) road.send(name("D", i), seconds(0));
  road.runUntil(seconds(30));
  ASSERT_EQ(road.opened().size(), 1u) << openings(road);
  const auto [at, length] = road.opened()[0];
  EXPECT_EQ(length, seconds(2));
  EXPECT_EQ(road.sentBetween(at + milliseconds(1), at + length), 0u);
  EXPECT_EQ(road.waiting(), 0u);
  EXPECT_LE(longestWait(road, "D"), seconds(6));
}

// A device waits at least what the platform asked, never more than five minutes, however far the
// wait asked: 1 s doubling otherwise.
TEST(RoadGovernorTest, ADeviceWaitsItsBackOffOrWhatWasAskedAtMostFiveMinutes) {
  RoadGovernor governor;
  const Clock::Steady now{};
  const std::pair<std::optional<seconds>, seconds> cases[] = {
      {std::nullopt, seconds(1)}, {seconds(7), seconds(7)},        {std::nullopt, seconds(4)},
      {seconds(2), seconds(8)},   {seconds(999999), seconds(300)}, {std::nullopt, seconds(32)},
  };
  for (const auto& [asked, waits] : cases) {
    RoadCommands out;
    governor.turnEnded({"D", RoadOutcome::NotNow, asked, "503"}, now, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, RoadCommand::Kind::PauseDevice);
    EXPECT_EQ(out[0].length, waits);
    EXPECT_EQ(out[0].until, now + waits);
  }
  // Its own success ends the doubling.
  RoadCommands out;
  governor.wentThrough("D", true, now, out);
  governor.turnEnded({"D", RoadOutcome::DeviceHeld, std::nullopt, "403"}, now, out);
  EXPECT_EQ(out.back().length, seconds(1));
}

// A platform failing one request in ten at random never opens the breaker.
TEST(RoadGovernorTest, APlatformFailingOneRequestInTenNeverOpensTheBreaker) {
  unsigned n = 0;
  Road road([&](const std::string&, Duration) {
    return ++n % 10 == 0 ? Reply{RoadOutcome::NotNow} : Reply{};
  });
  for (int i = 0; i < 40; ++i)
    road.sendEvery(name("D", i), seconds(1), milliseconds(25 * i), seconds(120));
  road.runUntil(seconds(125));
  EXPECT_TRUE(road.opened().empty()) << openings(road);
  EXPECT_EQ(road.waiting(), 0u);
}

// A backlog of 300,000 devices answered at 2,000 a second, every other one the platform's word
// that it is held (moved to another tenant, say): the breaker never opens, and each held device
// waits on its own. What the governor weighs at each answer is its window's tally, not the whole
// window (15,000 failures) again: the road's thread keeps up with the answers.
TEST(RoadGovernorTest, AWindowOfHundredsOfThousandsOfAnswersIsWeighedAsTheyCome) {
  constexpr int kDevices = 300'000;
  RoadGovernor governor;
  Clock::Steady now{};
  std::size_t paused = 0;
  for (int i = 0; i < kDevices; ++i) {
    now += std::chrono::microseconds(500);
    const std::string device = fmt::format("D{:06}", i);
    RoadCommands out;
    if (i % 2 == 0) {
      governor.wentThrough(device, true, now, out);
    } else {
      governor.turnEnded({device, RoadOutcome::DeviceHeld, std::nullopt, "403"}, now, out);
    }
    for (const RoadCommand& c : out) {
      ASSERT_EQ(c.kind, RoadCommand::Kind::PauseDevice) << i;
      ++paused;
    }
  }
  EXPECT_TRUE(governor.closed());
  EXPECT_EQ(paused, static_cast<std::size_t>(kDevices / 2));
}

// Two devices with nothing else to try, both failing: the volume can grow no more, so the breaker
// opens; one device alone never opens it, whatever it gets.
TEST(RoadGovernorTest, WithNothingLeftToTryTwoFailingDevicesOpenItOneNever) {
  for (const int devices : {1, 2}) {
    Road road([](const std::string&, Duration) { return Reply{RoadOutcome::NotNow}; });
    for (int i = 0; i < devices; ++i) road.send(name("D", i), seconds(0));
    road.runUntil(seconds(30));
    EXPECT_EQ(road.opened().empty(), devices == 1) << devices << ": " << openings(road);
  }
}

}  // namespace
}  // namespace orvo
