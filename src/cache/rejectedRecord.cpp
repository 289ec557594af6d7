/*
 * Keeps a small JSON record next to each rejected file, under a hidden name derived from that
 * file's name. Writing turns the record into text, puts it in a temporary file in the same folder
 * and renames that into place; reading goes back through the same name and parser. All steps after
 * opening the folder work relative to its descriptor, so they stay in one folder even if its path
 * changes meanwhile.
 */
#include "cache/rejectedRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "cache/callbackCache.h"
#include "support/json.h"

namespace orvo {
namespace {

constexpr std::string_view kSuffix = ".reason";
// Far more than a record holds: the answer's start is cut short by the platform client.
constexpr std::size_t kLargestRecord = 64 * 1024;
// Counted in bytes and applied to the reason and the answer separately, so a cut can fall inside a
// UTF-8 character; the replacing dump copes with the broken rest.
constexpr std::size_t kLongestReason = 8 * 1024;

}  // namespace

std::string rejectionRecordName(std::string_view fileName) {
  return fmt::format(".{}{}", fileName, kSuffix);
}

bool isRejectionRecordName(std::string_view name) {
  // The length test demands a file name between the dot and the suffix: "..reason" has 8
  // characters and is refused, ".a.json.reason" has 14 and passes.
  return name.size() > 1 + kSuffix.size() && name[0] == '.' && name.ends_with(kSuffix);
}

std::string formatUtc(std::chrono::system_clock::time_point time) {
  // Whole seconds only: a time read back can differ from the one written by a fraction of a
  // second.
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::optional<std::chrono::system_clock::time_point> parseUtc(std::string_view text) {
  std::tm tm{};
  const std::string copy(text);
  const char* end = ::strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  // Text after the "Z" is refused as well, since strptime by itself stops there and reports
  // success.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm takes the fields as UTC; mktime would shift them by the local time zone.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

std::string writeRejectionRecordText(const RejectionRecord& record) {
  Json out = Json::object();
  out["time"] = formatUtc(record.time);
  out["reason"] = record.reason.substr(0, kLongestReason);
  if (record.status) out["status"] = *record.status;
  if (!record.answerStart.empty()) out["answer"] = record.answerStart.substr(0, kLongestReason);
  // A peer's answer is anyone's bytes: text that is not UTF-8 is kept, its bad bytes replaced.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

Expected<RejectionRecord> readRejectionRecordText(std::string_view text) {
  const JsonParse parsed = parseJson(text);
  if (!parsed.value) return Unexpected(parsed.error);
  if (!parsed.value->is_object()) return Unexpected(std::string("not a JSON object"));
  const Json& v = *parsed.value;
  RejectionRecord record;
  // A field that is missing or of the wrong type keeps its default instead of failing the record,
  // so a damaged time (left at the epoch) does not hide the reason.
  if (const auto time = v.find("time"); time != v.end() && time->is_string()) {
    if (auto at = parseUtc(time->get<std::string>())) record.time = *at;
  }
  if (const auto reason = v.find("reason"); reason != v.end() && reason->is_string()) {
    record.reason = reason->get<std::string>();
  }
  if (const auto status = v.find("status"); status != v.end() && status->is_number_integer()) {
    record.status = status->get<int>();
  }
  if (const auto answer = v.find("answer"); answer != v.end() && answer->is_string()) {
    record.answerStart = answer->get<std::string>();
  }
  return record;
}

Expected<void> recordRejection(FileSystem& fs, const std::string& path,
                               const RejectionRecord& record) {
  const auto slash = path.rfind('/');
  const std::string folderPath = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const FileHandle folder(
      fs, fs.openAt(AT_FDCWD, folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return Unexpected(fmt::format("open {}: {}", folderPath, std::strerror(errno)));
  // The process id and this counter keep the temporary names of concurrent calls apart, as in
  // ".a.json.reason.412-0.tmp".
  static std::atomic<unsigned> written{0};
  const std::string final = rejectionRecordName(name);
  const std::string temporary = fmt::format("{}.{}-{}.tmp", final, ::getpid(), written++);
  auto fail = [&](const char* what) {
    // Saved first, because the unlink may change errno.
    const int error = errno;
    fs.unlinkAt(folder.fd(), temporary.c_str(), 0);
    return Unexpected(fmt::format("{} {}/{}: {}", what, folderPath, final, std::strerror(error)));
  };
  FileHandle file(fs, fs.openAt(folder.fd(), temporary.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Returns without fail: the temporary file was not created here, so there is none to remove.
  if (!file) {
    return Unexpected(fmt::format("create {}/{}: {}", folderPath, temporary, std::strerror(errno)));
  }
  struct stat info {};
  // Done while the file is still empty; if the folder's group cannot be read, the file keeps the
  // mode 0600 it was created with.
  if (fs.fstat(folder.fd(), &info) == 0) restrictCacheFile(fs, file.fd(), info.st_gid);
  // Flushed before its name appears: a crash leaves the record whole or none.
  const bool complete =
      writeWhole(fs, file.fd(), writeRejectionRecordText(record)) && fs.fdatasync(file.fd()) == 0;
  // reset preserves errno, so the message below still names the failed write or flush, not the
  // close.
  file.reset();
  if (!complete) return fail("write");
  // A rename replaces the entry itself, a link included, never what a link points to.
  if (fs.renameAt(folder.fd(), temporary.c_str(), folder.fd(), final.c_str(), 0) != 0) {
    return fail("rename");
  }
  return {};
}

std::optional<RejectionRecord> readRejection(FileSystem& fs, int folder,
                                             const std::string& fileName) {
  const auto text = readCacheFileSafely(fs, folder, rejectionRecordName(fileName), kLargestRecord);
  // A missing, oversized or malformed record gives the same empty result, so a caller cannot tell
  // these cases apart.
  if (!text) return std::nullopt;
  auto record = readRejectionRecordText(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace orvo
