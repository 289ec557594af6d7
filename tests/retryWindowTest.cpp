#include "cache/retryWindow.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "support/fakeClock.h"
#include "support/logCapture.h"
#include "support/tempDir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kHeader = 8;
constexpr std::size_t kRecord = 24;

class RetryWindowTest : public ::testing::Test {
 protected:
  std::unique_ptr<RetryWindow> open(RetryWindowSettings settings = {}) {
    return std::make_unique<RetryWindow>(dir.str(), systemFileSystem(), clock, settings);
  }
  // As the cache writer does for a stored batch once its names are durable.
  static void store(RetryWindow& window, std::vector<std::uint64_t> fingerprints) {
    const std::int64_t now = window.now();
    window.appendToJournal(fingerprints, now);
    window.remember(fingerprints, now);
    window.compactIfDue();
  }
  bool contains(const RetryWindow& window, std::uint64_t fingerprint) const {
    return window.contains(fingerprint, window.now());
  }
  std::uintmax_t journalSize() const { return fs::file_size(dir / kRetryWindowFile); }

  LogCapture log;
  TempDir dir;
  FakeClock clock;
};

// The fingerprint is keyed by a secret of the cache directory's: the same fields give the same
// fingerprint across a restart, any change another, and another directory's key another again.
TEST_F(RetryWindowTest, TheSameFieldsGiveTheSameFingerprintUnderTheDirectorysOwnKey) {
  std::uint64_t base = 0;
  {
    const auto window = open();
    base = window->fingerprint("1A2B3C", 1000, "0102");
    EXPECT_EQ(window->fingerprint("1A2B3C", 1000, "0102"), base);
    for (const std::uint64_t other :
         {window->fingerprint("1A2B3D", 1000, "0102"), window->fingerprint("1a2b3c", 1000, "0102"),
          window->fingerprint("1A2B3C", 2000, "0102"), window->fingerprint("1A2B3C", 1000, "0103"),
          window->fingerprint("1A2B3", 1000, "C0102")}) {
      EXPECT_NE(other, base);
    }
    EXPECT_NE(window->fingerprint("", 0, ""), 0u);
  }
  EXPECT_EQ(open()->fingerprint("1A2B3C", 1000, "0102"), base);
  EXPECT_EQ(fs::status(dir / kRetryWindowKeyFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(dir / kRetryWindowKeyFile), 16u);
  TempDir elsewhere;
  RetryWindow other(elsewhere.str(), systemFileSystem(), clock);
  EXPECT_NE(other.fingerprint("1A2B3C", 1000, "0102"), base);
}

// A damaged key is replaced; the journal written under the old one then counts for nothing, so
// that no old fingerprint can meet a new one.
TEST_F(RetryWindowTest, ANewKeyStartsAnEmptyWindow) {
  std::uint64_t stored = 0;
  {
    const auto window = open();
    stored = window->fingerprint("1A2B3C", 1000, "0102");
    store(*window, {stored});
  }
  dir.write(kRetryWindowKeyFile, "short");
  const auto window = open();
  EXPECT_FALSE(contains(*window, stored));
  EXPECT_EQ(window->size(), 0u);
  EXPECT_TRUE(log.has("warn", fmt::format("The retry window's key [{}/{}] is unreadable or "
                                          "damaged; a new one is made",
                                          dir.str(), kRetryWindowKeyFile)));
  EXPECT_EQ(fs::file_size(dir / kRetryWindowKeyFile), 16u);
}

TEST(SipHash, GivesTheReferenceValues) {
  SipHashKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  std::string message;
  for (char c = 0; c < 15; ++c) message.push_back(c);
  EXPECT_EQ(sipHash24(key, ""), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(sipHash24(key, message), 0xa129ca6149be45e5ULL);
}

TEST_F(RetryWindowTest, AnEntryAgesOutAfterTenMinutes) {
  auto window = open();
  store(*window, {42});
  clock.advance(10min - 1ms);
  EXPECT_TRUE(contains(*window, 42));
  EXPECT_FALSE(contains(*window, 43));
  clock.advance(1ms);
  EXPECT_FALSE(contains(*window, 42));
  // Stored again, it is in the window for ten minutes more.
  store(*window, {42});
  clock.advance(9min);
  EXPECT_TRUE(contains(*window, 42));
}

TEST_F(RetryWindowTest, TheWindowSurvivesARestart) {
  store(*open(), {1, 2});
  clock.advance(5min);
  {
    auto window = open();
    EXPECT_TRUE(contains(*window, 1));
    EXPECT_TRUE(contains(*window, 2));
    store(*window, {3});
  }
  clock.advance(5min);
  auto window = open();
  EXPECT_FALSE(contains(*window, 1));
  EXPECT_FALSE(contains(*window, 2));
  EXPECT_TRUE(contains(*window, 3));
  EXPECT_EQ(window->size(), 1u);
  // The rewrite at the start kept only what is still in the window.
  EXPECT_EQ(journalSize(), kHeader + kRecord);
}

// What a crash or a bad disk leaves at the end of the journal: the whole records before it
// count, the rest is ignored with a warning, and later records are read again after a restart.
TEST_F(RetryWindowTest, ATornOrDamagedTailIsIgnored) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::vector<std::uint64_t> survivors;
  };
  const std::vector<Case> cases = {
      {"a record cut short",
       [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 5); },
       {1, 2}},
      {"bytes of no record after the last",
       [](const fs::path& p) { std::ofstream(p, std::ios::app) << std::string(30, 'x'); },
       {1, 2, 3}},
      {"a byte of the last record changed",
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(fs::file_size(p) - 3));
         f.put('\x7f');
       },
       {1, 2}},
      {"a header of something else",
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.write("NOTOURS!", 8);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / kRetryWindowFile);
    store(*open(), {1, 2, 3});
    c.damage(dir / kRetryWindowFile);
    log.clear();
    {
      auto window = open();
      for (const std::uint64_t f : {1, 2, 3}) {
        const bool survived =
            std::find(c.survivors.begin(), c.survivors.end(), f) != c.survivors.end();
        EXPECT_EQ(contains(*window, f), survived) << f;
      }
      store(*window, {4});
    }
    EXPECT_EQ(log.messages("warn").size(), 1u);
    auto window = open();
    EXPECT_TRUE(contains(*window, 4));
    EXPECT_EQ(window->size(), c.survivors.size() + 1);
  }
}

