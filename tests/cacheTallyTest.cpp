// The cache directory's figures as the files come and go: counted once at start, then kept by
// the kernel's word on each change, counted again to find the next oldest file.
#include "cache/cacheTally.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include "support/eventually.h"
#include "support/fakeClock.h"
#include "support/tempDir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets a file's modification time to `secondsAgo` before `now`.
void storedAgo(const fs::path& file, Clock::Wall now, std::chrono::seconds secondsAgo) {
  const auto at = std::chrono::system_clock::to_time_t(now) - secondsAgo.count();
  const timeval times[2] = {{at, 0}, {at, 0}};
  ASSERT_EQ(::lutimes(file.c_str(), times), 0) << file;
}

class CacheTallyTest : public ::testing::Test {
 protected:
  fs::path cache() const { return dir / "cache"; }
  // A callback file as the writer makes it: written under .tmp, renamed into place.
  void store(const std::string& name) const {
    std::ofstream(cache() / (name + ".tmp")) << "{}";
    fs::rename(cache() / (name + ".tmp"), cache() / (name + ".json"));
  }
  bool shows(const CacheTally& tally, std::size_t waiting, std::size_t rejected) const {
    return eventually([&] {
      const auto f = tally.figures();
      return f.counted && f.waiting == waiting && f.rejected == rejected;
    });
  }

  TempDir dir;
  FakeClock clock;
};

TEST_F(CacheTallyTest, CountsOnceAtStartThenFollowsEachFileThatComesAndGoes) {
  fs::create_directories(cache() / "rejected");
  for (const char* name : {"1", "2", "3"}) store(name);
  storedAgo(cache() / "2.json", clock.wall(), 300s);
  storedAgo(cache() / "1.json", clock.wall(), 100s);
  std::ofstream(cache() / "4.tmp") << "half";
  fs::create_directory(cache() / "folder.json");
  fs::create_symlink(dir / "elsewhere.json", cache() / "link.json");
  std::ofstream(cache() / "rejected" / "9.json") << "{}";
  std::ofstream(cache() / "rejected" / ".9.json.reason") << "{}";
  // Counting again would hide whether the changes were followed: not for an hour.
  CacheTally tally(cache().string(), clock, {.shortestGap = 1h, .routineGap = 1h});
  ASSERT_TRUE(shows(tally, 4, 1));
  EXPECT_EQ(tally.figures().oldest, clock.wall() - 300s);
  EXPECT_EQ(tally.counts(), 1u);

  struct Step {
    const char* what;
    std::function<void()> change;
    std::size_t waiting;
    std::size_t rejected;
  };
  const Step steps[] = {
      {"a callback stored", [&] { store("5"); }, 5, 1},
      {"a file copied in by hand", [&] { std::ofstream(cache() / "hand.json") << "{}"; }, 6, 1},
      {"a file not yet renamed", [&] { std::ofstream(cache() / "6.tmp") << "{}"; }, 6, 1},
      {"a callback delivered", [&] { fs::remove(cache() / "5.json"); }, 5, 1},
      {"a callback rejected",
       [&] { fs::rename(cache() / "3.json", cache() / "rejected" / "3.json"); }, 4, 2},
      {"a rejected file requeued",
       [&] { fs::rename(cache() / "rejected" / "9.json", cache() / "9.json"); }, 5, 1},
      {"a rejected file purged", [&] { fs::remove(cache() / "rejected" / "3.json"); }, 5, 0},
      {"a folder named like a file", [&] { fs::create_directory(cache() / "f2.json"); }, 5, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    EXPECT_TRUE(shows(tally, s.waiting, s.rejected))
        << tally.figures().waiting << " waiting, " << tally.figures().rejected << " rejected";
  }
  EXPECT_EQ(tally.counts(), 1u) << "kept without counting the directory again";
}

TEST_F(CacheTallyTest, TheNextOldestIsFoundByACountOnceTheOldestIsGone) {
  fs::create_directories(cache());
  store("1");
  store("2");
  storedAgo(cache() / "1.json", clock.wall(), 600s);
  storedAgo(cache() / "2.json", clock.wall(), 60s);
  CacheTally tally(cache().string(), clock, {.shortestGap = 10ms, .routineGap = 1h});
  ASSERT_TRUE(shows(tally, 2, 0));
  EXPECT_EQ(tally.figures().oldest, clock.wall() - 600s);
  fs::remove(cache() / "1.json");
  EXPECT_TRUE(eventually([&] { return tally.figures().oldest == clock.wall() - 60s; }));
  EXPECT_EQ(tally.figures().waiting, 1u);
  // The last one gone, nothing is oldest; the next to come is as old as its arrival.
  fs::remove(cache() / "2.json");
  ASSERT_TRUE(shows(tally, 0, 0));
  EXPECT_EQ(tally.figures().oldest, std::nullopt);
  clock.advance(90s);
  store("3");
  ASSERT_TRUE(shows(tally, 1, 0));
  EXPECT_EQ(tally.figures().oldest, clock.wall());
}

TEST_F(CacheTallyTest, ARejectedFolderMadeAfterTheStartIsFollowed) {
  fs::create_directories(cache());
  store("1");
  store("2");
  CacheTally tally(cache().string(), clock, {.shortestGap = 1h, .routineGap = 1h});
  ASSERT_TRUE(shows(tally, 2, 0));
  // As the road rejects its first file: the folder made, the file moved in at once.
  fs::create_directory(cache() / "rejected");
  fs::rename(cache() / "1.json", cache() / "rejected" / "1.json");
  EXPECT_TRUE(shows(tally, 1, 1));
  fs::rename(cache() / "2.json", cache() / "rejected" / "2.json");
  EXPECT_TRUE(shows(tally, 0, 2));
}

TEST_F(CacheTallyTest, AMissingDirectoryCountsAsNothingUntilItIsThere) {
  CacheTally tally(cache().string(), clock, {.shortestGap = 10ms, .routineGap = 20ms});
  EXPECT_TRUE(eventually([&] { return tally.counts() >= 2; }));
  EXPECT_FALSE(tally.figures().counted);
  fs::create_directories(cache());
  store("1");
  EXPECT_TRUE(shows(tally, 1, 0));
}

}  // namespace
}  // namespace orvo
