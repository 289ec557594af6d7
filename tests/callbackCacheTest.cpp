/*
 * Follows a callback through the cache: a body is read leniently into a record, the record is
 * written as a compact file, and that file is read back strictly. The record tests work in memory,
 * while those on reading, locking, probing and clearing use real links, FIFOs, sockets and files
 * in a TempDir, as their answers depend on the file system. In the lock and probe tests a link
 * leads to a file in a second folder, whose unchanged text shows that nothing was written through
 * it. No folder is shared between tests, so they can run in any order.
 */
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

// Nested `depth` deep: [[[...1...]]].
std::string nested(std::size_t depth) {
  // A depth of 2 gives [[1]]. The cases go to 20,000 so that a reader recursing once per bracket
  // would be put under real strain on its stack.
  return std::string(depth, '[') + "1" + std::string(depth, ']');
}

TEST(CallbackRecord, ReadLenientlyInSecondsAndStoredCompactlyInMilliseconds) {
  struct Case {
    std::string what;
    std::string body;
    bool clean;          // everything read
    // True in the rows below only where device, data and time are all present and were read
    // unmended. A missing SNR does not prevent it: `sound` has none and still counts.
    bool exact;          // may be taken for a retry
    const char* stored;  // the record's file, or nullptr when the body holds no record
  };
  // The members stand without their braces so that a case can put a further field before or after
  // them. The time of 1 second becomes 1000 in the file, and the absent SNR becomes an empty text.
  const std::string sound = R"("device":"1A2B3C","data":"0102","time":1)";
  const char* soundFile = R"({"device":"1A2B3C","data":"0102","time":1000,"snr":""})";
  // The wild time shows the wrap: (2^63 - 1) * 1000 is 500 * 2^64 - 1000, which leaves -1000 in 64
  // bits. The raw NUL row gives its length, 11, because a string made from the bare literal would
  // end at the NUL and turn into a body cut short.
  const Case cases[] = {
      {"all four", R"({"device":"1A2B3C","data":"0102","time":1,"snr":"12.50"})", true, true,
       R"({"device":"1A2B3C","data":"0102","time":1000,"snr":"12.50"})"},
      {"keys in any case, trailing text", R"({"DEVICE":"a","time":2,"extra":1} trailing)", true,
       false, R"({"device":"a","data":"","time":2000,"snr":""})"},
      {"a field of the wrong type", R"({"device":"a","data":"01","time":3,"snr":12.5})", false,
       false, R"({"device":"a","data":"01","time":3000,"snr":""})"},
      {"a time of the wrong type", R"({"device":"a","data":"01","time":"3","snr":"1"})", false,
       false, R"({"device":"a","data":"01","time":0,"snr":"1"})"},
      {"null", "null", true, false, R"({"device":"","data":"","time":0,"snr":""})"},
      {"text to escape", R"({"device":"<&>"})", true, false,
       R"({"device":"\u003c\u0026\u003e","data":"","time":0,"snr":""})"},
      // A wild number of seconds wraps, never overflows.
      {"a wild time", R"({"time":9223372036854775807})", true, false,
       R"({"device":"","data":"","time":-1000,"snr":""})"},
      // What the network's template writes as it is, in a field not read.
      {"Latin-1", "{" + sound + ",\"country\":\"C\xf4te\"}", true, true, soundFile},
      {"a byte that begins nothing", "{" + sound + ",\"x\":\"\x80\xff\"}", true, true, soundFile},
      {"a lone high surrogate", "{" + sound + R"(,"x":"\ud800"})", true, true, soundFile},
      {"a lone low surrogate", "{" + sound + R"(,"x":"\udc00 and \ud800\u0041"})", true, true,
       soundFile},
      {"a raw tab and line feed", "{" + sound + ",\"x\":\"a\tb\nc\"}", true, true, soundFile},
      {"a raw NUL", "{" + sound + std::string(",\"x\":\"a\0b\"}", 11), true, true, soundFile},
      {"300 deep", "{" + sound + ",\"x\":" + nested(300) + "}", true, true, soundFile},
      {"20,000 deep", "{" + sound + ",\"x\":" + nested(20000) + "}", true, true, soundFile},
      {"an object 20,000 deep", "{\"x\":" + nested(20000) + "," + sound + "}", true, true,
       soundFile},
      // Mended in the fields read: kept, but never taken for a retry.
      {"Latin-1 in the device",
       R"({"device":"C)"
       "\xf4"
       R"(","data":"01","time":1})",
       true, false, R"({"device":"C�","data":"01","time":1000,"snr":""})"},
      {"a lone surrogate in the data", R"({"device":"a","data":"\udbff","time":1})", true, false,
       R"({"device":"a","data":"�","time":1000,"snr":""})"},
      {"a pair of surrogates", R"({"device":"a","data":"\ud83d\ude00","time":1,"snr":"\t"})", true,
       true, R"({"device":"a","data":"😀","time":1000,"snr":"\t"})"},
      {"a raw tab in the SNR", "{" + sound + ",\"snr\":\"1\t2\"}", true, true,
       R"({"device":"1A2B3C","data":"0102","time":1000,"snr":"1\t2"})"},
      {"a device of the wrong kind", R"({"device":[[1]],"data":"01","time":1})", false, false,
       R"({"device":"","data":"01","time":1000,"snr":""})"},
      // No record: kept as it came.
      {"not json", "not json", false, false, nullptr},
      {"empty", "", false, false, nullptr},
      {"a list", "[" + std::string("{") + sound + "}]", false, false, nullptr},
      {"a number", "42", false, false, nullptr},
      {"a text", R"("device")", false, false, nullptr},
      {"cut short", "{" + sound + ",\"x\":\"", false, false, nullptr},
      {"a bad escape", "{" + sound + R"(,"x":"\q"})", false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CallbackBody body = readCallbackBody(c.body);
    EXPECT_EQ(body.error.empty(), c.clean) << body.error;
    EXPECT_EQ(body.exact, c.exact);
    // Has to be an ASSERT, since the steps below dereference the message and compare with
    // c.stored, which must not be null there. A failure ends the whole test, so later rows are not
    // tried.
    ASSERT_EQ(body.message.has_value(), c.stored != nullptr) << body.error;
    SigfoxMessage replayed;
    if (!body.message) {
      // Stored as it came, it reads as no record at replay.
      EXPECT_FALSE(readCacheFile(c.body, replayed));
      continue;
    }
    const std::string stored = writeCacheFile(*body.message);
    // Compared byte for byte: the order of the keys, the absence of spaces and the escapes are all
    // part of the stored form.
    EXPECT_EQ(stored, c.stored);
    // What was stored reads back as the same record.
    ASSERT_TRUE(readCacheFile(stored, replayed)) << stored;
    EXPECT_EQ(replayed.Device.ID, body.message->Device.ID);
    EXPECT_EQ(replayed.Data, body.message->Data);
    EXPECT_EQ(replayed.Time, body.message->Time);
    EXPECT_EQ(replayed.Snr, body.message->Snr);
  }
  // Trailing text is where the two readers differ: a callback body with it still gives a record,
  // as the second row shows, but a cache file with it is refused.
  SigfoxMessage trailing;
  EXPECT_FALSE(readCacheFile(R"({"device":"a"} x)", trailing));
}

