/*
 * Turns a method and a path into a request for one Fastnet application, with the body left to the
 * caller.
 */
#include "peers/fastnetApi.h"

namespace orvo {

std::string FastnetApi::address(std::string_view path) const {
  // Nothing is escaped or inserted here, so a path brings its own leading slash.
  return login_.base + "/rest/2.0/apps/" + login_.appEui + std::string(path);
}

http::Request FastnetApi::request(std::string method, std::string_view path) const {
  http::Request request;
  request.method = std::move(method);
  request.url = address(path);
  request.headers = {{"Authorization", "APIKEY " + login_.apiKey},
                     {"Accept", "application/json"},
                     {"Content-Type", "application/json"},
                     {"Cache-Control", "no-cache"}};
  return request;
}

}  // namespace orvo
