/*
 * Runs a child program through posix_spawnp with its output and error streams led into two pipes,
 * and follows it with three threads: one draining each pipe, one waiting for the exit. The threads
 * store what they learn in the shared Impl under one mutex and notify one condition variable, on
 * which the waiting calls sleep. The destructor kills what is left, then joins all three, so Impl
 * outlives its threads.
 */
#include "support/processRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace orvo {

namespace {

// The order decides conflicts: inherited entries first, then removals, then additions. A name in
// both `unset` and `environment` therefore ends up set, and of two additions with the same name
// the later one stays.
std::vector<std::string> environmentFor(const ProcessOptions& options) {
  std::vector<std::string> entries;
  if (!options.clearEnvironment) {
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  }
  // Matches the whole name up to the '=': "PATH" matches "PATH=/bin" but not "PATHS=/bin". The
  // size test comes first, so that the index after the name is valid.
  auto named = [](const std::string& entry, std::string_view name) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
           entry[name.size()] == '=';
  };
  for (const std::string& name : options.unset) {
    std::erase_if(entries, [&](const std::string& entry) { return named(entry, name); });
  }
  for (const auto& [name, value] : options.environment) {
    std::erase_if(entries, [&](const std::string& entry) { return named(entry, name); });
    entries.push_back(name + "=" + value);
  }
  return entries;
}

// The null-ended array that exec-style calls expect. It points into `texts`, which must stay alive
// and unchanged for as long as the result is used.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Leaves -1 behind, so a second call, or a call on a pipe that was never opened, does nothing.
void closeQuietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (signal != 0) {
    const char* name = sigabbrev_np(signal);
    return "killed by signal " + std::to_string(signal) +
           (name != nullptr ? std::string(" (") + name + ")" : "");
  }
  return "exit status " + std::to_string(code);
}

// The mutex guards the texts, the flags and the status. `pid` needs no lock because it is set
// before the threads start and not changed afterwards.
struct Process::Impl {
  pid_t pid = -1;
  std::thread outReader;
  std::thread errReader;
  std::thread waiter;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string out;
  std::string err;
  bool outClosed = false;
  bool errClosed = false;
  std::optional<ExitStatus> status;  // set once reaped

  // One loop for both streams, told by member pointers which text and flag to fill. The end of the
  // stream comes only when every copy of the write end is closed, including those held by the
  // program's own children. A read error other than EINTR also counts as the end.
  void read(int fd, std::string Impl::*text, bool Impl::*closed) {
    std::array<char, 4096> chunk;
    for (;;) {
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        // Held for the append alone: a blocking read under the lock would stall every other call.
        std::lock_guard lock(mutex);
        (this->*text).append(chunk.data(), static_cast<std::size_t>(n));
      }
      changed.notify_all();
    }
    ::close(fd);
    {
      std::lock_guard lock(mutex);
      this->*closed = true;
    }
    changed.notify_all();
  }

  // Waits without reaping first, so that signal() never hits a recycled process id: the id
  // stays ours until the reap, which happens under the lock signal() takes.
  void awaitExit() {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(mutex);
      int raw = 0;
      // Returns without blocking the lock for long, since waitid has already seen the exit.
      while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
      // An exit with 3 gives code 3 and signal 0; a SIGKILL leaves code at -1 and gives signal 9.
      ExitStatus result;
      if (WIFEXITED(raw)) result.code = WEXITSTATUS(raw);
      if (WIFSIGNALED(raw)) result.signal = WTERMSIG(raw);
      status = result;
    }
    changed.notify_all();
  }

  // Searches the whole text at each wake-up, so a match split over two reads is found.
  bool waitForText(std::string Impl::*text, bool Impl::*closed, std::string_view wanted,
                   std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, timeout, [&] {
      return (this->*text).find(wanted) != std::string::npos || this->*closed;
    });
    // Searched again because the wait also ends on a timeout or a closed stream.
    return (this->*text).find(wanted) != std::string::npos;
  }
};

