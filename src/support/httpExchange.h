// One outgoing exchange set up and finished apart from running it, so that the blocking client
// (http.h) and the event-driven engine (httpEngine.h) share its every rule: limits, redirects,
// headers, proxy and the reading of the answer. Only those two use it.
#pragma once

#include <memory>

#include <string>

#include "support/expected.h"

namespace orvo::http {
// From http.h, which includes nothing of this.
enum class Client;
struct Request;
class Result;
}  // namespace orvo::http

namespace orvo::http::detail {

struct Exchange;
struct ExchangeDeleter {
  void operator()(Exchange* exchange) const;
};
using ExchangePtr = std::unique_ptr<Exchange, ExchangeDeleter>;

// curl_global_init, once, before the first handle of any kind exists.
bool initialiseLibrary();

// The exchange ready to run on its libcurl easy handle, or the failure text of a request that
// cannot be built. Its CURLOPT_PRIVATE is the exchange itself.
Expected<ExchangePtr> prepareExchange(Client client, Request request);
// Its CURL*.
void* exchangeHandle(Exchange& exchange);
// The result once libcurl finished it with this CURLcode; the handle goes back to its pool.
Result finishExchange(Exchange& exchange, int curlCode);

}  // namespace orvo::http::detail
