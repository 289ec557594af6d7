#include "cache/cacheTally.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/callbackCache.h"

namespace orvo {
namespace {

bool isJsonName(std::string_view name) { return name.ends_with(".json"); }

Clock::Wall modificationTime(const struct stat& info) {
  return Clock::Wall(std::chrono::duration_cast<Clock::Wall::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// What a folder's watch is told of: entries made, moved in or out, removed, and the folder
// itself removed or moved away.
constexpr std::uint32_t kWatched = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

std::uint64_t keyOf(std::string_view name) { return std::hash<std::string_view>()(name); }

// The names a listing of a folder found, and the changes since, for the events that were
// queued while it listed (or before): an event counts only where it changes what the listing
// saw, so that no file is counted twice or taken off twice.
class Listing {
 public:
  Listing() = default;
  explicit Listing(std::vector<std::uint64_t> names) : names_(std::move(names)), active_(true) {
    std::sort(names_.begin(), names_.end());
  }
  bool active() const { return active_; }
  // Whether an entry of that name comes (or, with `added` false, goes) as the listing and the
  // events since see it: false when it was there (or gone) already.
  bool changes(std::uint64_t key, bool added) {
    const auto known = changed_.find(key);
    const bool present = known != changed_.end()
                             ? known->second
                             : std::binary_search(names_.begin(), names_.end(), key);
    if (present == added) return false;
    changed_[key] = added;
    return true;
  }

 private:
  std::vector<std::uint64_t> names_;
  std::unordered_map<std::uint64_t, bool> changed_;
  bool active_ = false;
};

// The "*.json" names of a folder (no look at any entry), for the rejected folder.
std::optional<std::vector<std::uint64_t>> listJsonNames(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::uint64_t> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (isJsonName(entry->d_name)) names.push_back(keyOf(entry->d_name));
  }
  ::closedir(dir);
  return names;
}

}  // namespace

struct CacheTally::Count {
  bool done = false;  // the directory could be read
  std::vector<std::uint64_t> waiting;
  std::vector<std::uint64_t> rejected;
  std::optional<Clock::Wall> oldest;
  std::string oldestName;
};

CacheTally::CacheTally(std::string directory, Clock& clock, CacheTallyPace pace)
    : directory_(std::move(directory)),
      clock_(clock),
      pace_(pace),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this] { run(); }) {}

CacheTally::~CacheTally() {
  stopping_ = true;
  const std::uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  if (wake_ >= 0) ::close(wake_);
}

CacheTally::Figures CacheTally::figures() const {
  std::lock_guard lock(mutex_);
  return figures_;
}

std::size_t CacheTally::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

// Every "*.json" entry that is no folder, as the events count them; the oldest among the regular
// files by modification time. An entry gone between its listing and its look is not counted.
CacheTally::Count CacheTally::countDirectory() const {
  Count count;
  DIR* dir = ::opendir(directory_.c_str());
  if (dir == nullptr) return count;
  for (std::size_t seen = 0; const dirent* entry = ::readdir(dir); ++seen) {
    // A stop does not wait for the rest of a long backlog.
    if (seen % 4096 == 0 && stopping_) {
      ::closedir(dir);
      return count;
    }
    if (!isJsonName(entry->d_name) || entry->d_type == DT_DIR) continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISDIR(info.st_mode)) {
      continue;
    }
    count.waiting.push_back(keyOf(entry->d_name));
    if (!S_ISREG(info.st_mode)) continue;
    const Clock::Wall stored = modificationTime(info);
    if (!count.oldest || stored < *count.oldest) {
      count.oldest = stored;
      count.oldestName = entry->d_name;
    }
  }
  ::closedir(dir);
  count.rejected =
      listJsonNames(directory_ + "/" + kRejectedFolder).value_or(std::vector<std::uint64_t>{});
  count.done = true;
  return count;
}

