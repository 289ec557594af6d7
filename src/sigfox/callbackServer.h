// The HTTP server the Sigfox network calls: the data route stores each callback in the cache
// directory, the event route disengages a device's sequence number, the ping route answers
// with the service's name and version. The route and the token are judged as soon as a
// request's header is in: a caller without the token never gets to send a body.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "cache/callbackCache.h"
#include "cache/fileSystem.h"
#include "sigfox/disengageQueue.h"
#include "support/httpServer.h"

namespace orvo {

class RetryWindow;
class StoreHealth;

struct CallbackServerSettings {
  std::string listenAddress;  // "host:port"; an empty host listens on every interface
  std::string eventRoute;     // its ping route is this path followed by "/ping"
  std::string dataRoute;
  std::string cacheDirectory;
  // Every change to the cache directory goes through it.
  FileSystem* fileSystem = &systemFileSystem();
  std::string token;  // when set, data and event callers must send it as a bearer token
  std::function<void(const std::string& deviceId)> disengage;
  // Owned by the callbacks role, which outlives the server: names the cache files.
  CacheFileCounter* counter = nullptr;
  // Hands each stored callback to the delivery road; false when the road is busy.
  std::function<bool(StoredCallback)> handOff;
  // When set (owned like the counter), a data callback stored within the window is answered
  // like the first and not stored again.
  RetryWindow* retryWindow = nullptr;
  // When set (owned like the counter), told what became of each store, for readiness.
  StoreHealth* storeHealth = nullptr;
  std::size_t ioThreads = 2;
  // The disengage requests run there, off the I/O threads.
  DisengageQueueSettings disengageQueue{};
  std::size_t maxConnections = 0;  // open connections at the most; 0 for no cap
  // Open connections of one source at the most; 0 for no share.
  std::size_t maxConnectionsPerSource = 0;
  // TLS with the newest pair at each handshake; null: plain HTTP.
  std::shared_ptr<tls::TlsCredentials> tls;
  // Who may call; refusals are counted on /metrics.
  SourcePolicy sources;
};

// What a request asks for, decided from its path and, for the data and event routes, its
// Authorization header; the method and the query play no part.
enum class CallbackRoute { Ping, Data, Event, NotFound, Unauthorized };
CallbackRoute routeCallback(const http::ServerRequest& request,
                            const CallbackServerSettings& settings);
// The route a request's path names, as /metrics labels its answers: "data", "event", "ping",
// or "other"; a refused caller is counted under the route it called.
const char* routeLabel(std::string_view path, const CallbackServerSettings& settings);

// Binds and starts serving on background threads, or returns the reason it cannot.
Expected<std::unique_ptr<http::Server>> startCallbackServer(CallbackServerSettings settings);

}  // namespace orvo
