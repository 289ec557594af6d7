// The Fastnet LoRa REST API as a peer: the application's address, its API key and a transport.
#pragma once

#include <string>
#include <string_view>

#include "peers/transport.h"
#include "support/withhold.h"

namespace orvo {

// The Fastnet LoRa REST API: scheme and host, no closing slash.
inline constexpr std::string_view kFastnetApiBase = "https://api.fastnet-lora.net";

struct FastnetLogin {
  std::string base{kFastnetApiBase};  // built in; tests point it at a stand-in
  std::string appEui;                 // FastnetAppEui
  std::string apiKey;                 // FastnetAPIKey
};

class FastnetApi {
 public:
  // `secrets` are withheld from Fastnet's text where it is shown.
  FastnetApi(FastnetLogin login, Transport& transport, SecretMask secrets = {})
      : login_(std::move(login)), transport_(transport), secrets_(std::move(secrets)) {}

  const SecretMask& secrets() const { return secrets_; }

  // The application's address followed by path: base + "/rest/2.0/apps/" + AppEui + path.
  std::string address(std::string_view path) const;
  // A request to that address with the API key and the JSON headers.
  http::Request request(std::string method, std::string_view path) const;
  http::Result send(const http::Request& request, std::string_view endpoint) {
    return transport_.send(request, endpoint);
  }

 private:
  FastnetLogin login_;
  Transport& transport_;
  SecretMask secrets_;
};

}  // namespace orvo
