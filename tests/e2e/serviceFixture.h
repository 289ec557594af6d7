// What every end-to-end test needs: a scratch directory, files in it, and the real service
// binary run with a clean proxy environment.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/processRunner.h"
#include "support/tempDir.h"

namespace orvo::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir / "cache"); }

  std::string write(const std::string& name, const std::string& content) const {
    return dir.write(name, content);
  }
  std::string cachePath() const { return (dir / "cache").string(); }

  ProcessOptions options(std::vector<std::string> args,
                         std::vector<std::pair<std::string, std::string>> env = {}) const {
    ProcessOptions o;
    o.argv = {ORVO_ZADE_BINARY};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.environment = std::move(env);
    o.environment.emplace_back("TZ", "UTC");
    // The stand-ins live on 127.0.0.1; a proxy set on the test machine must not intervene.
    o.unset = {"http_proxy",  "https_proxy", "all_proxy", "HTTP_PROXY",
               "HTTPS_PROXY", "ALL_PROXY",   "no_proxy",  "NO_PROXY"};
    o.workingDirectory = dir.str();
    return o;
  }
  ProcessResult run(std::vector<std::string> args,
                    std::vector<std::pair<std::string, std::string>> env = {}) const {
    return runProcess(options(std::move(args), std::move(env)), 20s);
  }
  std::unique_ptr<Process> start(std::vector<std::string> args,
                                 std::vector<std::pair<std::string, std::string>> env = {}) const {
    return std::make_unique<Process>(options(std::move(args), std::move(env)));
  }

  TempDir dir;
};

// The port a "<record>[host:port]" record of the service names (by default where its callback
// server listens); 0 when the record does not come within the timeout.
inline std::uint16_t listeningPort(const Process& service,
                                   std::string_view record = "Listening for Sigfox callbacks on [",
                                   std::chrono::milliseconds timeout = 10s) {
  if (!service.waitForErr(record, timeout)) return 0;
  const std::string err = service.err();
  const std::size_t start = err.find(record) + record.size();
  const std::size_t end = err.find(']', start);
  const std::size_t colon = err.rfind(':', end);
  if (end == std::string::npos || colon == std::string::npos || colon < start) return 0;
  return static_cast<std::uint16_t>(std::stoi(err.substr(colon + 1, end - colon - 1)));
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The JSON log records of a stream; other lines are skipped.
inline std::vector<Json> records(const std::string& text) {
  std::vector<Json> out;
  for (const std::string& line : lines(text)) {
    if (line.empty() || line[0] != '{') continue;
    if (auto parsed = parseJson(line); parsed.value) out.push_back(*parsed.value);
  }
  return out;
}

inline std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  for (const Json& r : records(text)) {
    if (r.contains("message")) out.push_back(r["message"].get<std::string>());
  }
  return out;
}

}  // namespace orvo::e2e
