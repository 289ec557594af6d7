#include "cache/callbackCache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/systemClock.h"
#include "support/file.h"
#include "support/json.h"
#include "support/jsonWriter.h"

namespace orvo {
namespace {

std::int64_t nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             systemClock().wall().time_since_epoch())
      .count();
}

// What an entry that is not a regular file is, for the records.
const char* entryKind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a folder";
  return "no regular file";
}

std::string errorText(const char* what, int error) {
  return fmt::format("{}: {}", what, std::strerror(error));
}

}  // namespace

Expected<std::string, CacheFileProblem> readCacheFileSafely(FileSystem& fs, int dir,
                                                            const std::string& name,
                                                            std::size_t maxSize) {
  using Kind = CacheFileProblem::Kind;
  auto problem = [](Kind kind, std::string text) {
    return Unexpected(CacheFileProblem{kind, std::move(text)});
  };
  auto tooLarge = [&](off_t size) {
    return problem(Kind::TooLarge, fmt::format("{} bytes", size));
  };
  // Opening a FIFO or a device can wait or act; a look first opens nothing.
  struct stat info {};
  if (fs.fstatAt(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return problem(Kind::Gone, "");
    return problem(Kind::Unreadable, errorText("stat", errno));
  }
  if (!S_ISREG(info.st_mode)) return problem(Kind::NotAFile, entryKind(info.st_mode));
  if (static_cast<std::uintmax_t>(info.st_size) > maxSize) return tooLarge(info.st_size);
  const FileHandle file(
      fs, fs.openAt(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  const int fd = file.fd();
  if (fd < 0) {
    if (errno == ENOENT) return problem(Kind::Gone, "");
    if (errno == ELOOP) return problem(Kind::NotAFile, entryKind(S_IFLNK));
    if (errno == ENXIO) return problem(Kind::NotAFile, entryKind(S_IFSOCK));
    return problem(Kind::Unreadable, errorText("open", errno));
  }
  // One read takes a file as large as the look said, and one byte more to see one that grew
  // since; only then is there a next. An entry swapped for another kind since the look opens
  // without waiting (O_NONBLOCK) and reads as no record.
  std::string content(std::min(static_cast<std::size_t>(info.st_size), maxSize) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    const ssize_t n = fs.read(fd, content.data() + filled, content.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EISDIR) return problem(Kind::NotAFile, entryKind(S_IFDIR));
      return problem(Kind::Unreadable, errorText("read", errno));
    }
    filled += static_cast<std::size_t>(n);
    if (filled > maxSize) return tooLarge(static_cast<off_t>(filled));
    if (n == 0 || filled < content.size()) break;
    content.resize(std::min(content.size() * 2, maxSize + 1));
  }
  content.resize(filled);
  return content;
}

void restrictCacheFile(FileSystem& fs, int fd, gid_t directoryGroup) {
  struct stat info {};
  bool groupOk = fs.fstat(fd, &info) == 0 && info.st_gid == directoryGroup;
  if (!groupOk) groupOk = fs.fchown(fd, static_cast<uid_t>(-1), directoryGroup) == 0;
  // Created no wider than this, so a failure leaves the file as private or more.
  (void)fs.fchmod(fd, groupOk ? 0640 : 0600);
}

bool renameNoReplace(FileSystem& fs, int fromDir, const std::string& from, int toDir,
                     const std::string& to) {
  if (fs.renameAt(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: check first, then rename.
  struct stat existing {};
  if (fs.fstatAt(toDir, to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return fs.renameAt(fromDir, from.c_str(), toDir, to.c_str(), 0) == 0;
}

std::int64_t counterStart() { return nowNanoseconds(); }

namespace {

enum class TimeUnit { Seconds, Milliseconds };

// The record's name in error texts is the one these documents have always had. `timeExact`, when
// given, tells whether the time was a JSON integer.
Expected<void> bindCachedMessage(const JsonParse& parsed, TimeUnit unit, SigfoxMessage& out,
                                 bool* timeExact = nullptr) {
  std::int64_t time = 0;
  const auto error = bindJson(parsed, "SigfoxDataMessage", out,
                              [&time, timeExact](JsonReader& r, SigfoxMessage& m) {
                                r.text("device", m.Device.ID);
                                r.text("data", m.Data);
                                r.integer("time", time);
                                r.text("snr", m.Snr);
                                if (timeExact != nullptr) {
                                  const Json* t = r.find("time");
                                  *timeExact = t != nullptr && t->is_number_integer();
                                }
                              });
  // Seconds on the wire; a wild value wraps, never overflows.
  out.Time = messageTimeFromMilliseconds(
      unit == TimeUnit::Milliseconds
          ? time
          : static_cast<std::int64_t>(static_cast<std::uint64_t>(time) * 1000u));
  if (timeExact != nullptr) {
    *timeExact = *timeExact && time > 0 && time <= std::numeric_limits<std::int64_t>::max() / 1000;
  }
  if (error) return Unexpected(*error);
  return {};
}

}  // namespace

CallbackBody readCallbackBody(std::string_view text) {
  CallbackBody body;
  const JsonParse parsed = parseFirstJsonLeniently(text);
  if (!parsed.value) {
    body.error = parsed.error;
    return body;
  }
  SigfoxMessage message;
  bool timeExact = false;
  const auto read = bindCachedMessage(parsed, TimeUnit::Seconds, message, &timeExact);
  if (!read) body.error = read.error();
  // A list or a lone value is no record, unlike null, which reads as an empty one.
  if (!parsed.value->is_object() && !parsed.value->is_null()) return body;
  // Two different identifiers mended alike would pass for one: only what came as sent counts.
  body.exact = read && timeExact && !message.Device.ID.empty() && !message.Data.empty() &&
               !holdsReplacementCharacter(message.Device.ID) &&
               !holdsReplacementCharacter(message.Data);
  body.message = std::move(message);
  return body;
}

Expected<void> readCacheFile(std::string_view text, SigfoxMessage& out) {
  return bindCachedMessage(parseJson(text), TimeUnit::Milliseconds, out);
}

std::string writeCacheFile(const SigfoxMessage& m) {
  JsonWriter w(64 + m.Device.ID.size() + m.Data.size() + m.Snr.size());
  w.beginObject();
  w.key("device");
  w.value(m.Device.ID);
  w.key("data");
  w.value(m.Data);
  w.key("time");
  w.value(epochMilliseconds(m.Time));
  w.key("snr");
  w.value(m.Snr);
  w.endObject();
  return w.takeText();
}

std::optional<std::string> moveWithoutReplacing(FileSystem& fs, const std::string& path,
                                                const std::string& folder,
                                                const std::string& name) {
  const FileHandle folderHandle(
      fs, fs.openAt(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const int to = folderHandle.fd();
  if (to < 0) return std::nullopt;
  const auto dot = name.rfind('.');
  const std::string stem = name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  for (int k = 0; k < 1000; ++k) {
    const std::string moved = k == 0 ? name : fmt::format("{}-{}{}", stem, k, extension);
    if (renameNoReplace(fs, AT_FDCWD, path, to, moved)) return folder + "/" + moved;
    if (errno != EEXIST) break;
  }
  return std::nullopt;
}

std::string formatCachedMessage(const SigfoxMessage& m) {
  return fmt::format("{{{} {} {} {}}}", m.Device.ID, m.Data, epochMilliseconds(m.Time), m.Snr);
}

}  // namespace orvo
