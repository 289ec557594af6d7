#include "cache/retryWindow.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include "cache/callbackCache.h"
#include "core/logger.h"

namespace orvo {
namespace {

const Log sigfoxLog("sigfox");

constexpr char kMagic[8] = {'o', 'r', 'v', 'o', 'R', 'W', '1', '\n'};
constexpr std::size_t kMinSlots = 64;
constexpr std::size_t kRecordsPerWrite = 4096;

// The last step of MurmurHash3: spreads every input bit over the whole word.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

struct Record {
  std::uint64_t fingerprint;
  std::int64_t seen;
  std::uint64_t check;  // tells a whole record from a torn or damaged one
};
static_assert(sizeof(Record) == 24);

std::uint64_t recordCheck(std::uint64_t fingerprint, std::int64_t seen) {
  return mix(fingerprint ^ mix(static_cast<std::uint64_t>(seen) ^ 0x9e3779b97f4a7c15ULL));
}

bool writeBytesAt(FileSystem& fs, int fd, const void* data, std::size_t size, off_t at) {
  return writeWholeAt(fs, fd, std::string_view(static_cast<const char*>(data), size), at);
}

}  // namespace

RetryWindow::RetryWindow(std::string directory, FileSystem& fs, Clock& clock,
                         RetryWindowSettings settings)
    : directory_(std::move(directory)), fs_(fs), clock_(clock), settings_(settings) {
  slots_.assign(kMinSlots, Slot{0, 0});
  const std::int64_t at = now();
  // Under a new key the journal's fingerprints match nothing: it is left unread and rewritten.
  if (takeKey()) load(at);
  compact(at);
}

std::uint64_t RetryWindow::fingerprint(std::string_view device, std::int64_t timeMs,
                                       std::string_view data) const {
  // Each text preceded by its length, so that no two splits of the same bytes agree.
  std::string input;
  input.reserve(24 + device.size() + data.size());
  auto number = [&input](std::uint64_t value) {
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>(value >> (8 * i)));
  };
  number(device.size());
  input.append(device);
  number(static_cast<std::uint64_t>(timeMs));
  number(data.size());
  input.append(data);
  const std::uint64_t h = sipHash24(key_, input);
  return h == 0 ? 1 : h;
}

bool RetryWindow::takeKey() {
  const std::string dirPath = directory_;
  const FileHandle dir(fs_,
                       fs_.openAt(AT_FDCWD, dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) {
    const auto text = readCacheFileSafely(fs_, dir.fd(), kRetryWindowKeyFile, 64);
    if (text && text->size() == key_.size()) {
      std::memcpy(key_.data(), text->data(), key_.size());
      return true;
    }
    if (text || text.error().kind != CacheFileProblem::Kind::Gone) {
      sigfoxLog.warn("The retry window's key [{}/{}] is unreadable or damaged; a new one is made",
                     directory_, kRetryWindowKeyFile);
    }
  }
  if (::getrandom(key_.data(), key_.size(), 0) != static_cast<ssize_t>(key_.size())) {
    // No randomness to be had: a key of the time and the process, unknown to callers all the same.
    const auto seed = std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid();
    for (std::size_t i = 0; i < key_.size(); ++i) {
      key_[i] = static_cast<std::uint8_t>(mix(static_cast<std::uint64_t>(seed) + i) >> 24);
    }
  }
  if (!dir) return false;
  // Written whole before its name appears: a crash leaves the key or none, never a part.
  const std::string tmp = std::string(kRetryWindowKeyFile) + ".tmp";
  fs_.unlinkAt(dir.fd(), tmp.c_str(), 0);
  FileHandle file(fs_, fs_.openAt(dir.fd(), tmp.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool written =
      file && fs_.fchmod(file.fd(), 0600) == 0 &&
      writeWhole(fs_, file.fd(),
                 std::string_view(reinterpret_cast<const char*>(key_.data()), key_.size())) &&
      fs_.fdatasync(file.fd()) == 0;
  file.reset();
  written = written && fs_.renameAt(dir.fd(), tmp.c_str(), dir.fd(), kRetryWindowKeyFile, 0) == 0 &&
            fs_.fsync(dir.fd()) == 0;
  if (!written) {
    sigfoxLog.error(
        "Could not write the retry window's key [{}/{}]: retries of callbacks stored now are "
        "caught only until a restart. [{}]",
        directory_, kRetryWindowKeyFile, std::strerror(errno));
    fs_.unlinkAt(dir.fd(), tmp.c_str(), 0);
  }
  return false;
}

RetryWindow::~RetryWindow() {
  if (journal_ >= 0) fs_.close(journal_);
}

std::int64_t RetryWindow::now() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall().time_since_epoch())
      .count();
}

bool RetryWindow::contains(std::uint64_t fingerprint, std::int64_t now) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = fingerprint & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.fingerprint == fingerprint) return live(s, now);
    if (s.fingerprint == 0) return false;
  }
}

