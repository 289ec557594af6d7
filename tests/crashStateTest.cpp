// Every state a crash could leave in the cache directory, checked: a workload of the service's
// own steps (stores, deliveries, rejections, a requeue, a compaction of the retry window) runs on
// a file system in memory that records each change; each state a crash could leave is rebuilt from
// the record; the service's start-up runs on it (the lock, the sweep of ".tmp" files, the retry
// window's journal read, the road's first read of the directory), and the network sends again
// every callback it had not been answered 201. Then no callback answered 201 may be missing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>

#include "cache/cacheContents.h"
#include "cache/cacheDirectory.h"
#include "cache/cacheLock.h"
#include "cache/cacheWriter.h"
#include "cache/callbackCache.h"
#include "cache/rejectedRecord.h"
#include "cache/retryWindow.h"
#include "support/fakeClock.h"
#include "support/logCapture.h"
#include "support/memoryFileSystem.h"

namespace orvo {
namespace {

using test::Change;
using test::CrashState;
using test::MemoryFileSystem;
using test::Tree;

constexpr const char* kCache = "/cache";

// A reading as the network sends it; the same reading sent again is a retry.
struct Reading {
  std::string device;
  std::string data;
  std::int64_t seconds;
};

SigfoxMessage messageOf(const Reading& r) {
  SigfoxMessage m;
  m.Device.ID = r.device;
  m.Data = r.data;
  m.Time = messageTimeFromMilliseconds(r.seconds * 1000);
  m.Snr = "7.5";
  return m;
}

std::string recordOf(const Reading& r) { return writeCacheFile(messageOf(r)); }

const std::vector<Reading> kReadings = {
    {"1A2B3C", "0102", 1'765'000'000}, {"1A2B3C", "0103", 1'765'000'600},
    {"4D5E6F", "0102", 1'765'000'000}, {"4D5E6F", "09", 1'765'000'010},
    {"77AA01", "0A0B", 1'765'000'020}, {"77AA01", "0A0C", 1'765'000'030},
};

RetryWindowSettings windowSettings() {
  RetryWindowSettings settings;
  settings.journalSlack = 2;  // compactions come soon
  return settings;
}

// The service's steps on a file system, each as the real code takes it, with notes of what the
// outside world saw: an answer 201, a delivery the platform took.
class Workload {
 public:
  explicit Workload(MemoryFileSystem& fs)
      : fs_(fs),
        window_(kCache, fs, clock_, windowSettings()),
        store_(kCache, fs, &window_),
        directory_(kCache, fs, clock_) {}

  // One batch of the writer: each reading (an index of kReadings) numbered anew.
  void send(const std::vector<int>& readings) {
    std::vector<CallbackToStore> batch;
    for (const int r : readings) {
      const Reading& reading = kReadings[r];
      batch.push_back({++number_, recordOf(reading),
                       window_.fingerprint(reading.device, reading.seconds * 1000, reading.data)});
    }
    const std::vector<StoreResult> results = store_.store(batch);
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (results[i] == StoreResult::Failed) continue;
      fs_.note(fmt::format("201 {}", readings[i]));
      if (results[i] == StoreResult::Stored)
        files_.emplace(readings[i], cacheFileName(batch[i].number));
    }
    store_.compactJournalIfDue();
  }
  // The writer falls idle.
  void idle() { store_.syncJournal(); }
  void pass(std::chrono::minutes time) { clock_.advance(time); }
  // The road delivers a reading's file: the platform takes it, then the file goes.
  void deliver(int reading) {
    const auto file = directory_.load(files_.at(reading));
    ASSERT_TRUE(file) << files_.at(reading);
    fs_.note(fmt::format("delivered {}", reading));
    ASSERT_TRUE(directory_.remove(*file));
  }
  void reject(int reading) {
    const auto file = directory_.load(files_.at(reading));
    ASSERT_TRUE(file);
    ASSERT_TRUE(directory_.reject(
        *file, file->message.Device.ID,
        {"the platform refused it: upload answered 422 Unprocessable Entity: {\"rc\":1}", 422,
         "{\"rc\":1}"}));
  }
  void requeue(int reading) { ASSERT_TRUE(requeueRejected(fs_, kCache, files_.at(reading))); }
  void failWhen(std::function<int(std::string_view)> fails) { fs_.failWhen(std::move(fails)); }
  std::chrono::steady_clock::duration elapsed() { return clock_.elapsed(); }

