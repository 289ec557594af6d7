#include "cache/cacheLock.h"
#include "cache/callbackCache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <set>

#include "sigfox/callbackServer.h"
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

TEST(CallbackRecord, TheLargestBodyMakesNoFileLargerThanTheBound) {
  // Each character of the text written as six ("\u003c"): the worst a body can do.
  std::string body = R"({"device":")";
  body.append(kMaxCallbackBody - 64, '<');
  body += R"(","time":-9223372036854775,"snr":"-0"})";
  ASSERT_LE(body.size(), kMaxCallbackBody);
  SigfoxMessage m;
  ASSERT_TRUE(readCallbackBody(body, m));
  const std::size_t size = writeCacheFile(m).size();
  EXPECT_GT(size, 5 * kMaxCallbackBody);
  EXPECT_LE(size, largestCacheFile(kMaxCallbackBody));
}

// An entry of each kind, each read the one way it is safe to.
TEST(ReadCacheFileSafely, OnlyRegularFilesOfAtMostTheGivenSizeAreRead) {
  using Kind = CacheFileProblem::Kind;
  TempDir dir;
  dir.write("outside.json", "outside");
  dir.write("cache/file.json", "12345");
  dir.write("cache/big.json", "123456");
  fs::create_symlink(dir / "outside.json", dir / "cache/link.json");
  fs::create_symlink(dir / "nothing.json", dir / "cache/dangling.json");
  fs::create_directory(dir / "cache/folder.json");
  ASSERT_EQ(::mkfifo((dir / "cache/fifo.json").c_str(), 0600), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (dir / "cache/socket.json").string();
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(listener);
  const int cache = ::open((dir / "cache").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cache, 0);

  const auto read = readCacheFileSafely(systemFileSystem(), cache, "file.json", 5);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "12345");
  struct Case {
    const char* name;
    Kind kind;
    const char* text;
  };
  for (const Case& c :
       {Case{"big.json", Kind::TooLarge, "6 bytes"},
        Case{"link.json", Kind::NotAFile, "a symbolic link"},
        Case{"dangling.json", Kind::NotAFile, "a symbolic link"},
        Case{"folder.json", Kind::NotAFile, "a folder"},
        Case{"fifo.json", Kind::NotAFile, "a FIFO"},
        Case{"socket.json", Kind::NotAFile, "a socket"}, Case{"missing.json", Kind::Gone, ""}}) {
    const auto r = readCacheFileSafely(systemFileSystem(), cache, c.name, 5);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
  }
  ::close(cache);
}

TEST(CacheLock, OneHolderAtATimeNamedInTheLockFile) {
  TempDir dir;
  const mode_t umask = ::umask(0);
  {
    auto held = CacheLock::take(systemFileSystem(), dir.str());
    ::umask(umask);
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(dir.read(".lock"), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(fs::status(dir / ".lock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Another open of the lock file conflicts as another process's would.
    const auto second = CacheLock::take(systemFileSystem(), dir.str());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), fmt::format("the cache directory [{}] is in use by another "
                                          "instance [{}]",
                                          dir.str(), ::getpid()));
  }
  EXPECT_TRUE(CacheLock::take(systemFileSystem(), dir.str()));

  // A link planted at the name is neither followed nor taken.
  TempDir other;
  other.write("waiting.json", "waiting");
  fs::remove(dir / ".lock");
  fs::create_symlink(other / "waiting.json", dir / ".lock");
  EXPECT_FALSE(CacheLock::take(systemFileSystem(), dir.str()));
  EXPECT_EQ(other.read("waiting.json"), "waiting");
}

TEST(CacheWriteProblem, ALinkAtTheOldProbeNameIsLeftAlone) {
  TempDir dir;
  TempDir other;
  other.write("waiting.json", "waiting");
  fs::create_symlink(other / "waiting.json", dir / fmt::format(".write-probe-{}", ::getpid()));
  EXPECT_EQ(cacheWriteProblem(systemFileSystem(), dir.str()), std::nullopt);
  EXPECT_EQ(other.read("waiting.json"), "waiting");
  EXPECT_TRUE(cacheWriteProblem(systemFileSystem(), (dir / "missing").string()));
}

TEST(RemoveUnfinishedCallbacks, OnlyNumberedTmpFilesGo) {
  TempDir dir;
  for (const char* name :
       {"1.tmp", "1700000000000000001.tmp", "1.json", "x.tmp", "1.tmp.json", ".tmp", "12a.tmp"}) {
    dir.write(name, "{}");
  }
  EXPECT_EQ(removeUnfinishedCallbacks(systemFileSystem(), dir.str()), 2u);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"1.json", "x.tmp", "1.tmp.json", ".tmp", "12a.tmp"}));
  EXPECT_EQ(removeUnfinishedCallbacks(systemFileSystem(), (dir / "missing").string()), 0u);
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
