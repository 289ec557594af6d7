#include "cache/cacheWriter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>

#include "cache/callbackCache.h"
#include "cache/retryWindow.h"
#include "cache/storeHealth.h"
#include "support/failingFileSystem.h"
#include "support/fakeClock.h"
#include "support/tempDir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

class CacheWriterTest : public ::testing::Test {
 protected:
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path()))
      out.insert(e.path().filename().string());
    return out;
  }
  // Submits callbacks numbered from `first`, all at once so that they form one batch when
  // the writer is busy, with the given fingerprints (none for the rest), and returns what
  // became of each.
  static std::vector<StoreResult> submitAll(CacheWriter& writer, std::int64_t first, int count,
                                            std::vector<std::uint64_t> fingerprints = {}) {
    std::vector<std::future<StoreResult>> results;
    for (int i = 0; i < count; ++i) {
      auto promise = std::make_shared<std::promise<StoreResult>>();
      results.push_back(promise->get_future());
      std::optional<std::uint64_t> fingerprint;
      if (static_cast<std::size_t>(i) < fingerprints.size()) fingerprint = fingerprints[i];
      writer.submit({first + i, "{\"n\":" + std::to_string(i) + "}", fingerprint},
                    [promise](StoreResult result) { promise->set_value(result); });
    }
    std::vector<StoreResult> out;
    for (auto& r : results) out.push_back(r.get());
    return out;
  }
  // Whether each was stored.
  static std::vector<bool> store(CacheWriter& writer, std::int64_t first, int count,
                                 std::vector<std::uint64_t> fingerprints = {}) {
    std::vector<bool> stored;
    for (const StoreResult r : submitAll(writer, first, count, std::move(fingerprints))) {
      stored.push_back(r != StoreResult::Failed);
    }
    return stored;
  }
  TempDir dir;
};

