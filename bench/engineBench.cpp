// Measures what one delivery request costs the engine's thread: the platform client's lookups and
// uploads (peers/orvoPlatform.h) run through the adaptive limit, the measured transports and the
// event-driven engine against a stand-in platform on 127.0.0.1 that answers at once, K files in
// flight, each file one lookup and one upload as the delivery road makes them. No file, no
// decoding: only the requests. Prints the engine thread's CPU time per request (the figure to
// compare before and after a change to the engine or the client), requests per second and the
// share of a core the thread used. Run it under `strace -f -c` to count system calls a request,
// or under `valgrind --tool=callgrind --separate-threads=yes` for instruction counts.
//
//   engineBench [--files N] [--in-flight K] [--rounds R]
#include <fmt/format.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <string>

#include "core/logger.h"
#include "core/systemClock.h"
#include "peers/asyncTransport.h"
#include "peers/concurrencyLimit.h"
#include "peers/orvoPlatform.h"
#include "peers/transport.h"
#include "support/httpEngine.h"
#include "support/standIn.h"

namespace {

using namespace std::chrono_literals;

struct Settings {
  int files = 20000;
  int inFlight = 8;
  int rounds = 3;
};

double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A result frame document of the usual size.
std::string documentOf(int file) {
  return fmt::format(
      R"({{"meta_info":{{"serial":"E{:07X}","received":"2024-01-01T00:00:00Z","source":"sigfox",)"
      R"("snr":12.5,"station":"1A2B","seq":{}}},"frame":{{"type":2,"battery":3.61,)"
      R"("temperature":21.25,"humidity":48,"status":[0,1,0,0],"counter":{}}}}})",
      file, file % 4096, file);
}

// Drives `files` files through the platform client on the engine's thread, `inFlight` at once,
// and returns the engine thread's CPU seconds and the wall seconds it took.
class Drive {
 public:
  Drive(orvo::OrvoPlatform& platform, orvo::http::Engine& engine, int files, int inFlight)
      : platform_(platform), engine_(engine), files_(files), inFlight_(inFlight) {}

  std::pair<double, double> run() {
    const auto started = std::chrono::steady_clock::now();
    engine_.post([this] {
      cpuStart_ = threadCpuSeconds();
      for (int i = 0; i < inFlight_; ++i) next();
    });
    done_.get_future().wait();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return {cpuEnd_ - cpuStart_, wall};
  }
  int failures() const { return failures_; }

 private:
  void next() {
    if (started_ == files_) return;
    const int file = started_++;
    platform_.lookUpDevice(fmt::format("E{:07X}", file), [this, file](orvo::PlatformAnswer a) {
      if (a.verdict != orvo::PlatformAnswer::Verdict::Taken) ++failures_;
      platform_.uploadFrame(documentOf(file), [this](orvo::PlatformAnswer u) {
        if (u.verdict != orvo::PlatformAnswer::Verdict::Taken) ++failures_;
        if (++finished_ == files_) {
          cpuEnd_ = threadCpuSeconds();
          done_.set_value();
          return;
        }
        next();
      });
    });
  }

  orvo::OrvoPlatform& platform_;
  orvo::http::Engine& engine_;
  const int files_;
  const int inFlight_;
  int started_ = 0;
  int finished_ = 0;
  int failures_ = 0;
  double cpuStart_ = 0;
  double cpuEnd_ = 0;
  std::promise<void> done_;
};

int run(const Settings& s) {
  orvo::StandIn standIn;
  standIn.handle("GET", "/orvoservice/iot/device", [](const orvo::RecordedRequest& r) {
    const std::string euid = r.query.substr(5, r.query.find('&') - 5);
    return orvo::Answer::json(200,
                              R"({"result":{"list":[{"DeviceId":1,"euid":")" + euid + "\"}]}}");
  });
  standIn.answer("POST", "/orvoservice/iot/update", orvo::Answer::json(200, "{}"));

  orvo::Clock& clock = orvo::systemClock();
  orvo::http::Engine engine(clock, static_cast<std::size_t>(s.inFlight));
  orvo::ConcurrencyLimit limit(static_cast<std::size_t>(s.inFlight), clock);
  const orvo::http::Limits limits;
  orvo::EngineTransport reads(engine, orvo::http::Client::Shared, limits);
  orvo::EngineTransport writes(engine, orvo::http::Client::PerRequest, limits);
  orvo::MeasuredAsyncTransport measuredReads("orvo", reads);
  orvo::MeasuredAsyncTransport measuredWrites("orvo", writes);
  orvo::HttpTransport blocking(orvo::http::Client::Shared, limits);
  orvo::OrvoPlatform platform({standIn.url(), "bench", "secret"}, blocking, blocking, clock, {},
                              orvo::PlatformDelivery{engine, measuredReads, measuredWrites, limit});

  fmt::print("{:<7} {:<9} {:<8} {:<10} {:<12} {:<10}\n", "round", "requests", "seconds",
             "requests/s", "us_cpu/req", "core_%");
  int failed = 0;
  // The first round opens the connections and warms the allocator; every round is printed.
  for (int round = 1; round <= s.rounds; ++round) {
    Drive drive(platform, engine, s.files, s.inFlight);
    const auto [cpu, wall] = drive.run();
    standIn.clearRequests();
    const double requests = 2.0 * s.files;
    fmt::print("{:<7} {:<9.0f} {:<8.2f} {:<10.0f} {:<12.2f} {:<10.1f}\n", round, requests, wall,
               requests / wall, 1e6 * cpu / requests, 100 * cpu / wall);
    failed += drive.failures();
  }
  engine.post([&limit] { limit.stop(); });
  engine.stop();
  if (failed > 0) {
    fmt::print(stderr, "FAIL: {} requests not answered 200\n", failed);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const int value = std::atoi(argv[i + 1]);
    const std::map<std::string, int*> numbers = {
        {"--files", &s.files}, {"--in-flight", &s.inFlight}, {"--rounds", &s.rounds}};
    const auto found = numbers.find(option);
    if (found == numbers.end()) {
      fmt::print(stderr, "usage: engineBench [--files N] [--in-flight K] [--rounds R]\n");
      return 2;
    }
    *found->second = value;
  }
  if (s.files < 1 || s.inFlight < 1 || s.rounds < 1) return 2;
  orvo::logging::setup("error", "json");
  return run(s);
}
