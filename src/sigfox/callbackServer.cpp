#include "sigfox/callbackServer.h"

// Boost 1.74 Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "cache/cacheWriter.h"
#include "cache/callbackCache.h"
#include "cache/retryWindow.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "core/version.h"
#include "support/json.h"
#include "support/text.h"
#include "support/withhold.h"

namespace orvo {
namespace {

const Log sigfoxLog("sigfox");

http::ServerResponse callbackAnswer(int status, std::string_view message, std::string_view code) {
  return {status, "application/json",
          fmt::format(R"({{"message":"{}","code":"{}"}})", message, code)};
}

std::string dumpRequest(const http::ServerRequest& request) {
  std::string out = fmt::format("{} {} HTTP/{}.{}", request.method, request.target,
                                request.version / 10, request.version % 10);
  for (const auto& header : request.headers) {
    out += fmt::format(" {}: {}", header.name,
                       isCredentialHeader(header.name) ? std::string_view(kWithheld)
                                                       : std::string_view(header.value));
  }
  return out;
}

void logRequest(std::string_view title, const http::ServerRequest& request) {
  if (!debugEnabled()) return;
  sigfoxLog.debug("{}", title);
  sigfoxLog.debug("Request: [{}]", dumpRequest(request));
  sigfoxLog.debug("Body: [{{ContentLength: {}}}]", request.body.size());
}

class Routes {
 public:
  explicit Routes(CallbackServerSettings settings)
      : settings_(std::move(settings)),
        writer_(settings_.cacheDirectory, *settings_.fileSystem, settings_.retryWindow,
                settings_.storeHealth),
        disengages_(settings_.disengageQueue, settings_.disengage) {}

  // Before the body is read: a wrong path or a missing token is answered at once, so a caller
  // that may not post holds no connection while it sends (or withholds) a body.
  std::optional<http::ServerResponse> checkHeader(const http::ServerRequest& head) {
    const CallbackRoute route = routeCallback(head, settings_);
    if (route != CallbackRoute::NotFound && route != CallbackRoute::Unauthorized) {
      return std::nullopt;
    }
    http::ServerResponse answer = refusal(route);
    metrics::callbackAnswered(routeLabel(head.path(), settings_), answer.status);
    return answer;
  }

  void handle(http::ServerRequest request, http::Respond answer) {
    const CallbackRoute route = routeCallback(request, settings_);
    http::Respond respond =
        [answer = std::move(answer),
         label = routeLabel(request.path(), settings_)](http::ServerResponse response) {
          metrics::callbackAnswered(label, response.status);
          answer(std::move(response));
        };
    switch (route) {
      case CallbackRoute::Ping:
        return respond({201, "application/json",
                        fmt::format(R"({{"name":"{}","version":"{}"}})", kServiceName, kVersion)});
      case CallbackRoute::NotFound:
      case CallbackRoute::Unauthorized:
        return respond(refusal(route));
      case CallbackRoute::Data:
        return handleData(request, std::move(respond));
      case CallbackRoute::Event:
        return handleEvent(request, std::move(respond));
    }
  }

  // The service is stopping: every event callback still waiting for its disengage is answered.
  void answerWaitingEvents() { disengages_.answerAll(); }

 private:
  static http::ServerResponse refusal(CallbackRoute route) {
    if (route == CallbackRoute::Unauthorized) {
      return callbackAnswer(401, "missing or wrong callback token", "ERR_UNAUTHORIZED");
    }
    return {404, "text/plain; charset=utf-8", "404 page not found\n"};
  }