TEST_F(CacheWriterTest, EveryCallbackBecomesAJsonFileAndNoTmpRemains) {
  {
    // Even under a umask of 0 the files are the service's and its group's alone.
    const mode_t umask = ::umask(0);
    CacheWriter writer(dir.str(), systemFileSystem());
    for (bool stored : store(writer, 1000, 50)) EXPECT_TRUE(stored);
    ::umask(umask);
  }
  const auto found = names();
  ASSERT_EQ(found.size(), 50u);
  for (const auto& n : found) EXPECT_EQ(fs::path(n).extension(), ".json");
  EXPECT_EQ(dir.read("1007.json"), "{\"n\":7}");
  EXPECT_EQ(fs::status(dir / "1007.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(CacheWriterTest, ALinkPlantedAtATmpNameIsNotFollowed) {
  TempDir elsewhere;
  elsewhere.write("waiting.json", "waiting");
  fs::create_symlink(elsewhere / "waiting.json", dir / "5.tmp");
  {
    CacheWriter writer(dir.str(), systemFileSystem());
    EXPECT_FALSE(store(writer, 5, 1)[0]);
    EXPECT_TRUE(store(writer, 6, 1)[0]);
  }
  EXPECT_EQ(elsewhere.read("waiting.json"), "waiting");
  EXPECT_TRUE(fs::is_symlink(dir / "5.tmp"));
  EXPECT_EQ(names(), (std::set<std::string>{"5.tmp", "6.json"}));
}

TEST_F(CacheWriterTest, AnUnwritableOrMissingDirectoryIsReported) {
  if (::geteuid() == 0) {
    // root writes anywhere; a missing directory shows the failure all the same.
    fs::remove_all(dir.path());
  } else {
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  CacheWriter writer(dir.str(), systemFileSystem());
  EXPECT_FALSE(store(writer, 1, 1)[0]);
  if (::geteuid() == 0) fs::create_directories(dir.path());
}

TEST_F(CacheWriterTest, AWaitingFileIsNeverOverwritten) {
  // The same number again, as after the clock was set back between two runs.
  dir.write("77.json", "waiting");
  {
    CacheWriter writer(dir.str(), systemFileSystem());
    EXPECT_FALSE(store(writer, 77, 1)[0]);
  }
  EXPECT_EQ(dir.read("77.json"), "waiting");
  EXPECT_EQ(names(), (std::set<std::string>{"77.json"}));
}

// Each system call of a store made to fail as a disk does, for a lone callback and for a batch,
// with and without a retry window: every callback of the failing store is reported not stored
// and leaves no file, and none of them is in the window, not even after a restart, so that the
// network's retry of it is stored as usual.
TEST_F(CacheWriterTest, AFailingDiskLeavesNoFileAndTheNextCallbackIsStored) {
  enum class Call { None, Write, Flush, Rename, DirectorySync };
  FakeClock clock;
  for (const Call call : {Call::Write, Call::Flush, Call::Rename, Call::DirectorySync}) {
    for (const int error : {EIO, ENOSPC}) {
      for (const int batch : {1, 8}) {
        for (const bool withWindow : {false, true}) {
          SCOPED_TRACE(testing::Message()
                       << "call " << static_cast<int>(call) << ", " << std::strerror(error)
                       << ", batch of " << batch << (withWindow ? ", retry window" : ""));
          std::atomic<bool> failing{true};
          test::FailingFileSystem ops;
          ops.failWhen([&](std::string_view name) {
            const Call c = name == "write"                           ? Call::Write
                           : name == "fdatasync" || name == "syncfs" ? Call::Flush
                           : name == "renameAt"                      ? Call::Rename
                           : name == "fsync"                         ? Call::DirectorySync
                                                                     : Call::None;
            return failing && c == call ? error : 0;
          });
          std::vector<std::uint64_t> fingerprints;
          for (int i = 0; withWindow && i < batch; ++i) fingerprints.push_back(100 + i);

          auto window = withWindow ? std::make_unique<RetryWindow>(dir.str(), ops, clock) : nullptr;
          auto writer = std::make_unique<CacheWriter>(dir.str(), ops, window.get());
          // A first callback holds the writer while the batch is queued behind it.
          std::promise<StoreResult> first;
          writer->submit({1, "{}", std::nullopt},
                         [&](StoreResult result) { first.set_value(result); });
          for (const StoreResult r : submitAll(*writer, 100, batch, fingerprints)) {
            EXPECT_EQ(r, StoreResult::Failed);
          }
          first.get_future().get();
          for (const std::string& name : names()) {
            if (name.starts_with(".")) continue;
            EXPECT_NE(fs::path(name).extension(), ".tmp") << name;
            EXPECT_LT(std::stoll(name), 100) << name << " of a failed store is left";
          }
          failing = false;
          if (withWindow) {
            // A restart reads the window from its journal.
            writer.reset();
            window = std::make_unique<RetryWindow>(dir.str(), ops, clock);
            for (const std::uint64_t f : fingerprints)
              EXPECT_FALSE(window->contains(f, window->now()));
            writer = std::make_unique<CacheWriter>(dir.str(), ops, window.get());
          }
          // The network's retry of the first callback of the batch.
          EXPECT_EQ(submitAll(*writer, 1000, 1, fingerprints)[0], StoreResult::Stored);
          EXPECT_TRUE(fs::exists(dir / "1000.json"));
          writer.reset();
          window.reset();
          for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
        }
      }
    }
  }
}

// A callback already in the window, or twice in one batch, is stored once and reported already
// stored; once the window has passed, the same callback is stored again.
// Readiness follows the stores: a store that failed for want of space, on a read-only file system
// or with an I/O error makes the cache unable, until a store succeeds, or a probe write does once
// the failure is a probe interval old (no callback comes to an instance that is not ready).
TEST_F(CacheWriterTest, AStoreThatFailsForTheDisksSakeMakesTheCacheUnableUntilOneSucceeds) {
  struct Case {
    const char* call;  // as the seam names it
    int error;
    std::size_t batch;
    bool unable;      // whether that failure says the cache cannot store
    bool probeFails;  // whether the probe write meets the same failure
  };
  const Case cases[] = {
      {"write", ENOSPC, 1, true, true},    {"write", EDQUOT, 3, true, true},
      {"fdatasync", EIO, 1, true, true},   {"syncfs", EIO, 3, true, false},
      {"renameAt", EROFS, 1, true, false}, {"fsync", EIO, 3, true, false},
      {"openAt", EROFS, 1, true, true},    {"renameAt", EEXIST, 1, false, false},
      {"openAt", EMFILE, 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.call << " " << std::strerror(c.error) << ", batch of " << c.batch);
    FakeClock clock;
    std::atomic<bool> failing{true};
    test::FailingFileSystem ops;
    ops.failWhen([&](std::string_view name) { return failing && name == c.call ? c.error : 0; });
    StoreHealth health(dir.str(), ops, clock);
    CallbackStore store(dir.str(), ops, nullptr, &health);
    std::vector<CallbackToStore> batch;
    for (std::size_t i = 0; i < c.batch; ++i) {
      batch.push_back({static_cast<std::int64_t>(100 + i), "{}", std::nullopt});
    }
    for (const StoreResult r : store.store(batch)) EXPECT_EQ(r, StoreResult::Failed);
    if (!c.unable) {
      EXPECT_EQ(health.problem(), std::nullopt);
      continue;
    }
    const std::string problem = fmt::format("the cache directory [{}] cannot store callbacks: {}",
                                            dir.str(), std::strerror(c.error));
    // At once, without a probe.
    EXPECT_EQ(health.problem(), problem);
    clock.advance(StoreHealth::kProbeInterval);
    // A probe write that meets the failure keeps it; one that does not ends it.
    EXPECT_EQ(health.problem(), c.probeFails ? std::optional(problem) : std::nullopt);
    if (c.probeFails) {
      failing = false;
      // No probe before its interval: a store that succeeds ends it at once.
      EXPECT_EQ(health.problem(), problem);
      clock.advance(StoreHealth::kProbeInterval / 2);
      EXPECT_EQ(health.problem(), problem);
      EXPECT_EQ(store.store(batch)[0], StoreResult::Stored);
      EXPECT_EQ(health.problem(), std::nullopt);
      // Again, with room found by the probe alone.
      failing = true;
      EXPECT_EQ(store.store(std::vector<CallbackToStore>{{200, "{}", std::nullopt}})[0],
                StoreResult::Failed);
      EXPECT_EQ(health.problem(), problem);
      failing = false;
      clock.advance(StoreHealth::kProbeInterval);
      EXPECT_EQ(health.problem(), std::nullopt);
    }
    // The probe leaves nothing behind.
    for (const std::string& name : names()) {
      EXPECT_FALSE(name.starts_with(".store-probe")) << name;
      fs::remove(dir / name);
    }
  }
}

TEST_F(CacheWriterTest, ARetryIsStoredOnce) {
  FakeClock clock;
  RetryWindow window(dir.str(), systemFileSystem(), clock);
  CacheWriter writer(dir.str(), systemFileSystem(), &window);
  EXPECT_EQ(submitAll(writer, 1, 3, {7, 8, 7}),
            (std::vector{StoreResult::Stored, StoreResult::Stored, StoreResult::AlreadyStored}));
  clock.advance(std::chrono::minutes(9));
  EXPECT_EQ(submitAll(writer, 10, 2, {7, 9}),
            (std::vector{StoreResult::AlreadyStored, StoreResult::Stored}));
  // Callbacks without a fingerprint are stored every time.
  EXPECT_EQ(submitAll(writer, 20, 2), (std::vector{StoreResult::Stored, StoreResult::Stored}));
  clock.advance(std::chrono::minutes(1));
  EXPECT_EQ(submitAll(writer, 30, 1, {7})[0], StoreResult::Stored);
  std::set<std::string> expected = {"1.json",  "2.json",  "11.json",        "20.json",
                                    "21.json", "30.json", kRetryWindowFile, kRetryWindowKeyFile};
  EXPECT_EQ(names(), expected);
}

// The writer stores a callback even when every other descriptor of the process is taken.
TEST_F(CacheWriterTest, NoDescriptorLeftIsNoReasonToFail) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  CacheWriter writer(dir.str(), systemFileSystem());
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
  const bool stored = store(writer, 5, 1)[0];
  // The spares come back after the store; whatever takes the freed slots, the next store has
  // them again.
  for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
  const bool storedAgain = store(writer, 6, 1)[0];
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(stored);
  EXPECT_TRUE(storedAgain);
  EXPECT_TRUE(fs::exists(dir / "5.json"));
  EXPECT_TRUE(fs::exists(dir / "6.json"));
}

}  // namespace
}  // namespace orvo
