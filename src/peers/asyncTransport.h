// How the platform's delivery requests are sent: handed to the event-driven engine and answered
// later on its thread, with the request limits it was given (the configuration's) on every
// request that sets none, counted and timed for /metrics as the blocking transports are
// (transport.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>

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
  // The limits a request that sets none of its own runs with.
  virtual http::Limits limits() const { return {}; }
};

// The engine with the settings of one client kind (http.h: the shared one honours -proxy), and
// `limits` on every request that sets none.
class EngineTransport final : public AsyncTransport {
 public:
  EngineTransport(http::Engine& engine, http::Client client, http::Limits limits = {})
      : engine_(engine), client_(client), limits_(limits) {}
  void send(http::Request request, std::string_view, Done done) override {
    if (!request.limits) request.limits = limits_;
    engine_.start(client_, std::move(request), std::move(done));
  }
  http::Limits limits() const override { return limits_; }

 private:
  http::Engine& engine_;
  http::Client client_;
  http::Limits limits_;
};

// Counts and times each request as MeasuredTransport does, then tells the observer.
class MeasuredAsyncTransport final : public AsyncTransport {
 public:
  MeasuredAsyncTransport(std::string peer, AsyncTransport& inner,
                         MeasuredTransport::Observer observer = {})
      : peer_(std::move(peer)), inner_(inner), observer_(std::move(observer)) {}
  void send(http::Request request, std::string_view endpoint, Done done) override;
  http::Limits limits() const override { return inner_.limits(); }

 private:
  std::string peer_;
  AsyncTransport& inner_;
  MeasuredTransport::Observer observer_;
};

}  // namespace orvo
