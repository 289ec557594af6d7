#include "peers/asyncTransport.h"

#include <chrono>
#include <future>

#include "core/heartbeat.h"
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

void LimitedTransport::send(http::Request request, std::string_view endpoint, Done done) {
  limit_.enter([this, request = std::move(request), endpoint, done = std::move(done)]() mutable {
    const Clock::Steady startedAt = clock_.steady();
    const std::size_t before = limit_.inFlight() - 1;  // this one already counts
    inner_.send(std::move(request), endpoint,
                [this, startedAt, before, done = std::move(done)](http::Result result) {
                  limit_.leave(result, startedAt, before);
                  done(std::move(result));
                });
  });
}

http::Result BlockingTransport::send(const http::Request& request, std::string_view endpoint) {
  // The wait may include the queue of the limit and a wait the platform asked for.
  const auto limit = request.limits ? request.limits->total : http::limits().total;
  const WaitingOnRequest waiting(limit + std::chrono::minutes(5));
  std::promise<http::Result> answered;
  std::future<http::Result> result = answered.get_future();
  engine_.post([this, &request, endpoint, &answered] {
    inner_.send(request, endpoint,
                [&answered](http::Result r) { answered.set_value(std::move(r)); });
  });
  return result.get();
}

}  // namespace orvo
