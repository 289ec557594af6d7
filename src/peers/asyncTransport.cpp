/*
 * Puts a timed callback around the caller's: the answer is counted first, then shown to the
 * observer if there is one, and moved to the caller last, since it is gone after that.
 */
#include "peers/asyncTransport.h"

#include <chrono>

#include "core/metrics.h"

namespace orvo {

void MeasuredAsyncTransport::send(http::Request request, std::string_view endpoint, Done done) {
  const auto started = std::chrono::steady_clock::now();
  inner_.send(std::move(request), endpoint,
              [this, endpoint, started, done = std::move(done)](http::Result result) {
                metrics::requestDone(peer_, endpoint, result,
                                     std::chrono::steady_clock::now() - started);
                if (observer_) observer_(result);
                done(std::move(result));
              });
}

}  // namespace orvo
