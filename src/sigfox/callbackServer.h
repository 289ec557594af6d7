// The HTTP server the Sigfox network calls: the data route stores each callback in the cache
// directory, the event route disengages a device's sequence number, the ping route answers
// with the service's name and version.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "sigfox/callbackCache.h"
#include "support/httpServer.h"

namespace orvo {

struct CallbackServerSettings {
  std::string listenAddress;  // "host:port"; an empty host listens on every interface
  std::string eventRoute;     // its ping route is this path followed by "/ping"
  std::string dataRoute;
  std::string cacheDirectory;
  std::string token;  // when set, data and event callers must send it as a bearer token
  std::function<void(const std::string& deviceId)> disengage;
  // Owned by the callbacks role, which outlives the server: names the cache files, and wakes
  // the cache monitor after each stored callback.
  CacheFileCounter* counter = nullptr;
  WakeUpSignal* wakeUp = nullptr;
  std::size_t ioThreads = 2;
  std::size_t blockingThreads = 4;  // for the disengage requests, off the I/O threads
  std::size_t maxConnections = 0;   // open connections at the most; 0 for no cap
};

// What a request asks for, decided from its path and, for the data and event routes, its
// Authorization header; the method and the query play no part.
enum class CallbackRoute { Ping, Data, Event, NotFound, Unauthorized };
CallbackRoute routeCallback(const http::ServerRequest& request,
                            const CallbackServerSettings& settings);

// Binds and starts serving on background threads, or returns the reason it cannot.
Expected<std::unique_ptr<http::Server>> startCallbackServer(CallbackServerSettings settings);

// The largest request body a callback may carry.
inline constexpr std::size_t kMaxCallbackBody = 64 * 1024;

}  // namespace orvo
