// What the end-to-end tests of the callback road share: the service between a stand-in
// platform and a stand-in Sigfox API, with its callback routes at hand.
#pragma once

#include <fmt/format.h>

#include <fstream>
#include <set>

#include "serviceFixture.h"
#include "support/eventually.h"
#include "support/http.h"
#include "support/standIn.h"

namespace orvo::e2e {

inline int messageCount(const std::string& err, const std::string& message) {
  const auto m = messages(err);
  return static_cast<int>(std::count(m.begin(), m.end(), message));
}

inline const char* kLookupPath = "/orvoservice/iot/device";
inline const char* kUpdatePath = "/orvoservice/iot/update";
inline const std::string kStored =
    R"({"message":"callback handled successfully","code":"SUCCESS"})";

inline std::string knownDevice() {
  return R"({"result":{"list":[{"DeviceId":9,"euid":"1A2B3C","pac":"P"}],"count":1},"rc":0})";
}

class CallbackTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Until a test says otherwise the platform cannot be asked, so stored files stay.
    platform.answer("GET", kLookupPath, Answer::of(503, "unavailable"));
    platform.answer("POST", kUpdatePath, Answer::json(200, "{}"));
    sigfox.answerOthers(Answer::of(204));
  }

  std::string configText(const std::string& extra = "") const {
    return fmt::format(
        "IOTPort: {}\nSigfoxRoute: /sigfox\nSigfoxDataRoute: /sigfox/data\n"
        "CallbackCachePath: {}\nLookupMethod: algorithm\nOrvoURL: {}\nSigfoxURL: {}\n"
        "OrvoUsername: orvo\nOrvoPassword: orvo-secret\nSigfoxUsername: s\n"
        "SigfoxPassword: sigfox-secret\n{}",
        listenAddress, cacheDirectory.empty() ? cachePath() : cacheDirectory, platform.url(),
        sigfox.url(), extra);
  }

  std::unique_ptr<Process> startService(const std::string& extra = "",
                                        std::vector<std::pair<std::string, std::string>> env = {}) {
    auto service = start(
        {"-config", write("config.yaml", configText(extra)), "-level", "debug", "-format", "json"},
        std::move(env));
    port = listeningPort(*service);
    EXPECT_NE(port, 0) << "the service did not listen: " << service->err();
    return service;
  }

  http::Result call(const std::string& method, const std::string& path, const std::string& body,
                    http::Headers headers = {}) const {
    http::Request r;
    r.method = method;
    r.url = fmt::format("http://127.0.0.1:{}{}", port, path);
    r.body = body;
    r.headers = std::move(headers);
    return http::send(http::Client::PerRequest, r);
  }

  http::Result data(const std::string& body, http::Headers headers = {}) const {
    return call("POST", "/sigfox/data", body, std::move(headers));
  }

  // The files waiting in the cache directory, or in one of its folders; not the service's own
  // (".lock").
  std::set<std::string> cacheFiles(const std::string& folder = "") const {
    std::set<std::string> out;
    const fs::path path = fs::path(cachePath()) / folder;
    if (!fs::exists(path)) return out;
    for (const auto& e : fs::directory_iterator(path)) {
      const std::string name = e.path().filename();
      if (e.is_regular_file() && !name.starts_with(".")) out.insert(name);
    }
    return out;
  }

  std::string content(const std::string& name) const {
    std::ifstream in(fs::path(cachePath()) / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string listenAddress = "127.0.0.1:0";
  std::string cacheDirectory;  // empty: cachePath()
  std::uint16_t port = 0;      // where the last service started listens
  StandIn platform;
  StandIn sigfox;
};

}  // namespace orvo::e2e
