/*
 * Writes a rejection record beside a rejected file with recordRejection and loads it back with
 * readRejection, checking that the link in its place is replaced rather than followed.
 */
#include "cache/rejectedRecord.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/tempDir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

TEST(RejectionRecord, IsWrittenBesideTheFileWithoutFollowingALinkAndReadBack) {
  TempDir dir;
  dir.write("rejected/1.json", "{}");
  dir.write("elsewhere", "keep");
  // A record left from before, and a link where the record goes.
  fs::create_symlink(dir / "elsewhere", dir / "rejected/.1.json.reason");
  const auto time = system_clock::from_time_t(1767225600);  // 2026-01-01T00:00:00Z
  const RejectionRecord written{time, "upload answered 422 Unprocessable Entity: \xff{}", 422,
                                "\xff{}"};
  ASSERT_TRUE(recordRejection(systemFileSystem(), (dir / "rejected/1.json").string(), written));
  // Writing through the link would have replaced this text.
  EXPECT_EQ(dir.read("elsewhere"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "rejected/.1.json.reason"));
  EXPECT_EQ(fs::status(dir / "rejected/.1.json.reason").permissions() & fs::perms::others_all,
            fs::perms::none);

  // readRejection takes an open folder descriptor and the bare file name, not a path.
  const int folder = ::open((dir / "rejected").c_str(), O_RDONLY | O_DIRECTORY);
  const auto read = readRejection(systemFileSystem(), folder, "1.json");
  ::close(folder);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->time, time);
  // The lone byte 0xFF is not valid UTF-8, so it comes back as U+FFFD, bytes EF BF BD.
  EXPECT_EQ(read->reason, "upload answered 422 Unprocessable Entity: \xef\xbf\xbd{}");
  EXPECT_EQ(read->status, 422);
  EXPECT_EQ(formatUtc(read->time), "2026-01-01T00:00:00Z");
  // The two entries are 1.json and its record; a leftover temporary file would make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "rejected"), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace orvo