TEST_F(RetryWindowTest, TheJournalIsRewrittenAsEntriesAgeOut) {
  auto window = open({.journalSlack = 8});
  for (std::uint64_t f = 1; f <= 40; ++f) store(*window, {f});
  EXPECT_EQ(journalSize(), kHeader + 40 * kRecord);
  clock.advance(11min);
  // The next stores find most records aged out and rewrite the journal without them.
  for (std::uint64_t f = 101; f <= 110; ++f) store(*window, {f});
  EXPECT_LE(journalSize(), kHeader + 10 * kRecord);
  EXPECT_TRUE(contains(*window, 110));
  EXPECT_FALSE(fs::exists(dir / (std::string(kRetryWindowFile) + ".tmp")));
  window.reset();
  window = open();
  EXPECT_EQ(window->size(), 10u);
  EXPECT_FALSE(contains(*window, 40));
  EXPECT_TRUE(contains(*window, 101));
}

TEST_F(RetryWindowTest, AtItsBoundTheOldestAreForgottenFirstWithOneWarning) {
  auto window = open({.maxEntries = 16});
  for (std::uint64_t f = 1; f <= 40; ++f) {
    store(*window, {f});
    clock.advance(1s);
  }
  EXPECT_LE(window->size(), 16u);
  EXPECT_TRUE(contains(*window, 40));
  EXPECT_TRUE(contains(*window, 30));
  EXPECT_FALSE(contains(*window, 1));
  // Many seen in the same millisecond: the bound holds all the same.
  std::vector<std::uint64_t> burst;
  for (std::uint64_t f = 1001; f <= 1040; ++f) burst.push_back(f);
  store(*window, burst);
  EXPECT_LE(window->size(), 16u);
  EXPECT_TRUE(contains(*window, 1040));
  EXPECT_EQ(log.messages("warn").size(), 1u);
}

TEST_F(RetryWindowTest, ABadJournalNeverStopsTheWindow) {
  // A folder where the journal should be: not readable, not replaceable.
  fs::create_directory(dir / kRetryWindowFile);
  auto window = open();
  store(*window, {7});
  EXPECT_TRUE(contains(*window, 7));
  EXPECT_FALSE(log.messages("error").empty());
  // Once the journal can be written again, it is, within seconds, with every entry since.
  fs::remove(dir / kRetryWindowFile);
  clock.advance(10s);
  store(*window, {8});
  window = open();
  EXPECT_TRUE(contains(*window, 7));
  EXPECT_TRUE(contains(*window, 8));
}

}  // namespace
}  // namespace orvo