  void handleData(const http::ServerRequest& request, http::Respond respond) {
    logRequest("Handle Sigfox Data Message", request);
    CallbackBody body = readCallbackBody(request.body);
    if (!body.error.empty()) {
      sigfoxLog.error("Data Callback - Error with JSON conversion: [{}]", body.error);
    } else if (debugEnabled()) {
      sigfoxLog.debug("Sigfox device message: [{}]", formatCachedMessage(*body.message));
    }
    // Only a reading told apart by its device, data and time can be a retry of another: one whose
    // time did not read (a string, a fraction, none) would pass for every other reading of its
    // device, and is stored every time.
    std::optional<std::uint64_t> fingerprint;
    if (body.exact && settings_.retryWindow != nullptr) {
      fingerprint = settings_.retryWindow->fingerprint(
          body.message->Device.ID, epochMilliseconds(body.message->Time), body.message->Data);
    }
    // A body that holds no record is kept as it came, for an operator to read: the replay sets it
    // aside into rejected/ with the reason, at its next read of the directory.
    const bool record = body.message.has_value();
    std::string content = record ? writeCacheFile(*body.message) : request.body;
    const std::string device =
        record && !body.message->Data.empty() ? body.message->Device.ID : std::string();
    const std::string described =
        record && debugEnabled() ? formatCachedMessage(*body.message) : std::string();
    const std::int64_t number = settings_.counter->next();
    // What the file holds is handed to the road once it is durable: it need not read it back.
    std::optional<SigfoxMessage> message = std::move(body.message);
    writer_.submit({number, std::move(content), fingerprint}, [this, respond = std::move(respond),
                                                               number, record, device, described,
                                                               message = std::move(message)](
                                                                  StoreResult result) mutable {
      switch (result) {
        case StoreResult::Failed:
          return respond(
              callbackAnswer(500, "could not save callback data", "ERR_SAVE_CALLBACK_DATA"));
        case StoreResult::AlreadyStored:
          metrics::callbackDuplicate();
          sigfoxLog.debug(
              "Sigfox device message [{}] is a retry of one stored within the retry window: "
              "not stored again",
              described);
          return respond(callbackAnswer(201, "callback handled successfully", "SUCCESS"));
        case StoreResult::Stored:
          respond(callbackAnswer(201, "callback handled successfully", "SUCCESS"));
          if (record && settings_.handOff &&
              !settings_.handOff({cacheFileName(number), std::move(device), std::move(message)})) {
            noteHandlerBusy();
          }
          return;
      }
    });
  }

  void handleEvent(const http::ServerRequest& request, http::Respond respond) {
    logRequest("Handle Sigfox Message", request);
    std::string sourceId;
    // Written by the same network as the data callbacks, so read as leniently.
    const JsonParse parsed = parseFirstJsonLeniently(request.body);
    if (!parsed.value) {
      sigfoxLog.error("Event Callback - Error with JSON conversion: [{}]", parsed.error);
    } else {
      JsonReader r(*parsed.value, "SigfoxSourceIDStruct");
      r.text("sourceId", sourceId);
      if (!r.ok()) {
        sigfoxLog.error("Event Callback - Error with JSON conversion: [{}]", r.error());
      } else if (debugEnabled()) {
        sigfoxLog.debug("Sigfox device error message: [{{{}}}]", sourceId);
      }
    }
    auto answer = [respond] {
      respond(callbackAnswer(201, "disengage handled successfully", "SUCCESS"));
    };
    if (sourceId.empty()) return answer();
    sigfoxLog.info("Received message from Sigfox. SourceId: [{}]", sourceId);
    if (!settings_.disengage) return answer();
    // The disengage request blocks; it runs on the queue's workers, never on an I/O thread, and
    // the answer waits for it only so long.
    if (!disengages_.submit(sourceId, answer)) {
      sigfoxLog.warn("Too many disengages waiting: event callback for Sigfox device [{}] refused",
                     sourceId);
      respond(callbackAnswer(503, "too many disengages waiting", "ERR_BUSY"));
    }
  }

  // Under load nearly every callback finds the road busy: the warning is written at most once a
  // second, and the metric counts them all.
  void noteHandlerBusy() {
    metrics::callbackHandedWhileBusy();
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto last = lastBusyWarning_.load(std::memory_order_relaxed);
    if (now - last < std::chrono::steady_clock::duration(std::chrono::seconds(1)).count()) return;
    if (lastBusyWarning_.compare_exchange_strong(last, now)) {
      sigfoxLog.warn("Callback handler already busy.");
    }
  }

