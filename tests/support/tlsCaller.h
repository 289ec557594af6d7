// A TLS client for the tests: one connection from a chosen loopback address, with a chosen
// protocol range and an optional client certificate, that sends requests one after another on
// it and tells which certificate the server showed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvo {

struct TlsCallerOptions {
  std::string caFile;           // the server's certificate must chain to it; empty: not checked
  std::string certificateFile;  // the client's own pair, when set
  std::string keyFile;
  int minVersion = 0;  // OpenSSL's TLS1_x_VERSION; 0 for the library's choice
  int maxVersion = 0;
  std::string sourceAddress = "127.0.0.1";
  std::chrono::milliseconds limit{5000};  // for each step
};

struct TlsAnswer {
  int status = 0;  // 0: no answer came
  std::string body;
};

class TlsCaller {
 public:
  TlsCaller(std::uint16_t port, TlsCallerOptions options);
  ~TlsCaller();
  TlsCaller(const TlsCaller&) = delete;
  TlsCaller& operator=(const TlsCaller&) = delete;

  // Whether the handshake succeeded, and why not.
  bool handshaken() const;
  const std::string& error() const;
  // The server certificate's serial (hexadecimal, upper case) and the protocol ("TLSv1.3").
  std::string peerSerial() const;
  std::string protocol() const;
  // Sends a request on this connection and reads its answer.
  TlsAnswer request(const std::string& method, const std::string& target,
                    const std::string& body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvo
