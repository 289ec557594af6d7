// The Comsol ThingPark APIs as a peer: the token service and the device API, the account, the
// bearer token it holds once fetched, and its transports.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "peers/transport.h"
#include "support/withhold.h"

namespace orvo {

struct ComsolLogin {
  std::string tokenUrl;   // ComsolTokenURL
  std::string deviceUrl;  // ComsolURL
  std::string profile;    // ComsolThingParkProfile
  std::string login;      // ComsolThingParkLogin
  std::string secret;     // ComsolThingParkSecret
};

class ComsolApi {
 public:
  // The token request goes through `shared`, the shared client; device creation through
  // `perRequest`, a client new per request.
  // `secrets` are withheld from Comsol's text where it is shown.
  ComsolApi(ComsolLogin login, Transport& shared, Transport& perRequest, SecretMask secrets = {})
      : login_(std::move(login)),
        shared_(shared),
        perRequest_(perRequest),
        secrets_(std::move(secrets)) {}

  const SecretMask& secrets() const { return secrets_; }

  // The client-credentials grant; the account values go in as configured, without
  // percent-encoding.
  http::Request tokenRequest() const;
  http::Result requestToken(const http::Request& request) { return shared_.send(request, "token"); }

  // The device API's address followed by path.
  std::string address(std::string_view path) const { return login_.deviceUrl + std::string(path); }
  // A JSON POST to that address with the bearer token held now (empty when none is).
  http::Request deviceRequest(std::string_view path, std::string body) const;
  http::Result send(const http::Request& request, std::string_view endpoint) {
    return perRequest_.send(request, endpoint);
  }

  // The bearer token: empty until a token answer carried one, then kept for the life of the
  // client.
  std::string token() const;
  void keepToken(std::string token);

 private:
  ComsolLogin login_;
  Transport& shared_;
  Transport& perRequest_;
  SecretMask secrets_;
  mutable std::mutex mutex_;
  std::string token_;
};

}  // namespace orvo