  CallbackServerSettings settings_;
  std::atomic<std::chrono::steady_clock::rep> lastBusyWarning_{
      std::chrono::steady_clock::duration::min().count() / 2};
  CacheWriter writer_;
  DisengageQueue disengages_;
};

// The HTTP server with the routes its handlers use.
class Server final : public http::Server {
 public:
  Server(std::unique_ptr<Routes> routes, std::unique_ptr<http::Server> server)
      : routes_(std::move(routes)), server_(std::move(server)) {}
  ~Server() override {
    stop();
    // The writer's last answers go to the stopped server, which must still exist.
    routes_.reset();
  }

  std::string address() const override { return server_->address(); }
  unsigned short port() const override { return server_->port(); }
  // The server answers what it has received, the cache writer's last batch included, before
  // its I/O stops; the writer stops before the server goes.
  void stop() override {
    routes_->answerWaitingEvents();
    server_->stop();
  }
  std::size_t openConnections() const override { return server_->openConnections(); }
  std::size_t evictedConnections() const override { return server_->evictedConnections(); }

 private:
  std::unique_ptr<Routes> routes_;  // used by the server's handlers
  std::unique_ptr<http::Server> server_;
};

}  // namespace

CallbackRoute routeCallback(const http::ServerRequest& request,
                            const CallbackServerSettings& settings) {
  const std::string_view path = request.path();
  if (path.size() == settings.eventRoute.size() + 5 && path.starts_with(settings.eventRoute) &&
      path.ends_with("/ping")) {
    return CallbackRoute::Ping;
  }
  const bool data = path == settings.dataRoute;
  if (!data && path != settings.eventRoute) return CallbackRoute::NotFound;
  if (!http::bearerTokenMatches(request.headers, settings.token)) {
    return CallbackRoute::Unauthorized;
  }
  return data ? CallbackRoute::Data : CallbackRoute::Event;
}

const char* routeLabel(std::string_view path, const CallbackServerSettings& settings) {
  if (path == settings.dataRoute) return "data";
  if (path == settings.eventRoute) return "event";
  if (path.size() == settings.eventRoute.size() + 5 && path.starts_with(settings.eventRoute) &&
      path.ends_with("/ping")) {
    return "ping";
  }
  return "other";
}

Expected<std::unique_ptr<http::Server>> startCallbackServer(CallbackServerSettings settings) {
  if (settings.eventRoute.empty()) return Unexpected("the Sigfox route is empty");
  if (settings.counter == nullptr) return Unexpected("the callback server needs a file counter");
  if (settings.eventRoute == settings.dataRoute ||
      settings.eventRoute + "/ping" == settings.dataRoute) {
    return Unexpected(fmt::format("the Sigfox routes coincide: [{}] and [{}]", settings.eventRoute,
                                  settings.dataRoute));
  }
  http::ServerSettings serverSettings;
  serverSettings.listenAddress = settings.listenAddress;
  serverSettings.ioThreads = settings.ioThreads;
  serverSettings.maxBody = kMaxCallbackBody;
  serverSettings.maxConnections = settings.maxConnections;
  serverSettings.maxConnectionsPerSource = settings.maxConnectionsPerSource;
  // An event callback waiting on its disengage holds nothing the caller needs now: it gives way
  // at the cap like an idle connection rather than keep data callbacks out.
  serverSettings.answerYields = [eventRoute = settings.eventRoute](const http::ServerRequest& r) {
    return r.path() == eventRoute;
  };
  serverSettings.tooLarge = callbackAnswer(413, "callback body too large", "ERR_BODY_TOO_LARGE");
  serverSettings.tls = settings.tls;
  serverSettings.sources = settings.sources;
  serverSettings.refused = [](std::string_view reason) {
    metrics::callbackConnectionRefused(reason);
  };
  serverSettings.evicted = [](std::string_view reason) {
    metrics::callbackConnectionEvicted(reason);
  };
  auto routes = std::make_unique<Routes>(std::move(settings));
  serverSettings.checkHeader = [routes = routes.get()](const http::ServerRequest& head) {
    return routes->checkHeader(head);
  };
  auto started = http::startServer(
      serverSettings, [routes = routes.get()](http::ServerRequest request, http::Respond respond) {
        routes->handle(std::move(request), std::move(respond));
      });
  if (!started) return Unexpected(started.error());
  return std::unique_ptr<http::Server>(
      std::make_unique<Server>(std::move(routes), std::move(*started)));
}

}  // namespace orvo
