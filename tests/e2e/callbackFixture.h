// What the end-to-end tests of the callback road share: the service between a stand-in
// platform and a stand-in Sigfox API, with its callback routes at hand.
#pragma once

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A caller on 127.0.0.1 that writes raw bytes: requests no HTTP client would send, or a request
// held back halfway.
class RawCaller {
 public:
  explicit RawCaller(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 &&
                 ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawCaller() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawCaller(const RawCaller&) = delete;
  RawCaller& operator=(const RawCaller&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) const {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
  }
  // What the service sends until it closes the connection (closed() tells), or until `limit`.
  std::string receive(std::chrono::milliseconds limit) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        return out;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  bool closed() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

// The status codes of the answers in these bytes, in order.
inline std::vector<int> answerCodes(const std::string& bytes) {
  std::vector<int> out;
  for (std::size_t at = bytes.find("HTTP/1."); at != std::string::npos;
       at = bytes.find("HTTP/1.", at + 1)) {
    if (at + 12 <= bytes.size()) out.push_back(std::atoi(bytes.substr(at + 9, 3).c_str()));
  }
  return out;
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

  // The devices of every frame the platform was sent.
  std::set<std::string> uploadedDevices() const {
    std::set<std::string> out;
    for (const RecordedRequest& r : platform.requestsTo(kUpdatePath)) {
      out.insert((*parseJson(r.body).value)["meta_info"]["serial"].get<std::string>());
    }
    return out;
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
    const fs::path path = fs::path(cacheDirectory.empty() ? cachePath() : cacheDirectory) / folder;
    if (!fs::exists(path)) return out;
    for (const auto& e : fs::directory_iterator(path)) {
      const std::string name = e.path().filename();
      if (e.is_regular_file() && !name.starts_with(".")) out.insert(name);
    }
    return out;
  }

  std::string content(const std::string& name) const {
    std::ifstream in(fs::path(cacheDirectory.empty() ? cachePath() : cacheDirectory) / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string listenAddress = "127.0.0.1:0";
  std::string cacheDirectory;  // empty: cachePath()
  std::uint16_t port = 0;      // where the last service started listens
  StandIn platform;
  StandIn sigfox;
};

}  // namespace orvo::e2e
