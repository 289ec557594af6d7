// The server side of TLS: a certificate and key pair loaded into a context that handshakes use
// (TLS 1.2 and 1.3 only, forward-secret AEAD ciphers, session resumption, optionally a client
// certificate that must chain to a given CA), and the credentials a listener holds, which a
// reload replaces for new handshakes while the connections already open keep theirs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/certificateFacts.h"
#include "support/expected.h"

namespace orvo::tls {

struct TlsFiles {
  std::string certificateFile;  // PEM; the server's certificate first, then its chain
  std::string keyFile;          // PEM
  std::string clientCaFile;     // PEM; empty: no client certificate asked for
};

// One loaded pair, as the handshakes of the connections that took it use it. Opaque outside
// the server: it holds an OpenSSL context.
class TlsContext;

// Loads and checks a pair: both files readable, the key the certificate's, the certificate not
// expired at `now`; the client CA file loads when named.
Expected<std::shared_ptr<TlsContext>> loadTlsContext(const TlsFiles& files,
                                                     std::chrono::system_clock::time_point now);
const CertificateFacts& factsOf(const TlsContext& context);

// The newest pair of one listener. Thread-safe.
class TlsCredentials {
 public:
  // Loads the first pair, or says why it cannot.
  static Expected<std::shared_ptr<TlsCredentials>> load(TlsFiles files,
                                                        std::chrono::system_clock::time_point now);

  // The pair new handshakes take.
  std::shared_ptr<TlsContext> current() const;
  CertificateFacts facts() const;
  // Loads the files again: the new pair for new handshakes, or the old one kept and the reason.
  Expected<CertificateFacts> reload(std::chrono::system_clock::time_point now);
  // Whether a file was replaced or changed since the last load tried (a changed modification
  // time, size or inode: a Kubernetes Secret swaps a symbolic link), so that a broken pair is
  // tried once per change, not at every look.
  bool filesChanged() const;
  const TlsFiles& files() const { return files_; }

 private:
  struct Stamp {
    std::int64_t modified = -1;  // nanoseconds
    std::int64_t size = -1;
    std::uint64_t inode = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Stamps {
    Stamp certificate, key, clientCa;
    bool operator==(const Stamps&) const = default;
  };
  static Stamps stampsOf(const TlsFiles& files);

  explicit TlsCredentials(TlsFiles files) : files_(std::move(files)) {}

  TlsFiles files_;
  mutable std::mutex mutex_;
  std::shared_ptr<TlsContext> current_;
  Stamps tried_;
};

}  // namespace orvo::tls
