// How the platform's delivery requests are sent: handed to the event-driven engine and answered
// later on its thread, counted and timed for /metrics as the blocking transports are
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

}  // namespace orvo
