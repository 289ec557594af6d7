// Starts a real program, as the end-to-end tests do with the service binary, and captures its
// standard output and standard error separately. Standard input is /dev/null. The program runs
// in a process group of its own, so a timeout can end whatever it started as well.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo {

struct ProcessOptions {
  // argv[0] is a path, or a name looked up in our PATH. A relative path is taken from the
  // working directory below.
  std::vector<std::string> argv;
  // Set on top of the environment, replacing variables of the same name.
  std::vector<std::pair<std::string, std::string>> environment;
  // Removed from the environment (http_proxy, say).
  std::vector<std::string> unset;
  // Start from an empty environment instead of ours.
  bool clearEnvironment = false;
  // Empty: ours.
  std::string workingDirectory;
};

struct ExitStatus {
  int code = -1;   // the exit code, when the program exited
  int signal = 0;  // the signal that ended it, or 0

  bool exited() const { return signal == 0 && code >= 0; }
  bool killedBy(int number) const { return signal == number; }
  // "exit status 3" or "killed by signal 9 (KILL)", for assertion messages.
  std::string describe() const;
};

struct ProcessResult {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timedOut = false;  // we killed it (SIGKILL) when the timeout passed
};

// Runs the program to its end, or kills it and everything it started once the timeout passes.
// Throws std::system_error when it cannot be started.
ProcessResult runProcess(const ProcessOptions& options, std::chrono::milliseconds timeout);

// A program running in the background. The destructor kills (SIGKILL) what is still running
// and reaps it. Every member function may be called from any thread.
class Process {
 public:
  // Throws std::system_error when the program cannot be started.
  explicit Process(const ProcessOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const;

  // Everything written so far.
  std::string out() const;
  std::string err() const;

  // True once the output holds the text; false when the timeout passes or the stream ends
  // without it.
  bool waitForOut(std::string_view text, std::chrono::milliseconds timeout) const;
  bool waitForErr(std::string_view text, std::chrono::milliseconds timeout) const;

  // To the program only; nothing once it has been reaped.
  void signal(int number);
  // To the program and every process in its group.
  void signalGroup(int number);

  // The exit status once the program has ended and its output streams are closed; nothing
  // when the timeout passes first. A status is still returned when the program has ended but
  // something it started keeps the streams open past the timeout.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvo
