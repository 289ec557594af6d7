#include "sigfox/callbackCache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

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
  TempDir dir;
};

TEST_F(CacheWriterTest, EveryCallbackBecomesAJsonFileAndNoTmpRemains) {
  std::vector<std::future<bool>> results;
  {
    CacheWriter writer(dir.str());
    for (int i = 0; i < 50; ++i) {
      auto promise = std::make_shared<std::promise<bool>>();
      results.push_back(promise->get_future());
      writer.submit(1000 + i, "{\"n\":" + std::to_string(i) + "}",
                    [promise](bool stored) { promise->set_value(stored); });
    }
    for (auto& r : results) EXPECT_TRUE(r.get());
  }
  const auto found = names();
  ASSERT_EQ(found.size(), 50u);
  for (const auto& n : found) EXPECT_EQ(fs::path(n).extension(), ".json");
  std::ifstream in(dir / "1007.json");
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "{\"n\":7}");
  EXPECT_EQ(fs::status(dir / "1007.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(CacheWriterTest, AnUnwritableOrMissingDirectoryIsReported) {
  if (::geteuid() == 0) {
    // root writes anywhere; a missing directory shows the failure all the same.
    fs::remove_all(dir.path());
  } else {
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  std::promise<bool> result;
  CacheWriter writer(dir.str());
  writer.submit(1, "{}", [&](bool stored) { result.set_value(stored); });
  EXPECT_FALSE(result.get_future().get());
  if (::geteuid() == 0) fs::create_directories(dir.path());
}

TEST_F(CacheWriterTest, AWaitingFileIsNeverOverwritten) {
  // The same number again, as after the clock was set back between two runs.
  std::ofstream(dir / "77.json") << "waiting";
  std::promise<bool> result;
  {
    CacheWriter writer(dir.str());
    writer.submit(77, "{}", [&](bool stored) { result.set_value(stored); });
    EXPECT_FALSE(result.get_future().get());
  }
  std::ifstream in(dir / "77.json");
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "waiting");
}

TEST(SigfoxDataMessage, ReadLenientlyAndStoredCompactly) {
  struct Case {
    const char* body;
    bool clean;
    const char* stored;
  };
  for (const Case& c : {
           Case{R"({"device":"1A2B3C","data":"0102","time":1,"snr":"12.50"})", true,
                R"({"device":"1A2B3C","data":"0102","time":1,"snr":"12.50"})"},
           Case{R"({"DEVICE":"a","time":2,"extra":1} trailing)", true,
                R"({"device":"a","data":"","time":2,"snr":""})"},
           Case{R"({"device":"a","data":"01","time":3,"snr":12.5})", false,
                R"({"device":"a","data":"01","time":3,"snr":""})"},
           Case{"not json", false, R"({"device":"","data":"","time":0,"snr":""})"},
           Case{"", false, R"({"device":"","data":"","time":0,"snr":""})"},
           Case{R"({"device":"<&>"})", true,
                R"({"device":"\u003c\u0026\u003e","data":"","time":0,"snr":""})"},
       }) {
    SigfoxDataMessage m;
    EXPECT_EQ(!readSigfoxDataMessage(c.body, m).has_value(), c.clean) << c.body;
    EXPECT_EQ(serializeSigfoxDataMessage(m), c.stored) << c.body;
  }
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

TEST(SafeCallbackCache, NumbersAreDistinctAndRising) {
  SafeCallbackCache counter(100);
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
