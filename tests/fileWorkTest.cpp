#include "delivery/fileWork.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cache/fileSystem.h"
#include "core/systemClock.h"
#include "support/tempDir.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;

// The rounds a FileWork reported, and the files they removed.
class Rounds {
 public:
  std::function<void(FileWorkDone)> sink() {
    return [this](FileWorkDone done) {
      std::lock_guard lock(mutex_);
      ++rounds_;
      removed_ += done.removed.size();
      changed_.notify_all();
    };
  }
  bool waitForRemoved(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return removed_ >= n; });
  }
  std::size_t rounds() {
    std::lock_guard lock(mutex_);
    return rounds_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t rounds_ = 0;
  std::size_t removed_ = 0;
};

CachedFile stored(const TempDir& dir, int i) {
  const std::string name = std::to_string(1'700'000'000'000'000'000LL + i) + ".json";
  return {name, dir.write(name, R"({"device":"A1","data":"00"})"), {}};
}

std::size_t jsonFiles(const TempDir& dir) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    n += entry.path().extension() == ".json";
  }
  return n;
}

// Removals asked for one after another, at a busy road's pace, are taken up a few at a time: the
// road and the file thread do not wake each other once a file.
TEST(FileWorkTest, RemovalsAskedOneAfterAnotherAreTakenUpAFewAtATime) {
  TempDir dir;
  std::vector<CachedFile> files;
  for (int i = 0; i < 100; ++i) files.push_back(stored(dir, i));
  Rounds rounds;
  FileWork work(dir.str(), systemFileSystem(), systemClock(), rounds.sink());
  for (const CachedFile& file : files) {
    work.remove(file);
    std::this_thread::sleep_for(100us);
  }
  ASSERT_TRUE(rounds.waitForRemoved(files.size()));
  EXPECT_EQ(jsonFiles(dir), 0u);
  EXPECT_LT(rounds.rounds(), files.size() / 2);
}

// A stop right after removals were asked for (the thread still gathering them) finishes them.
TEST(FileWorkTest, AStopFinishesTheRemovalsItsThreadWasStillGathering) {
  TempDir dir;
  Rounds rounds;
  {
    FileWork work(dir.str(), systemFileSystem(), systemClock(), rounds.sink());
    for (int i = 0; i < 3; ++i) work.remove(stored(dir, i));
    work.stop();
  }
  EXPECT_EQ(jsonFiles(dir), 0u);
}

}  // namespace
}  // namespace orvo
