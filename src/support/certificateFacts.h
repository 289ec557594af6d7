// What the records and /metrics say of a loaded TLS certificate.
#pragma once

#include <cstdint>
#include <string>

namespace orvo::tls {

struct CertificateFacts {
  std::string serial;         // hexadecimal, upper case, as openssl prints it
  std::string subject;        // one line
  std::int64_t notAfter = 0;  // unix seconds
  unsigned keyFileMode = 0;   // the permission bits of the key file it was read from
};

}  // namespace orvo::tls
