#include "peers/transport.h"

#include <chrono>

#include "core/metrics.h"

namespace orvo {

http::Result MeasuredTransport::send(const http::Request& request, std::string_view endpoint) {
  const auto started = std::chrono::steady_clock::now();
  http::Result result = inner_.send(request, endpoint);
  metrics::requestDone(peer_, endpoint, result, std::chrono::steady_clock::now() - started);
  if (observer_) observer_(result);
  return result;
}

PeerTransports::PeerTransports(std::string peer, MeasuredTransport::Observer observer)
    : sharedMeasured_(peer, sharedClient_, observer),
      perRequestMeasured_(peer, perRequestClient_, observer) {}

}  // namespace orvo