TEST(CallbackRecord, TheLargestBodyMakesNoFileLargerThanTheBound) {
  // Each character of the text written as six ("\u003c"): the worst a body can do.
  std::string body = R"({"device":")";
  // The 64 bytes held back leave room for the 49 of fixed text around the run, so the body stays
  // 15 below the limit.
  body.append(kMaxCallbackBody - 64, '<');
  // The most negative number of whole seconds that still fits once multiplied by 1000:
  // -9223372036854775000 takes 20 characters, as many as a 64-bit number can need.
  body += R"(","time":-9223372036854775,"snr":"-0"})";
  ASSERT_LE(body.size(), kMaxCallbackBody);
  const CallbackBody read = readCallbackBody(body);
  ASSERT_TRUE(read.message) << read.error;
  const std::size_t size = writeCacheFile(*read.message).size();
  // Proves that the body really did swell, as the upper bound alone would also hold for a short
  // file. Six bytes for each '<' exceed five times the limit once that limit is above 384.
  EXPECT_GT(size, 5 * kMaxCallbackBody);
  EXPECT_LE(size, largestCacheFile(kMaxCallbackBody));
}

// An entry of each kind, each read the one way it is safe to.
TEST(ReadCacheFileSafely, OnlyRegularFilesOfAtMostTheGivenSizeAreRead) {
  using Kind = CacheFileProblem::Kind;
  TempDir dir;
  dir.write("outside.json", "outside");
  // Five bytes is exactly the limit passed below and big.json is one over it, so the pair pins the
  // bound as inclusive.
  dir.write("cache/file.json", "12345");
  dir.write("cache/big.json", "123456");
  fs::create_symlink(dir / "outside.json", dir / "cache/link.json");
  fs::create_symlink(dir / "nothing.json", dir / "cache/dangling.json");
  fs::create_directory(dir / "cache/folder.json");
  // A plain blocking open of a FIFO for reading waits until a writer comes. None ever does here,
  // so a reader that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((dir / "cache/fifo.json").c_str(), 0600), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (dir / "cache/socket.json").string();
  // Copies at most one byte less than the array holds. The address was zeroed above, so the path
  // stays terminated.
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  // Binding is what creates the socket's entry in the folder, and the entry outlasts the
  // descriptor closed next.
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(listener);
  // The reads take this descriptor and a bare name, so entries are looked up in the opened folder
  // and not through a path.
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
  // Both links get the same answer, whether or not their target exists, so the entry itself is
  // judged and not what it leads to. A missing name is Gone, a kind of its own, with no text.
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
  // With no mask the file gets exactly the permissions the lock asks for, whatever the user
  // running the test has set. The old mask is put back right after the take, before an ASSERT can
  // leave the test.
  const mode_t umask = ::umask(0);
  {
    // The block sets how long the lock is held: it is released when `held` is destroyed at the
    // closing brace, which the take after the block relies on.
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
  // The released lock leaves its file behind or may do so, and a link cannot be created at a name
  // already in use.
  fs::remove(dir / ".lock");
  fs::create_symlink(other / "waiting.json", dir / ".lock");
  EXPECT_FALSE(CacheLock::take(systemFileSystem(), dir.str()));
  EXPECT_EQ(other.read("waiting.json"), "waiting");
}

// The link bears the very name made from this process's number. The check must still find the
// folder writable, without writing through the link.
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
  // Only 1.tmp and 1700000000000000001.tmp have nothing but digits before a final .tmp. Names with
  // a letter, with no number or with another ending stay.
  EXPECT_EQ(removeUnfinishedCallbacks(systemFileSystem(), dir.str()), 2u);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"1.json", "x.tmp", "1.tmp.json", ".tmp", "12a.tmp"}));
  // A folder that does not exist counts as nothing removed and is no failure.
  EXPECT_EQ(removeUnfinishedCallbacks(systemFileSystem(), (dir / "missing").string()), 0u);
}

TEST(CacheFileCounter, NumbersAreDistinctAndRising) {
  CacheFileCounter counter(100);
  std::vector<std::future<std::vector<std::int64_t>>> workers;
  for (int t = 0; t < 4; ++t) {
    // The explicit async policy gives every worker its own thread. Under the default policy they
    // could be run one after another at get(), and the calls would never compete.
    workers.push_back(std::async(std::launch::async, [&] {
      std::vector<std::int64_t> got;
      for (int i = 0; i < 1000; ++i) got.push_back(counter.next());
      return got;
    }));
  }
  std::set<std::int64_t> all;
  for (auto& w : workers)
    for (auto n : w.get()) all.insert(n);
  // Taken together the three checks leave no gap: 4000 distinct numbers between 101 and 4100 must
  // be every one of them. A number handed out twice would shrink the set.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), 101);
  EXPECT_EQ(*all.rbegin(), 4100);
}

}  // namespace
}  // namespace orvo
