// The drain of a stored backlog, beside a yardstick: the drain client (a plain Go program doing
// the least work a replay must do: read a file, look its device up, upload one document, remove
// the file, over keep-alive connections, K files in flight) and the service drain the same
// number of files, written by the client's `fill` as the service stores them (one device each),
// against the same stand-in platform (the client's own, started afresh for each run). The two
// go alternately, R rounds. Each run is timed from its program's start until no ".json" is left
// in its directory, and the program's CPU time is taken then (the service's from /proc, as it
// keeps running; the client's from its exit). Prints each run, then the ratio of the service's
// files/s to the client's (means of the runs) and both sides' CPU per file. Fails unless every
// file of the service's runs was uploaded exactly once.
//
//   drainBench CLIENT SERVICE [SERVICE...] [--files N] [--in-flight K] [--rounds R] [--dir D]
// CLIENT is the built drain client; several SERVICE binaries (a change and its base) take their
// turns in the same rounds, each with its own ratio. D is the folder the cache directories go in
// (on disk, as a real cache is; a temporary folder when not given).
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

struct Settings {
  std::vector<std::string> services;
  std::string client;
  int files = 10000;
  int inFlight = 8;
  int rounds = 2;
  std::string dir;
};

double secondsSince(SteadyClock::time_point from) {
  return std::chrono::duration<double>(SteadyClock::now() - from).count();
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// User and system CPU seconds of a running process, from /proc.
std::pair<double, double> cpuOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return {0, 0};
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double user = 0;
  double system = 0;
  for (int n = 3; fields >> field; ++n) {
    if (n == 14) user = std::atof(field.c_str());
    if (n == 15) {
      system = std::atof(field.c_str());
      break;
    }
  }
  const auto tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {user / tick, system / tick};
}

// A program started with posix_spawn, its output to a file; reaped with its resource usage.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& settings,
        const fs::path& output) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      // A proxy of the caller's would stand between the service and the stand-in platform.
      if (settings.contains(name) || name == "http_proxy" || name == "https_proxy" ||
          name == "HTTP_PROXY" || name == "HTTPS_PROXY" || name == "no_proxy") {
        continue;
      }
      environment.push_back(entry);
    }
    for (const auto& [name, value] : settings) environment.push_back(name + "=" + value);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(fmt::format("cannot start {}: {}", argv[0], rc));
  }
  ~Child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (reaped_) return false;
    int status = 0;
    rusage usage{};
    if (::wait4(pid_, &status, WNOHANG, &usage) == pid_) {
      reaped_ = true;
      usage_ = usage;
      return false;
    }
    return true;
  }
  // Its resource usage once it has ended.
  rusage wait() {
    while (!reaped_) {
      int status = 0;
      rusage usage{};
      const pid_t done = ::wait4(pid_, &status, 0, &usage);
      if (done == pid_ || (done < 0 && errno != EINTR)) {
        reaped_ = true;
        usage_ = usage;
      }
    }
    return usage_;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  rusage usage_{};
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Whether a ".json" entry is left: stops at the first one, so a look costs one read of the
// directory's first block while files remain.
bool anyJson(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".json") return true;
  }
  return false;
}

// A port free now on 127.0.0.1, for the stand-in platform to listen on.
int freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(s);
    throw std::runtime_error("no free port");
  }
  ::close(s);
  return ntohs(address.sin_port);
}

bool accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return ok;
}

struct Run {
  std::string side;
  double seconds = 0;
  double user = 0;  // CPU seconds of the drainer
  double system = 0;
  double platform = 0;  // CPU seconds of the stand-in platform
  long uploads = -1;
  long lookups = -1;
  std::size_t rejected = 0;  // files the service set aside
};

// `side` 0 is the client, n the n-th service.
Run drainOnce(const Settings& s, std::size_t side, const fs::path& work, int round) {
  const bool service = side > 0;
  const fs::path dir = work / fmt::format("side{}-{}", side, round);
  fs::create_directories(dir);
  {
    Child fill({s.client, "fill", "-dir", dir.string(), "-n", std::to_string(s.files)}, {},
               work / "fill.log");
    fill.wait();
  }
  const int port = freePort();
  const std::string url = fmt::format("http://127.0.0.1:{}", port);
  Child platform({s.client, "platform", "-addr", fmt::format("127.0.0.1:{}", port)}, {},
                 dir.string() + ".platform.log");
  for (int i = 0; i < 200 && !accepts(port); ++i) std::this_thread::sleep_for(10ms);

  Run run;
  run.side =
      service ? (s.services.size() > 1 ? fmt::format("service{}", side) : "service") : "client";
  const auto started = SteadyClock::now();
  std::optional<Child> drainer;
  if (service) {
    drainer.emplace(
        std::vector<std::string>{s.services[side - 1], "-config", "", "-level", "error", "-format",
                                 "json"},
        std::map<std::string, std::string>{{"OrvoURL", url},
                                           {"IOTPort", "127.0.0.1:0"},
                                           {"CallbackCachePath", dir.string()},
                                           {"Roles", "callbacks"},
                                           {"LookupMethod", "algorithm"},
                                           {"SigfoxRoute", "/sigfox"},
                                           {"ReplayConcurrency", std::to_string(s.inFlight)}},
        dir.string() + ".log");
  } else {
    drainer.emplace(std::vector<std::string>{s.client, "drain", "-dir", dir.string(), "-url", url,
                                             "-workers", std::to_string(s.inFlight)},
                    std::map<std::string, std::string>{}, dir.string() + ".log");
  }
  const auto limit = started + 300s;
  bool running = true;
  while (anyJson(dir) && SteadyClock::now() < limit && (running = drainer->running())) {
    std::this_thread::sleep_for(2ms);
  }
  run.seconds = secondsSince(started);
  if (anyJson(dir)) {
    throw std::runtime_error(fmt::format("{} left files in {} ({}):\n{}", run.side, dir.string(),
                                         running ? "not drained in 300 s" : "it ended",
                                         readFile(dir.string() + ".log")));
  }
  if (service) {
    std::tie(run.user, run.system) = cpuOf(drainer->pid());
    ::kill(drainer->pid(), SIGTERM);
    drainer->wait();
  } else {
    const rusage usage = drainer->wait();
    run.user = seconds(usage.ru_utime);
    run.system = seconds(usage.ru_stime);
  }
  ::kill(platform.pid(), SIGTERM);
  const rusage platformUsage = platform.wait();
  run.platform = seconds(platformUsage.ru_utime) + seconds(platformUsage.ru_stime);
  const std::string counts = readFile(dir.string() + ".platform.log");
  if (const std::size_t at = counts.find("lookups="); at != std::string::npos) {
    std::sscanf(counts.c_str() + at, "lookups=%ld uploads=%ld", &run.lookups, &run.uploads);
  }
  if (fs::exists(dir / "rejected")) {
    for (const auto& e : fs::directory_iterator(dir / "rejected")) {
      run.rejected += e.path().extension() == ".json";
    }
  }
  fs::remove_all(dir);
  return run;
}

