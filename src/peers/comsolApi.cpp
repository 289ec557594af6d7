/*
 * Builds the token and device requests without sending them, and keeps the bearer token. The token
 * is the one member changed here, and mutex_ guards it.
 */
#include "peers/comsolApi.h"

namespace orvo {

http::Request ComsolApi::tokenRequest() const {
  http::Request request;
  request.method = "POST";
  request.url = login_.tokenUrl;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"},
                     {"Cache-Control", "no-cache"}};
  // The profile and login are joined by a slash: "p" and "u" give client_id=p/u.
  request.body = "grant_type=client_credentials&client_id=" + login_.profile + "/" + login_.login +
                 "&client_secret=" + login_.secret;
  return request;
}

http::Request ComsolApi::deviceRequest(std::string_view path, std::string body) const {
  http::Request request;
  request.method = "POST";
  request.url = address(path);
  // The token is read once, here: a request built before keepToken still carries the old one.
  request.headers = {{"Accept", "application/json"},
                     {"Content-Type", "application/json"},
                     {"Authorization", "Bearer " + token()},
                     {"Cache-Control", "no-cache"}};
  request.body = std::move(body);
  return request;
}

// Returns a copy made under the lock, so a later keepToken cannot change it.
std::string ComsolApi::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

void ComsolApi::keepToken(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

}  // namespace orvo
