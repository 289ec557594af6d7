#include "sigfox/callbackCache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>

#include "support/tempDir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

TEST(CallbackRecord, ReadLenientlyInSecondsAndStoredCompactlyInMilliseconds) {
  struct Case {
    const char* body;
    bool clean;
    const char* stored;
  };
  for (const Case& c : {
           Case{R"({"device":"1A2B3C","data":"0102","time":1,"snr":"12.50"})", true,
                R"({"device":"1A2B3C","data":"0102","time":1000,"snr":"12.50"})"},
           Case{R"({"DEVICE":"a","time":2,"extra":1} trailing)", true,
                R"({"device":"a","data":"","time":2000,"snr":""})"},
           Case{R"({"device":"a","data":"01","time":3,"snr":12.5})", false,
                R"({"device":"a","data":"01","time":3000,"snr":""})"},
           Case{"not json", false, R"({"device":"","data":"","time":0,"snr":""})"},
           Case{"", false, R"({"device":"","data":"","time":0,"snr":""})"},
           Case{R"({"device":"<&>"})", true,
                R"({"device":"\u003c\u0026\u003e","data":"","time":0,"snr":""})"},
           // A wild number of seconds wraps, never overflows.
           Case{R"({"time":9223372036854775807})", true,
                R"({"device":"","data":"","time":-1000,"snr":""})"},
       }) {
    SigfoxMessage m;
    EXPECT_EQ(readCallbackBody(c.body, m).has_value(), c.clean) << c.body;
    const std::string stored = writeCacheFile(m);
    EXPECT_EQ(stored, c.stored) << c.body;
    // What was stored reads back as the same record.
    SigfoxMessage replayed;
    ASSERT_TRUE(readCacheFile(stored, replayed)) << stored;
    EXPECT_EQ(replayed.Device.ID, m.Device.ID);
    EXPECT_EQ(replayed.Data, m.Data);
    EXPECT_EQ(replayed.Time, m.Time);
    EXPECT_EQ(replayed.Snr, m.Snr);
  }
  SigfoxMessage trailing;
  EXPECT_FALSE(readCacheFile(R"({"device":"a"} x)", trailing));
}

TEST(WakeUpSignal, HoldsOnePendingWakeUp) {
  WakeUpSignal signal;
  EXPECT_TRUE(signal.post());
  EXPECT_FALSE(signal.post());
  EXPECT_TRUE(signal.waitUntil(std::chrono::steady_clock::now()));
  EXPECT_FALSE(signal.take());
  EXPECT_TRUE(signal.post());
  EXPECT_TRUE(signal.take());
}

TEST(RemoveUnfinishedCallbacks, OnlyNumberedTmpFilesGo) {
  TempDir dir;
  for (const char* name :
       {"1.tmp", "1700000000000000001.tmp", "1.json", "x.tmp", "1.tmp.json", ".tmp", "12a.tmp"}) {
    dir.write(name, "{}");
  }
  EXPECT_EQ(removeUnfinishedCallbacks(dir.str()), 2u);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"1.json", "x.tmp", "1.tmp.json", ".tmp", "12a.tmp"}));
  EXPECT_EQ(removeUnfinishedCallbacks((dir / "missing").string()), 0u);
}

TEST(CacheFileCounter, NumbersAreDistinctAndRising) {
  CacheFileCounter counter(100);
  std::vector<std::future<std::vector<std::int64_t>>> workers;
  for (int t = 0; t < 4; ++t) {
    workers.push_back(std::async(std::launch::async, [&] {
      std::vector<std::int64_t> got;
      for (int i = 0; i < 1000; ++i) got.push_back(counter.next());
      return got;
    }));
  }
  std::set<std::int64_t> all;
  for (auto& w : workers)
    for (auto n : w.get()) all.insert(n);
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), 101);
  EXPECT_EQ(*all.rbegin(), 4100);
}

}  // namespace
}  // namespace orvo