std::size_t RetryWindow::size() const {
  const std::int64_t at = now();
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return live(s, at); }));
}

// An aged-out entry met on the way is taken over: the slot stays taken, so no chain breaks.
void RetryWindow::insert(std::uint64_t fingerprint, std::int64_t seen, std::int64_t now) {
  const std::size_t mask = slots_.size() - 1;
  Slot* stale = nullptr;
  for (std::size_t i = fingerprint & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.fingerprint == fingerprint) {
      s.seen = std::max(s.seen, seen);
      return;
    }
    if (s.fingerprint == 0) {
      if (stale == nullptr) ++used_;
      *(stale != nullptr ? stale : &s) = Slot{fingerprint, seen};
      return;
    }
    if (stale == nullptr && !live(s, now)) stale = &s;
  }
}

// Moves the live entries to a table at most half full. To make room at the bound, the oldest
// eighth goes too.
void RetryWindow::rebuild(std::int64_t now, bool makeRoom) {
  std::vector<Slot> old;
  old.swap(slots_);
  std::size_t kept = static_cast<std::size_t>(
      std::count_if(old.begin(), old.end(), [&](const Slot& s) { return live(s, now); }));
  // Entries seen before `keepFrom` are dropped, and `equalToDrop` of those seen at it.
  std::int64_t keepFrom = std::numeric_limits<std::int64_t>::min();
  std::size_t equalToDrop = 0;
  if (makeRoom && kept >= settings_.maxEntries) {
    const std::size_t target =
        settings_.maxEntries - std::max<std::size_t>(1, settings_.maxEntries / 8);
    std::vector<std::int64_t> times;
    times.reserve(kept);
    for (const Slot& s : old) {
      if (live(s, now)) times.push_back(s.seen);
    }
    const std::size_t dropped = kept - target;
    std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(dropped),
                     times.end());
    keepFrom = times[dropped];
    equalToDrop = dropped - static_cast<std::size_t>(
                                std::count_if(times.begin(), times.end(),
                                              [keepFrom](std::int64_t t) { return t < keepFrom; }));
    kept = target;
    if (!warnedFull_) {
      warnedFull_ = true;
      sigfoxLog.warn(
          "The retry window is full at [{}] callbacks: the oldest are forgotten first, and a late "
          "retry of one of them is stored again",
          settings_.maxEntries);
    }
  }
  slots_.assign(std::max(kMinSlots, std::bit_ceil(kept * 2)), Slot{0, 0});
  used_ = 0;
  for (const Slot& s : old) {
    if (!live(s, now) || s.seen < keepFrom) continue;
    if (s.seen == keepFrom && equalToDrop > 0) {
      --equalToDrop;
      continue;
    }
    insert(s.fingerprint, s.seen, now);
  }
}

void RetryWindow::add(std::uint64_t fingerprint, std::int64_t seen, std::int64_t now) {
  const bool full = used_ >= settings_.maxEntries;
  if (full || (used_ + 1) * 4 > slots_.size() * 3) rebuild(now, full);
  insert(fingerprint, seen, now);
}

void RetryWindow::remember(std::span<const std::uint64_t> fingerprints, std::int64_t now) {
  for (const std::uint64_t fingerprint : fingerprints) add(fingerprint, now, now);
}