Process::Process(const ProcessOptions& options) : impl_(std::make_unique<Impl>()) {
  if (options.argv.empty())
    throw std::system_error(EINVAL, std::generic_category(), "no program given");
  std::vector<std::string> arguments = options.argv;
  std::vector<std::string> environment = environmentFor(options);
  std::vector<char*> argv = pointers(arguments);
  std::vector<char*> envp = pointers(environment);

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of other programs started meanwhile, which would
  // hold the streams open. The dup2 copies at 1 and 2 don't inherit the flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    // Saved first, as close may overwrite errno.
    const int error = errno;
    for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) closeQuietly(*fd);
    throw std::system_error(error, std::generic_category(), "pipe");
  }

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), outPipe[1], 1);
  posix_spawn_file_actions_adddup2(actions.get(), errPipe[1], 2);
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(actions.get(), options.workingDirectory.c_str());
  }
  // Own process group, default signal handling and an empty signal mask, whatever the test
  // process has set for itself.
  SpawnAttributes attributes;
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // Group 0 means a new group whose id is the child's pid, which is what lets kill(-pid) reach it.
  posix_spawnattr_setpgroup(attributes.get(), 0);
  posix_spawnattr_setsigdefault(attributes.get(), &all);
  posix_spawnattr_setsigmask(attributes.get(), &none);
  // Without its flag, each attribute set above would be ignored.
  posix_spawnattr_setflags(attributes.get(),
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  // The error comes back as the return value, not through errno.
  const int spawned =
      posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), envp.data());
  // Our copies of the write ends must go, or the readers would never see the end of the streams.
  closeQuietly(outPipe[1]);
  closeQuietly(errPipe[1]);
  if (spawned != 0) {
    closeQuietly(outPipe[0]);
    closeQuietly(errPipe[0]);
    throw std::system_error(spawned, std::generic_category(), "cannot start " + options.argv[0]);
  }
  impl_->pid = pid;
  Impl* impl = impl_.get();
  // Each reader thread takes over its read end and closes it when done.
  impl->outReader =
      std::thread([impl, fd = outPipe[0]] { impl->read(fd, &Impl::out, &Impl::outClosed); });
  impl->errReader =
      std::thread([impl, fd = errPipe[0]] { impl->read(fd, &Impl::err, &Impl::errClosed); });
  impl->waiter = std::thread([impl] { impl->awaitExit(); });
}

Process::~Process() {
  {
    // Released before the joins: the threads need this mutex to finish.
    std::lock_guard lock(impl_->mutex);
    // The group goes too: whatever the program started would otherwise keep the pipes open.
    if (!impl_->status || !impl_->outClosed || !impl_->errClosed) {
      ::kill(-impl_->pid, SIGKILL);
      // Reaches the program even if it has moved to another group.
      if (!impl_->status) ::kill(impl_->pid, SIGKILL);
    }
  }
  impl_->waiter.join();
  impl_->outReader.join();
  impl_->errReader.join();
}

pid_t Process::pid() const { return impl_->pid; }

std::string Process::out() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->out;
}

std::string Process::err() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->err;
}

bool Process::waitForOut(std::string_view text, std::chrono::milliseconds timeout) const {
  return impl_->waitForText(&Impl::out, &Impl::outClosed, text, timeout);
}

bool Process::waitForErr(std::string_view text, std::chrono::milliseconds timeout) const {
  return impl_->waitForText(&Impl::err, &Impl::errClosed, text, timeout);
}

void Process::signal(int number) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->status) ::kill(impl_->pid, number);
}

void Process::signalGroup(int number) {
  std::lock_guard lock(impl_->mutex);
  ::kill(-impl_->pid, number);
}

std::optional<ExitStatus> Process::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, timeout,
                          [&] { return impl_->status && impl_->outClosed && impl_->errClosed; });
  return impl_->status;
}

bool Process::running() const {
  std::lock_guard lock(impl_->mutex);
  return !impl_->status.has_value();
}

ProcessResult runProcess(const ProcessOptions& options, std::chrono::milliseconds timeout) {
  Process process(options);
  ProcessResult result;
  std::optional<ExitStatus> status = process.wait(timeout);
  if (!status || process.running()) {
    result.timedOut = true;
    process.signalGroup(SIGKILL);
    // Gives the kill time to take effect, so that the result carries the signal and the last
    // output.
    status = process.wait(std::chrono::seconds(10));
  }
  // With no status even now, code -1 and signal 0 remain, which counts neither as exited nor as
  // killed by a signal.
  result.status = status.value_or(ExitStatus{});
  result.out = process.out();
  result.err = process.err();
  return result;
}

}  // namespace orvo