void CacheTally::run() {
  (void)::pthread_setname_np(::pthread_self(), "orvo-tally");
  using std::chrono::steady_clock;
  const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  const std::string rejectedFolder = directory_ + "/" + kRejectedFolder;
  int directoryWatch = -1;
  int rejectedWatch = -1;
  auto watch = [&] {
    if (events < 0) return;
    if (directoryWatch < 0) {
      directoryWatch = ::inotify_add_watch(events, directory_.c_str(), kWatched);
    }
    if (rejectedWatch < 0) {
      rejectedWatch = ::inotify_add_watch(events, rejectedFolder.c_str(), kWatched);
    }
  };
  bool countSoon = true;
  steady_clock::time_point lastEnd{};
  steady_clock::duration lastTook{};
  std::size_t done = 0;
  // While the events queued during a listing are read.
  Listing waitingListing;
  Listing rejectedListing;

  // One event of the kernel's: the figures follow it, or a count is asked for.
  auto apply = [&](const inotify_event& e) {
    if ((e.mask & IN_Q_OVERFLOW) != 0) countSoon = true;
    if ((e.mask & IN_IGNORED) != 0) {
      if (e.wd == directoryWatch) directoryWatch = -1;
      if (e.wd == rejectedWatch) rejectedWatch = -1;
      countSoon = true;
      return;
    }
    if ((e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
      // Whatever takes its place is counted and watched afresh.
      ::inotify_rm_watch(events, e.wd);
      countSoon = true;
      return;
    }
    const std::string_view name = e.len > 0 ? std::string_view(e.name) : std::string_view();
    const bool added = (e.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
    const bool gone = (e.mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
    if (!added && !gone) return;
    if (e.wd == directoryWatch && (e.mask & IN_ISDIR) != 0) {
      // The rejected folder made or moved in: watched from now on, and what reached it before
      // the watch listed (its names only: cheap).
      if (name == kRejectedFolder && added) {
        watch();
        auto names = listJsonNames(rejectedFolder);
        const std::size_t rejected = names ? names->size() : 0;
        rejectedListing = Listing(names.value_or(std::vector<std::uint64_t>{}));
        std::lock_guard lock(mutex_);
        figures_.rejected = rejected;
      }
      if (name == kRejectedFolder && gone) {
        rejectedListing = Listing();
        std::lock_guard lock(mutex_);
        figures_.rejected = 0;
      }
      return;
    }
    if (!isJsonName(name) || (e.mask & IN_ISDIR) != 0) return;
    if (e.wd == directoryWatch) {
      if (waitingListing.active() && !waitingListing.changes(keyOf(name), added)) return;
      std::lock_guard lock(mutex_);
      if (added) {
        if (figures_.waiting++ == 0) {
          figures_.oldest = clock_.wall();
          oldestName_ = name;
        }
      } else if (figures_.waiting > 0) {
        if (--figures_.waiting == 0) {
          figures_.oldest.reset();
          oldestName_.clear();
        } else if (name == oldestName_) {
          // The next oldest is found by a count; until then the age shown is the gone one's.
          oldestName_.clear();
          countSoon = true;
        }
      }
    } else if (e.wd == rejectedWatch) {
      if (rejectedListing.active() && !rejectedListing.changes(keyOf(name), added)) return;
      std::lock_guard lock(mutex_);
      if (added) {
        ++figures_.rejected;
      } else if (figures_.rejected > 0) {
        --figures_.rejected;
      }
    }
  };
  // Every event queued, each applied. Once the queue is empty, every change made during a
  // listing is in: the events that follow need no listing to be judged by.
  alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
  auto readEvents = [&] {
    for (;;) {
      const ssize_t n = ::read(events, buffer.data(), buffer.size());
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        apply(*e);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    waitingListing = Listing();
    rejectedListing = Listing();
  };

  for (;;) {
    const auto now = steady_clock::now();
    const auto earliest =
        lastEnd + std::max<steady_clock::duration>(pace_.shortestGap, 10 * lastTook);
    // Without the kernel's word on each change, every count is as soon as it may be.
    const auto due =
        countSoon || events < 0 ? earliest : std::max(earliest, lastEnd + pace_.routineGap);
    if (done == 0 || now >= due) {
      // The watches are set before the count, so that nothing after it is missed; the events
      // queued meanwhile are judged by what the count saw.
      watch();
      Count count = countDirectory();
      const auto ended = steady_clock::now();
      lastTook = ended - now;
      lastEnd = ended;
      countSoon = false;
      ++done;
      {
        std::lock_guard lock(mutex_);
        ++counts_;
        if (count.done) {
          figures_ = {count.waiting.size(), count.rejected.size(), count.oldest, true};
          oldestName_ = std::move(count.oldestName);
        }
      }
      if (count.done && events >= 0) {
        waitingListing = Listing(std::move(count.waiting));
        rejectedListing = Listing(std::move(count.rejected));
        readEvents();
      }
      continue;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    std::array<pollfd, 2> waits{{{wake_, POLLIN, 0}, {events, POLLIN, 0}}};
    const int ready = ::poll(waits.data(), events >= 0 ? 2 : 1,
                             static_cast<int>(std::clamp<long long>(wait, 1, 60'000)));
    if (ready < 0 && errno != EINTR) break;
    if ((waits[0].revents & POLLIN) != 0) break;
    if (events >= 0 && (waits[1].revents & POLLIN) != 0) readEvents();
  }
  if (events >= 0) ::close(events);
}

}  // namespace orvo