void RetryWindow::load(std::int64_t now) {
  const std::string path = journalPath();
  const FileHandle file(
      fs_, fs_.openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const int fd = file.fd();
  if (fd < 0) {
    if (errno != ENOENT) {
      sigfoxLog.error(
          "Could not read the retry window [{}]: retries of callbacks stored before the start are "
          "stored again. [{}]",
          path, std::strerror(errno));
    }
    return;
  }
  struct stat info {};
  if (fs_.fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    sigfoxLog.error("The retry window [{}] is no file; it is replaced", path);
    return;
  }
  std::string bytes;
  char buffer[64 * 1024];
  std::size_t records = 0;
  bool damaged = false;
  bool headerRead = false;
  for (;;) {
    const ssize_t n = fs_.read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    std::size_t at = 0;
    if (!headerRead) {
      if (bytes.size() < sizeof kMagic) continue;
      if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        damaged = true;
        break;
      }
      headerRead = true;
      at = sizeof kMagic;
    }
    for (; bytes.size() - at >= sizeof(Record); at += sizeof(Record)) {
      Record r;
      std::memcpy(&r, bytes.data() + at, sizeof r);
      if (r.fingerprint == 0 || r.check != recordCheck(r.fingerprint, r.seen)) {
        damaged = true;
        break;
      }
      ++records;
      if (now - r.seen < settings_.length.count()) add(r.fingerprint, r.seen, now);
    }
    if (damaged) break;
    bytes.erase(0, at);
  }
  // Whatever follows the last whole record was cut short by a crash, or damaged: the rewrite
  // after loading leaves it out.
  const auto good = static_cast<std::int64_t>(sizeof kMagic + records * sizeof(Record));
  if (!headerRead && info.st_size > 0) {
    sigfoxLog.warn("The retry window [{}] has no header of this service; its [{}] byte(s) ignored",
                   path, info.st_size);
  } else if (info.st_size > good) {
    sigfoxLog.warn(
        "Ignored the last [{}] byte(s) of the retry window [{}]: a write cut short or damaged",
        info.st_size - good, path);
  }
  sigfoxLog.info("Read [{}] record(s) of the retry window [{}]; [{}] callback(s) still in it",
                 records, path, size());
}

bool RetryWindow::writeRecords(std::span<const std::uint64_t> fingerprints, std::int64_t now) {
  std::vector<Record> records;
  records.reserve(std::min(fingerprints.size(), kRecordsPerWrite));
  for (std::size_t start = 0; start < fingerprints.size(); start += kRecordsPerWrite) {
    records.clear();
    const std::size_t end = std::min(fingerprints.size(), start + kRecordsPerWrite);
    for (std::size_t i = start; i < end; ++i) {
      records.push_back({fingerprints[i], now, recordCheck(fingerprints[i], now)});
    }
    const std::size_t size = records.size() * sizeof(Record);
    if (!writeBytesAt(fs_, journal_, records.data(), size, journalSize_)) return false;
    journalSize_ += static_cast<std::int64_t>(size);
  }
  return true;
}

