// Drains a backlog of stored callbacks: N cache files of one frame each wait for the service,
// which replays them against a stand-in platform that answers every request after a delay.
// Prints files per second and the requests the platform received, and fails unless every
// file was uploaded exactly once and none is left.
//
//   replayBench BINARY [--files N] [--devices D] [--delay-ms MS] [--concurrency C]
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "support/http.h"
#include "support/json.h"
#include "support/processRunner.h"
#include "support/standIn.h"
#include "support/tempDir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Settings {
  std::string binary;
  int files = 10000;
  int devices = 1000;
  int delayMs = 0;
  int concurrency = 8;
};

std::size_t jsonFiles(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ".json";
  return n;
}

int run(const Settings& s) {
  orvo::TempDir dir;
  fs::create_directories(dir / "cache");
  for (int n = 0; n < s.files; ++n) {
    dir.write(
        fmt::format("cache/10000000000{:08}.json", n),
        fmt::format(R"({{"device":"D{}","data":"0201","time":{},"snr":""}})", n % s.devices, n));
  }

  orvo::StandIn platform;
  const auto delay = std::chrono::milliseconds(s.delayMs);
  platform.handle("GET", "/orvoservice/iot/device", [delay](const orvo::RecordedRequest& r) {
    const std::string euid = r.query.substr(5, r.query.find('&') - 5);
    orvo::Answer a =
        orvo::Answer::json(200, R"({"result":{"list":[{"DeviceId":1,"euid":")" + euid + "\"}]}}");
    a.delay = delay;
    return a;
  });
  orvo::Answer stored = orvo::Answer::json(200, "{}");
  stored.delay = delay;
  platform.answer("POST", "/orvoservice/iot/update", stored);

  orvo::ProcessOptions options;
  options.argv = {s.binary, "-config", "", "-level", "info", "-format", "json"};
  options.environment = {
      {"OrvoURL", platform.url()},   {"IOTPort", "127.0.0.1:0"},
      {"SigfoxRoute", "/sigfox"},    {"CallbackCachePath", (dir / "cache").string()},
      {"LookupMethod", "algorithm"}, {"ReplayConcurrency", std::to_string(s.concurrency)}};
  options.unset = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy"};
  orvo::Process service(options);
  constexpr std::string_view kListening = "Listening for Sigfox callbacks on [";
  if (!service.waitForErr(kListening, 10s)) {
    fmt::print(stderr, "the service did not start:\n{}", service.err());
    return 1;
  }
  const std::string err = service.err();
  const std::size_t end = err.find(']', err.find(kListening));
  const std::string port = err.substr(err.rfind(':', end) + 1, end - err.rfind(':', end) - 1);

  // One more callback wakes the monitor at once instead of at its first tick.
  const auto start = std::chrono::steady_clock::now();
  orvo::http::Request kick;
  kick.method = "POST";
  kick.url = "http://127.0.0.1:" + port + "/sigfox/data";
  kick.body = R"({"device":"KICK","data":"0201","time":1,"snr":""})";
  if (const auto r = orvo::http::send(orvo::http::Client::PerRequest, kick);
      !r || r.response().code != 201) {
    fmt::print(stderr, "the wake-up callback was not stored\n");
    return 1;
  }
  const std::size_t total = static_cast<std::size_t>(s.files) + 1;
  while (jsonFiles(dir / "cache") > 0 ||
         platform.requestsTo("/orvoservice/iot/update").size() < total) {
    if (std::chrono::steady_clock::now() - start > 600s) {
      fmt::print(stderr, "not drained after 10 minutes\n");
      return 1;
    }
    std::this_thread::sleep_for(5ms);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::set<std::pair<std::string, std::string>> uploaded;
  const auto uploads = platform.requestsTo("/orvoservice/iot/update");
  for (const orvo::RecordedRequest& r : uploads) {
    const orvo::Json doc = *orvo::parseJson(r.body).value;
    uploaded.emplace(doc["meta_info"]["serial"].get<std::string>(),
                     doc["meta_info"]["received"].get<std::string>());
  }
  const std::size_t lookups = platform.requestsTo("/orvoservice/iot/device").size();
  fmt::print("{:<8} {:<8} {:<9} {:<12} {:<10.1f} {:<10.0f} {:<9} {:<9}\n", s.files, s.devices,
             s.delayMs, s.concurrency, seconds, static_cast<double>(total) / seconds, lookups,
             uploads.size());
  if (uploaded.size() != total || uploads.size() != total) {
    fmt::print(stderr, "MISMATCH: {} distinct uploads, {} uploads, {} files\n", uploaded.size(),
               uploads.size(), total);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (argc < 2) {
    fmt::print(stderr,
               "usage: replayBench BINARY [--files N] [--devices D] [--delay-ms MS] "
               "[--concurrency C]\n");
    return 2;
  }
  s.binary = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (option == "--files") s.files = value;
    if (option == "--devices") s.devices = value;
    if (option == "--delay-ms") s.delayMs = value;
    if (option == "--concurrency") s.concurrency = value;
  }
  if (s.files < 1 || s.devices < 1) return 2;
  if (std::getenv("REPLAY_BENCH_HEADER") != nullptr) {
    fmt::print("{:<8} {:<8} {:<9} {:<12} {:<10} {:<10} {:<9} {:<9}\n", "files", "devices",
               "delay_ms", "concurrency", "seconds", "files/s", "lookups", "uploads");
  }
  return run(s);
}