double mean(const std::vector<double>& values) {
  double sum = 0;
  for (const double v : values) sum += v;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

int run(const Settings& s) {
  fs::path work;
  if (!s.dir.empty()) {
    work = fs::path(s.dir) / fmt::format("drain.{}", ::getpid());
  } else {
    work = fs::temp_directory_path() / fmt::format("orvo-drain.{}", ::getpid());
  }
  fs::create_directories(work);
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove{work};

  for (std::size_t i = 0; i < s.services.size(); ++i) {
    if (s.services.size() > 1) fmt::print("service{}: {}\n", i + 1, s.services[i]);
  }
  fmt::print("{:<9} {:<6} {:<7} {:<8} {:<9} {:<12} {:<12} {:<14} {:<8}\n", "side", "round", "files",
             "seconds", "files/s", "us_cpu/file", "(user+sys)", "platform_us/f", "uploads");
  std::map<std::string, std::vector<double>> rates;
  std::map<std::string, std::vector<double>> cpu;
  int failed = 0;
  std::vector<std::size_t> order;
  for (std::size_t side = 0; side <= s.services.size(); ++side) order.push_back(side);
  for (int round = 1; round <= s.rounds; ++round) {
    // Alternately, and in the opposite order each round, so that no side always runs on a
    // warmer (or busier) machine.
    for (const std::size_t side : order) {
      const bool service = side > 0;
      const Run r = drainOnce(s, side, work, round);
      const double files = s.files;
      fmt::print("{:<9} {:<6} {:<7} {:<8.2f} {:<9.0f} {:<12.0f} {:<12} {:<14.0f} {:<8}\n", r.side,
                 round, s.files, r.seconds, files / r.seconds, 1e6 * (r.user + r.system) / files,
                 fmt::format("{:.0f}+{:.0f}", 1e6 * r.user / files, 1e6 * r.system / files),
                 1e6 * r.platform / files, r.uploads);
      std::fflush(stdout);
      rates[r.side].push_back(files / r.seconds);
      cpu[r.side].push_back(1e6 * (r.user + r.system) / files);
      if (service && (r.uploads != s.files || r.rejected > 0)) {
        fmt::print(stderr, "FAIL: the service uploaded {} of {} files, set {} aside\n", r.uploads,
                   s.files, r.rejected);
        failed = 1;
      }
    }
    std::reverse(order.begin(), order.end());
  }
  for (const auto& [side, sideRates] : rates) {
    if (side == "client") continue;
    fmt::print(
        "drain of {} files, {} in flight: {} {:.0f} files/s, client {:.0f} files/s: ratio "
        "{:.2f}x; CPU per file: {} {:.0f} us, client {:.0f} us\n",
        s.files, s.inFlight, side, mean(sideRates), mean(rates["client"]),
        mean(sideRates) / mean(rates["client"]), side, mean(cpu[side]), mean(cpu["client"]));
  }
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  int i = 1;
  if (i < argc) s.client = argv[i++];
  while (i < argc && !std::string_view(argv[i]).starts_with("--")) s.services.push_back(argv[i++]);
  if (s.services.empty()) {
    fmt::print(stderr,
               "usage: drainBench CLIENT SERVICE [SERVICE...] [--files N] [--in-flight K] "
               "[--rounds R] [--dir D]\n");
    return 2;
  }
  for (; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--files") {
      s.files = std::atoi(value.c_str());
    } else if (option == "--in-flight") {
      s.inFlight = std::atoi(value.c_str());
    } else if (option == "--rounds") {
      s.rounds = std::atoi(value.c_str());
    } else if (option == "--dir") {
      s.dir = value;
    } else {
      fmt::print(stderr, "unknown option {}\n", option);
      return 2;
    }
  }
  if (s.files < 1 || s.inFlight < 1 || s.rounds < 1) return 2;
  try {
    return run(s);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
}
