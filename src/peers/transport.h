// How a peer client sends its requests: the HTTP client with the request limits it was given
// (the configuration's, for every request that sets none of its own), or a decorator around it
// that counts and times every request for /metrics, marks the asking loop as waiting on a peer,
// and tells an observer what came back.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/http.h"

namespace orvo {

// Where a peer that takes HTTP Basic authentication is, and the login it takes.
struct BasicLogin {
  std::string url;  // the base address, without a closing "/"
  std::string username;
  std::string password;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // `endpoint` is a short fixed name of the request ("device-lookup", "update") for the
  // metrics; the plain transport does not look at it.
  virtual http::Result send(const http::Request& request, std::string_view endpoint) = 0;
  // The limits a request that sets none of its own runs with.
  virtual http::Limits limits() const { return {}; }
};

// The HTTP client of one kind: the shared one (honouring -proxy) or one new per request, with
// `limits` on every request that sets none.
class HttpTransport final : public Transport {
 public:
  explicit HttpTransport(http::Client client, http::Limits limits = {})
      : client_(client), limits_(limits) {}
  http::Result send(const http::Request& request, std::string_view) override;
  http::Limits limits() const override { return limits_; }

 private:
  http::Client client_;
  http::Limits limits_;
};

// Counts each request by peer, endpoint and outcome and times it; then hands the result to the
// observer, if any (the service keeps the platform's health that way). While the request runs,
// the loop of the calling thread counts as waiting on it until its overall limit (heartbeat.h).
class MeasuredTransport final : public Transport {
 public:
  using Observer = std::function<void(const http::Result&)>;
  MeasuredTransport(std::string peer, Transport& inner, Observer observer = {})
      : peer_(std::move(peer)), inner_(inner), observer_(std::move(observer)) {}
  http::Result send(const http::Request& request, std::string_view endpoint) override;
  http::Limits limits() const override { return inner_.limits(); }

 private:
  std::string peer_;
  Transport& inner_;
  Observer observer_;
};

// A peer's two transports: the shared client for reads (and what -proxy covers) and a client
// new per request for the rest, each measured under the peer's name, each with `limits` on every
// request that sets none.
class PeerTransports {
 public:
  explicit PeerTransports(std::string peer, http::Limits limits = {},
                          MeasuredTransport::Observer observer = {});
  PeerTransports(const PeerTransports&) = delete;
  PeerTransports& operator=(const PeerTransports&) = delete;
  Transport& shared() { return sharedMeasured_; }
  Transport& perRequest() { return perRequestMeasured_; }

 private:
  HttpTransport sharedClient_;
  HttpTransport perRequestClient_;
  MeasuredTransport sharedMeasured_;
  MeasuredTransport perRequestMeasured_;
};

}  // namespace orvo
