// The inside of a loaded pair, for the TLS code and the HTTP server only: the Asio SSL context
// handshakes are made with, and what the records say of its certificate.
#pragma once

// Boost 1.74 Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio/ssl/context.hpp>

#include "support/certificateFacts.h"

namespace orvo::tls {

class TlsContext {
 public:
  TlsContext() : context(boost::asio::ssl::context::tls_server) {}
  boost::asio::ssl::context context;
  CertificateFacts facts;
};

}  // namespace orvo::tls
