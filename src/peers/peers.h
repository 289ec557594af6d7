// Every peer client, built once from the configuration: the Orvo platform, the Sigfox API,
// Fastnet and Comsol, each with its own measured transports and the configuration's secrets to
// withhold from what it shows of the peer's text.
#pragma once

#include <string>

#include "core/configuration.h"
#include "peers/asyncTransport.h"
#include "peers/comsolApi.h"
#include "peers/concurrencyLimit.h"
#include "peers/fastnetApi.h"
#include "peers/orvoPlatform.h"
#include "peers/sigfoxApi.h"
#include "peers/transport.h"
#include "support/withhold.h"

namespace orvo {

// The values of the configuration's secret keys (passwords, tokens, secrets, keys: the key table
// marks them), to withhold from what peers send back.
SecretMask configurationSecrets(const Configuration& c);

// The most delivery requests to the platform in flight at once (ReplayConcurrency); the engine
// keeps as many idle connections for them.
std::size_t deliveryCeiling(const Configuration& c);

// The request limits of the configuration (RequestConnectSeconds, RequestStallSeconds,
// RequestLimitSeconds), which every peer's transports put on each request that sets none.
http::Limits requestLimits(const Configuration& c);

class Peers {
 public:
  // `platformObserver` is told of every platform request's result (the service keeps the
  // platform's health with it). `fastnetBase` replaces the built-in Fastnet address (tests).
  // The platform's uploads and the delivery road's lookups run on the engine, through the
  // adaptive limit of requests in flight (ReplayConcurrency its ceiling), timed by `clock`,
  // which the platform client reads Retry-After dates on too. Every request that sets no limits
  // of its own runs with the configuration's (requestLimits).
  Peers(const Configuration& c, Clock& clock, MeasuredTransport::Observer platformObserver = {},
        std::string fastnetBase = std::string(kFastnetApiBase));
  ~Peers() { engine.stop(); }
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

 private:
  const http::Limits limits_;
  // Before the clients, which hold references to them.
  PeerTransports orvoTransports_;
  PeerTransports sigfoxTransports_{"sigfox", limits_};
  PeerTransports fastnetTransports_{"fastnet", limits_};
  PeerTransports comsolTransports_{"comsol", limits_};

 public:
  // Stopped first of all (see ~Peers): its last answers still reach what is declared after it.
  http::Engine engine;
  ConcurrencyLimit platformLimit;

  // From any thread, at a stop: every delivery request waiting for a slot, or for the end of a
  // pause of the whole delivery, is told it was interrupted, and so is every later one; those in
  // flight end at the service's grace.
  void interruptDelivery() {
    engine.post([this] { platformLimit.stop(); });
  }

 private:
  EngineTransport engineReads_{engine, http::Client::Shared, limits_};
  EngineTransport engineWrites_{engine, http::Client::PerRequest, limits_};
  MeasuredAsyncTransport measuredReads_;
  MeasuredAsyncTransport measuredWrites_;

 public:
  OrvoPlatform platform;
  SigfoxApi sigfox;
  FastnetApi fastnet;
  ComsolApi comsol;
};

}  // namespace orvo
