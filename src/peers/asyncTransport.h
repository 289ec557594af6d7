// How the platform's delivery requests are sent: handed to the event-driven engine and answered
// later on its thread. The same decorators as the blocking transports (transport.h): counting and
// timing for /metrics with an observer, and the adaptive limit of requests in flight.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "peers/concurrencyLimit.h"
#include "peers/transport.h"
#include "support/httpEngine.h"

namespace orvo {

class AsyncTransport {
 public:
  using Done = std::function<void(http::Result)>;
  virtual ~AsyncTransport() = default;
  // On the engine's thread; `done` runs there later, never within send. `endpoint` is a fixed
  // name (a literal) for the metrics.
  virtual void send(http::Request request, std::string_view endpoint, Done done) = 0;
};

// The engine with the settings of one client kind (http.h: the shared one honours -proxy).
class EngineTransport final : public AsyncTransport {
 public:
  EngineTransport(http::Engine& engine, http::Client client) : engine_(engine), client_(client) {}
  void send(http::Request request, std::string_view, Done done) override {
    engine_.start(client_, std::move(request), std::move(done));
  }

 private:
  http::Engine& engine_;
  http::Client client_;
};

// Counts and times each request as MeasuredTransport does, then tells the observer.
class MeasuredAsyncTransport final : public AsyncTransport {
 public:
  MeasuredAsyncTransport(std::string peer, AsyncTransport& inner,
                         MeasuredTransport::Observer observer = {})
      : peer_(std::move(peer)), inner_(inner), observer_(std::move(observer)) {}
  void send(http::Request request, std::string_view endpoint, Done done) override;

 private:
  std::string peer_;
  AsyncTransport& inner_;
  MeasuredTransport::Observer observer_;
};

// Every request passes the limit first: it waits while as many are in flight as the limit
// allows, or while the platform asked to be left alone.
class LimitedTransport final : public AsyncTransport {
 public:
  LimitedTransport(AsyncTransport& inner, ConcurrencyLimit& limit, Clock& clock)
      : inner_(inner), limit_(limit), clock_(clock) {}
  void send(http::Request request, std::string_view endpoint, Done done) override;

 private:
  AsyncTransport& inner_;
  ConcurrencyLimit& limit_;
  Clock& clock_;
};

// A blocking transport over an asynchronous one, for the threads that wait on their requests
// (the poll's uploads): the request goes through the engine and its limit like the replay's.
// Never on the engine's thread.
class BlockingTransport final : public Transport {
 public:
  BlockingTransport(http::Engine& engine, AsyncTransport& inner) : engine_(engine), inner_(inner) {}
  http::Result send(const http::Request& request, std::string_view endpoint) override;

 private:
  http::Engine& engine_;
  AsyncTransport& inner_;
};

}  // namespace orvo
