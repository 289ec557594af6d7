// The HTTP server the Sigfox network calls: the data route stores each callback in the cache
// directory, the event route disengages a device's sequence number, the ping route answers
// with the service's name and version.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace orvo {

struct CallbackServerSettings {
  std::string listenAddress;  // "host:port"; an empty host listens on every interface
  std::string eventRoute;     // its ping route is this path followed by "/ping"
  std::string dataRoute;
  std::string cacheDirectory;
  std::string token;  // when set, data and event callers must send it as a bearer token
  std::function<void(const std::string& deviceId)> disengage;
  std::size_t ioThreads = 2;
  std::size_t blockingThreads = 4;  // for the disengage requests, off the I/O threads
};

class CallbackServer {
 public:
  virtual ~CallbackServer() = default;
  // The port actually bound (useful when the address asked for port 0).
  virtual unsigned short port() const = 0;
  // Stops accepting, finishes nothing further, joins the threads.
  virtual void stop() = 0;
};

// Binds and starts serving on background threads, or returns the reason it cannot.
std::variant<std::unique_ptr<CallbackServer>, std::string> startCallbackServer(
    CallbackServerSettings settings);

// The largest request body a callback may carry.
inline constexpr std::size_t kMaxCallbackBody = 64 * 1024;

}  // namespace orvo