void RetryWindow::appendToJournal(std::span<const std::uint64_t> fingerprints, std::int64_t now) {
  journalRecords_ += fingerprints.size();
  if (journal_ < 0 || fingerprints.empty()) return;
  synced_ = false;
  if (!writeRecords(fingerprints, now)) {
    const int error = errno;
    // A part of a record would hide every later one from the next start: the journal is
    // rewritten as a whole once it can be.
    fs_.close(journal_);
    journal_ = -1;
    synced_ = true;
    nextCompaction_ = journalRecords_ + settings_.journalSlack;
    nextCompactionCheck_ = now + std::min<std::int64_t>(10'000, settings_.length.count());
    journalFailed_ = true;
    sigfoxLog.error(
        "Could not write the retry window [{}]: retries of callbacks stored now are caught only "
        "until a restart. [{}]",
        journalPath(), std::strerror(error));
  }
}

void RetryWindow::syncJournal() {
  if (synced_) return;
  synced_ = true;
  // A failed flush loses nothing now: the records may only be gone after a power cut, and a
  // retry of their callbacks is then stored a second time.
  if (journal_ >= 0 && fs_.fdatasync(journal_) != 0) {
    sigfoxLog.warn("Could not flush the retry window [{}]. [{}]", journalPath(),
                   std::strerror(errno));
  }
}

// Looked at when the journal has grown enough, and once per window length, so that a burst
// followed by a quiet time does not leave a long journal behind.
void RetryWindow::compactIfDue() {
  const std::int64_t at = now();
  if (journalRecords_ < nextCompaction_ && at < nextCompactionCheck_) return;
  nextCompactionCheck_ = at + settings_.length.count();
  const std::size_t entries = size();
  // After a burst, the table gives its memory back.
  if (slots_.size() > kMinSlots && entries * 8 < slots_.size()) rebuild(at, false);
  if (journal_ >= 0 && journalRecords_ <= 2 * entries + settings_.journalSlack) {
    nextCompaction_ = 2 * entries + settings_.journalSlack + 1;
    return;
  }
  compact(at);
}

// Writes the live entries to a new file, makes it durable and renames it over the journal.
bool RetryWindow::compact(std::int64_t now) {
  const std::string tmp = std::string(kRetryWindowFile) + ".tmp";
  const int dir = fs_.openAt(AT_FDCWD, directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int fd = -1;
  const char* step = "open the directory";
  std::size_t written = 0;
  auto fail = [&] {
    const int error = errno;
    if (fd >= 0) {
      fs_.close(fd);
      fs_.unlinkAt(dir, tmp.c_str(), 0);
    }
    if (dir >= 0) fs_.close(dir);
    nextCompaction_ = journalRecords_ + settings_.journalSlack;
    nextCompactionCheck_ = now + settings_.length.count();
    if (journal_ >= 0) {
      // The old journal stays in use; it only grows for longer.
      sigfoxLog.warn("Could not rewrite the retry window [{}]: {}. [{}]", journalPath(), step,
                     std::strerror(error));
      return false;
    }
    // Without a journal, it is tried again soon: the rewrite then holds every entry since.
    nextCompactionCheck_ = now + std::min<std::int64_t>(10'000, settings_.length.count());
    if (!journalFailed_) {
      sigfoxLog.error(
          "Could not write the retry window [{}]: retries of callbacks stored now are caught "
          "only until a restart. {}: [{}]",
          journalPath(), step, std::strerror(error));
    }
    journalFailed_ = true;
    return false;
  };
  if (dir < 0) return fail();
  step = "create";
  fs_.unlinkAt(dir, tmp.c_str(), 0);
  fd = fs_.openAt(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail();
  struct stat folder {};
  restrictCacheFile(fs_, fd, fs_.fstat(dir, &folder) == 0 ? folder.st_gid : ::getegid());
  step = "write";
  if (!writeBytesAt(fs_, fd, kMagic, sizeof kMagic, 0)) return fail();
  std::int64_t size = sizeof kMagic;
  std::vector<Record> records;
  records.reserve(kRecordsPerWrite);
  auto flush = [&] {
    const std::size_t bytes = records.size() * sizeof(Record);
    const bool ok = writeBytesAt(fs_, fd, records.data(), bytes, size);
    size += static_cast<std::int64_t>(bytes);
    written += records.size();
    records.clear();
    return ok;
  };
  for (const Slot& s : slots_) {
    if (!live(s, now)) continue;
    records.push_back({s.fingerprint, s.seen, recordCheck(s.fingerprint, s.seen)});
    if (records.size() == kRecordsPerWrite && !flush()) return fail();
  }
  if (!flush()) return fail();
  step = "sync";
  if (fs_.fdatasync(fd) != 0) return fail();
  step = "rename";
  if (fs_.renameAt(dir, tmp.c_str(), dir, kRetryWindowFile, 0) != 0) return fail();
  // The file is now the journal whatever the directory sync says: appending to it goes on.
  if (journal_ >= 0) fs_.close(journal_);
  journal_ = fd;
  synced_ = true;
  journalSize_ = size;
  journalRecords_ = written;
  nextCompaction_ = 2 * written + settings_.journalSlack + 1;
  nextCompactionCheck_ = now + settings_.length.count();
  if (fs_.fsync(dir) != 0) {
    sigfoxLog.warn("Could not sync the cache directory after rewriting the retry window [{}]. [{}]",
                   journalPath(), std::strerror(errno));
  }
  fs_.close(dir);
  if (journalFailed_) {
    journalFailed_ = false;
    sigfoxLog.info("The retry window [{}] is written again", journalPath());
  }
  return true;
}

}  // namespace orvo
