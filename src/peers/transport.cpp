/*
 * Sends a peer's requests through two layers. The outer one marks the calling loop as waiting,
 * passes the request inward, then records outcome and elapsed time and tells the observer; the
 * inner one makes sure the request carries limits.
 */
#include "peers/transport.h"

#include <chrono>

#include "core/heartbeat.h"
#include "core/metrics.h"

namespace orvo {

http::Result HttpTransport::send(const http::Request& request, std::string_view) {
  if (request.limits) return http::send(client_, request);
  http::Request limited = request;
  limited.limits = limits_;
  return http::send(client_, limited);
}

http::Result MeasuredTransport::send(const http::Request& request, std::string_view endpoint) {
  const auto started = std::chrono::steady_clock::now();
  // A placeholder declared outside the block, so that the result outlives the waiting mark.
  http::Result result = http::Result::failure("");
  {
    // The loop that asks waits on a peer, however slow, and is not stuck while the request is
    // inside its limits.
    const WaitingOnRequest waiting(request.limits ? request.limits->total : limits().total);
    result = inner_.send(request, endpoint);
  }
  metrics::requestDone(peer_, endpoint, result, std::chrono::steady_clock::now() - started);
  if (observer_) observer_(result);
  return result;
}

// Each measured transport keeps a reference to its client member, so a copied object would still
// send through the original's clients.
PeerTransports::PeerTransports(std::string peer, http::Limits limits,
                               MeasuredTransport::Observer observer)
    : sharedClient_(http::Client::Shared, limits),
      perRequestClient_(http::Client::PerRequest, limits),
      sharedMeasured_(peer, sharedClient_, observer),
      perRequestMeasured_(peer, perRequestClient_, observer) {}

}  // namespace orvo