 private:
  MemoryFileSystem& fs_;
  FakeClock clock_;
  RetryWindow window_;
  CallbackStore store_;
  CacheDirectory directory_;
  std::int64_t number_ = 1'765'000'000'000'000'000;
  std::map<int, std::string> files_;  // the file each stored reading was stored in first
};

// The notes made before the crash: which readings were answered 201, which delivered.
struct Seen {
  std::set<int> answered;
  std::set<int> delivered;
};

Seen seenBefore(const std::vector<Change>& changes, std::size_t after) {
  Seen seen;
  for (std::size_t j = 0; j < after; ++j) {
    const std::string& note = changes[j].note;
    if (note.starts_with("201 ")) seen.answered.insert(std::stoi(note.substr(4)));
    if (note.starts_with("delivered ")) seen.delivered.insert(std::stoi(note.substr(10)));
  }
  return seen;
}

std::optional<int> readingOf(const std::string& record) {
  for (std::size_t r = 0; r < kReadings.size(); ++r) {
    if (record == recordOf(kReadings[r])) return static_cast<int>(r);
  }
  return std::nullopt;
}

// The readings whose records lie in a folder's "*.json" files; a file that is no whole record of
// a reading sent is a fault.
std::multiset<int> readingsIn(const Tree& tree, const std::string& folder,
                              std::vector<std::string>& faults) {
  std::multiset<int> found;
  const int id = tree.find(folder);
  if (id == 0) return found;
  for (const auto& [name, node] : tree.nodes.at(id).entries) {
    if (!name.ends_with(".json")) continue;
    const std::string& content = tree.nodes.at(node).data;
    if (const auto reading = readingOf(content)) {
      found.insert(*reading);
    } else {
      faults.push_back(fmt::format("{}/{} holds no whole record of a callback sent: [{}]", folder,
                                   name, content));
    }
  }
  return found;
}

// Start-up and the network's resends on one crash state; the faults found.
// The restart comes a second after the workload's end, well within the retry window.
std::vector<std::string> recoverAndCheck(const CrashState& state,
                                         const std::vector<Change>& changes,
                                         const std::vector<std::size_t>& durable,
                                         std::chrono::steady_clock::duration restartAt) {
  std::vector<std::string> faults;
  const Seen seen = seenBefore(changes, state.after);
  MemoryFileSystem fs(state.tree);
  FakeClock clock;
  clock.advance(restartAt);
  auto lock = CacheLock::take(fs, kCache);
  if (!lock) faults.push_back("start-up refused the directory: " + lock.error());
  removeUnfinishedCallbacks(fs, kCache);
  RetryWindow window(kCache, fs, clock, windowSettings());
  CacheDirectory directory(kCache, fs, clock);
  for (const std::string& name : directory.readNames().value_or(std::vector<std::string>{})) {
    (void)directory.load(name);
  }
  // The network sends again what it was not answered 201.
  std::vector<int> resent;
  std::vector<CallbackToStore> batch;
  std::int64_t number = 1'766'000'000'000'000'000;
  for (int r = 0; r < static_cast<int>(kReadings.size()); ++r) {
    if (seen.answered.count(r) > 0) continue;
    const Reading& reading = kReadings[r];
    resent.push_back(r);
    batch.push_back({++number, recordOf(reading),
                     window.fingerprint(reading.device, reading.seconds * 1000, reading.data)});
  }
  CallbackStore store(kCache, fs, &window);
  const std::vector<StoreResult> results = store.store(batch);
  const Tree after = fs.tree();
  const std::multiset<int> waiting = readingsIn(after, kCache, faults);
  const std::multiset<int> rejected =
      readingsIn(after, std::string(kCache) + "/" + kRejectedFolder, faults);
  auto kept = [&](int r) {
    return waiting.count(r) > 0 || rejected.count(r) > 0 || seen.delivered.count(r) > 0;
  };
  for (const int r : seen.answered) {
    if (!kept(r)) faults.push_back(fmt::format("reading {} was answered 201 and is lost", r));
  }
  for (std::size_t i = 0; i < resent.size(); ++i) {
    if (results[i] == StoreResult::Failed) {
      faults.push_back(fmt::format("the resend of reading {} was not stored", resent[i]));
    } else if (!kept(resent[i])) {
      faults.push_back(
          fmt::format("the resend of reading {} was answered 201 and is lost", resent[i]));
    }
  }
  // Every record of why a file was rejected is whole.
  if (const int folder = after.find(std::string(kCache) + "/" + kRejectedFolder)) {
    for (const auto& [name, node] : after.nodes.at(folder).entries) {
      if (!isRejectionRecordName(name)) continue;
      if (!readRejectionRecordText(after.nodes.at(node).data)) {
        faults.push_back("a torn rejection record " + name);
      }
    }
  }
  // A delivered file comes back only when the crash came before its removal was durable.
  for (const int r : seen.delivered) {
    if (waiting.count(r) == 0) continue;
    for (std::size_t j = 0; j < changes.size(); ++j) {
      if (changes[j].kind == Change::Kind::Unlink && changes[j].name.ends_with(".json") &&
          j < state.after && durable[j] < state.after &&
          readingOf(state.tree.nodes.count(changes[j].node) > 0
                        ? state.tree.nodes.at(changes[j].node).data
                        : "") == r) {
        faults.push_back(
            fmt::format("reading {} was delivered and its removal was durable, "
                        "yet its file is back",
                        r));
      }
    }
  }
  return faults;
}

struct CrashCase {
  const char* name;
  std::function<void(Workload&)> run;
};

std::size_t statesChecked = 0;

void checkEveryCrashState(const CrashCase& c) {
  SCOPED_TRACE(c.name);
  Tree start;
  start.add(kCache, test::Node::Kind::Folder);
  MemoryFileSystem fs(start);
  std::chrono::steady_clock::duration restartAt{};
  {
    Workload workload(fs);
    c.run(workload);
    restartAt = workload.elapsed() + std::chrono::seconds(1);
  }
  const std::vector<Change> changes = fs.changes();
  const std::vector<std::size_t> durable = test::durableAt(changes);
  const std::vector<CrashState> states = test::crashStates(start, changes);
  ASSERT_GT(states.size(), changes.size());
  std::size_t failed = 0;
  for (const CrashState& state : states) {
    const std::vector<std::string> faults = recoverAndCheck(state, changes, durable, restartAt);
    if (faults.empty()) continue;
    // The first few in full; the count of the rest.
    if (++failed <= 3) {
      std::string trail;
      for (std::size_t j = 0; j < state.after; ++j) {
        const Change& ch = changes[j];
        trail += ch.kind == Change::Kind::Note
                     ? "  note " + ch.note + "\n"
                     : fmt::format("  change {} {}{}\n", static_cast<int>(ch.kind), ch.name,
                                   ch.toName.empty() ? "" : " -> " + ch.toName);
      }
      ADD_FAILURE() << "crash after " << state.after << " of " << changes.size() << " changes, "
                    << state.how << ":\n  " << fmt::format("{}", fmt::join(faults, "\n  "))
                    << "\nstate:\n"
                    << state.tree.describe() << "changes made:\n"
                    << trail;
    }
  }
  EXPECT_EQ(failed, 0u) << "crash states with a lost callback, of " << states.size();
  statesChecked += states.size();
}

const std::vector<CrashCase> kCrashCases = {
    {"a lone callback",
     [](Workload& w) {
       w.send({0});
       w.idle();
     }},
    {"batches with repeats inside and across them",
     [](Workload& w) {
       w.send({0, 1, 0, 2});
       w.send({1, 3, 4});
       w.idle();
       w.send({3, 5});
     }},
    {"a compaction of the retry window",
     [](Workload& w) {
       w.send({0, 1, 2});
       w.send({3});
       w.pass(std::chrono::minutes(11));
       w.send({4});
       w.send({5, 4});
     }},
    {"a store whose sync fails, then its retry",
     [](Workload& w) {
       bool failing = true;
       w.failWhen(
           [&failing](std::string_view call) { return failing && call == "syncfs" ? EIO : 0; });
       w.send({0, 1});
       failing = false;
       w.send({2});
       w.send({0, 1});
     }},
    {"a store whose directory sync fails, then its retry",
     [](Workload& w) {
       bool failing = true;
       w.failWhen(
           [&failing](std::string_view call) { return failing && call == "fsync" ? EIO : 0; });
       w.send({0, 1});
       failing = false;
       w.send({0, 1});
     }},
    {"deliveries",
     [](Workload& w) {
       w.send({0, 1});
       w.idle();
       w.deliver(0);
       w.send({2});
       w.deliver(1);
       w.deliver(2);
     }},
    {"a move to rejected/",
     [](Workload& w) {
       w.send({0, 1});
       w.reject(0);
       w.send({2});
     }},
    {"a requeue",
     [](Workload& w) {
       w.send({0});
       w.reject(0);
       w.requeue(0);
       w.deliver(0);
       w.send({1});
     }},
};

TEST(CrashStateTest, NoStateACrashCanLeaveLosesACallbackAnswered201) {
  const LogCapture quiet("error");  // the journal's warnings about torn tails are expected here
  for (const CrashCase& c : kCrashCases) checkEveryCrashState(c);
  std::cout << "[ crash states checked: " << statesChecked << " ]\n";
}

}  // namespace
}  // namespace orvo
