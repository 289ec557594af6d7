#include "sigfox/retryWindow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/logger.h"
#include "sigfox/callbackCache.h"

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

bool writeWhole(int fd, const void* data, std::size_t size, off_t at) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::uint64_t callbackFingerprint(std::string_view device, std::int64_t timeMs,
                                  std::string_view data) {
  // FNV-1a over the fields, each text preceded by its length so that no two splits of the same
  // bytes agree.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto feed = [&h](const void* bytes, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < size; ++i) {
      h ^= p[i];
      h *= 0x100000001b3ULL;
    }
  };
  auto feedNumber = [&feed](std::uint64_t value) { feed(&value, sizeof value); };
  feedNumber(device.size());
  feed(device.data(), device.size());
  feedNumber(static_cast<std::uint64_t>(timeMs));
  feedNumber(data.size());
  feed(data.data(), data.size());
  h = mix(h);
  return h == 0 ? 1 : h;
}

RetryWindow::RetryWindow(std::string directory, Clock& clock, RetryWindowSettings settings)
    : directory_(std::move(directory)), clock_(clock), settings_(settings) {
  slots_.assign(kMinSlots, Slot{0, 0});
  const std::int64_t at = now();
  load(at);
  compact(at);
}

RetryWindow::~RetryWindow() {
  if (journal_ >= 0) ::close(journal_);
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    sigfoxLog.error("The retry window [{}] is no file; it is replaced", path);
    ::close(fd);
    return;
  }
  std::string bytes;
  char buffer[64 * 1024];
  std::size_t records = 0;
  bool damaged = false;
  bool headerRead = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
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
  ::close(fd);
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
    if (!writeWhole(journal_, records.data(), size, journalSize_)) return false;
    journalSize_ += static_cast<std::int64_t>(size);
  }
  return true;
}

RetryWindow::JournalMark RetryWindow::appendToJournal(std::span<const std::uint64_t> fingerprints,
                                                      std::int64_t now) {
  const JournalMark mark = journalSize_;
  journalRecords_ += fingerprints.size();
  if (journal_ < 0 || fingerprints.empty()) return mark;
  if (!writeRecords(fingerprints, now)) {
    const int error = errno;
    // A part of a record would hide every later one from the next start: the journal is
    // rewritten as a whole once it can be.
    ::close(journal_);
    journal_ = -1;
    nextCompaction_ = journalRecords_ + settings_.journalSlack;
    nextCompactionCheck_ = now + std::min<std::int64_t>(10'000, settings_.length.count());
    journalFailed_ = true;
    sigfoxLog.error(
        "Could not write the retry window [{}]: retries of callbacks stored now are caught only "
        "until a restart. [{}]",
        journalPath(), std::strerror(error));
  }
  return mark;
}

void RetryWindow::rollBackJournal(JournalMark mark, std::span<const std::uint64_t> stored,
                                  std::int64_t now) {
  if (journal_ < 0) return;
  journalSize_ = mark;
  // Synced at once: a record of a callback answered 500 would make its retry after a restart
  // count as stored, and it would be lost.
  if (::ftruncate(journal_, mark) == 0 && writeRecords(stored, now) && ::fdatasync(journal_) == 0) {
    return;
  }
  const int error = errno;
  ::close(journal_);
  journal_ = -1;
  journalFailed_ = true;
  nextCompaction_ = journalRecords_;  // the next batch rewrites it from memory
  sigfoxLog.error(
      "Could not take callbacks that were not stored out of the retry window [{}]. [{}]",
      journalPath(), std::strerror(error));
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
  const int dir = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int fd = -1;
  const char* step = "open the directory";
  std::size_t written = 0;
  auto fail = [&] {
    const int error = errno;
    if (fd >= 0) {
      ::close(fd);
      ::unlinkat(dir, tmp.c_str(), 0);
    }
    if (dir >= 0) ::close(dir);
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
  ::unlinkat(dir, tmp.c_str(), 0);
  fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail();
  struct stat folder {};
  restrictCacheFile(fd, ::fstat(dir, &folder) == 0 ? folder.st_gid : ::getegid());
  step = "write";
  if (!writeWhole(fd, kMagic, sizeof kMagic, 0)) return fail();
  std::int64_t size = sizeof kMagic;
  std::vector<Record> records;
  records.reserve(kRecordsPerWrite);
  auto flush = [&] {
    const std::size_t bytes = records.size() * sizeof(Record);
    const bool ok = writeWhole(fd, records.data(), bytes, size);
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
  if (::fdatasync(fd) != 0) return fail();
  step = "rename";
  if (::renameat(dir, tmp.c_str(), dir, kRetryWindowFile) != 0) return fail();
  // The file is now the journal whatever the directory sync says: appending to it goes on.
  if (journal_ >= 0) ::close(journal_);
  journal_ = fd;
  journalSize_ = size;
  journalRecords_ = written;
  nextCompaction_ = 2 * written + settings_.journalSlack + 1;
  nextCompactionCheck_ = now + settings_.length.count();
  if (::fsync(dir) != 0) {
    sigfoxLog.warn("Could not sync the cache directory after rewriting the retry window [{}]. [{}]",
                   journalPath(), std::strerror(errno));
  }
  ::close(dir);
  if (journalFailed_) {
    journalFailed_ = false;
    sigfoxLog.info("The retry window [{}] is written again", journalPath());
  }
  return true;
}

}  // namespace orvo
