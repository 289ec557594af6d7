#include "support/tls.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "support/tlsContext.h"

namespace orvo::tls {
namespace {

// TLS 1.2 with forward secrecy and an AEAD cipher only (no CBC, no RSA key exchange), in the
// order of preference; TLS 1.3's own suites are all AEAD and stay OpenSSL's.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The reasons OpenSSL queued, oldest first; the queue is emptied.
std::string opensslErrors() {
  std::string out;
  while (const unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out.empty() ? "unknown reason" : out;
}

// A file the service cannot read is named with the system's reason, clearer than OpenSSL's.
std::optional<std::string> unreadable(const std::string& what, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fmt::format("cannot read the {} [{}]: {}", what, path, std::strerror(errno));
  ::close(fd);
  return std::nullopt;
}

std::int64_t unixSeconds(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return 0;
  return static_cast<std::int64_t>(::timegm(&tm));
}

CertificateFacts factsOf(X509* certificate) {
  CertificateFacts facts;
  if (BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr)) {
    if (char* hex = BN_bn2hex(serial)) {
      facts.serial = hex;
      OPENSSL_free(hex);
    }
    BN_free(serial);
  }
  char subject[512] = {};
  X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
  facts.subject = subject;
  facts.notAfter = unixSeconds(X509_get0_notAfter(certificate));
  return facts;
}

// A key with a passphrase would make OpenSSL ask for it on the terminal: it is refused instead.
int noPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

Expected<std::shared_ptr<TlsContext>> loadTlsContext(const TlsFiles& files,
                                                     std::chrono::system_clock::time_point now) {
  if (files.certificateFile.empty() || files.keyFile.empty()) {
    return Unexpected("a certificate file and a key file are both needed");
  }
  for (const auto& [what, path] :
       {std::pair{"certificate file", &files.certificateFile},
        std::pair{"key file", &files.keyFile}, std::pair{"client CA file", &files.clientCaFile}}) {
    if (path->empty()) continue;
    if (auto reason = unreadable(what, *path)) return Unexpected(*reason);
  }
  auto out = std::make_shared<TlsContext>();
  SSL_CTX* ctx = out->context.native_handle();
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, 0);  // the newest OpenSSL knows: TLS 1.3
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
    return Unexpected("no TLS 1.2 cipher available: " + opensslErrors());
  }
  // Resumption: session identifiers from the server's cache, and tickets (OpenSSL's default).
  static constexpr unsigned char kSessionContext[] = "orvo-zade";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);

  if (SSL_CTX_use_certificate_chain_file(ctx, files.certificateFile.c_str()) != 1) {
    return Unexpected(fmt::format("the certificate file [{}] holds no PEM certificate: {}",
                                  files.certificateFile, opensslErrors()));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, files.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return Unexpected(fmt::format("the key [{}] is not the certificate's [{}]", files.keyFile,
                                    files.certificateFile));
    }
    return Unexpected(fmt::format("the key file [{}] holds no PEM key without a passphrase: {}",
                                  files.keyFile, opensslErrors()));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Unexpected(fmt::format("the key [{}] is not the certificate's [{}]", files.keyFile,
                                  files.certificateFile));
  }
  X509* certificate = SSL_CTX_get0_certificate(ctx);
  out->facts = factsOf(certificate);
  std::time_t at = std::chrono::system_clock::to_time_t(now);
  if (X509_cmp_time(X509_get0_notAfter(certificate), &at) <= 0) {
    return Unexpected(fmt::format("the certificate [{}] (serial {}) expired at unix time {}",
                                  files.certificateFile, out->facts.serial, out->facts.notAfter));
  }
  if (!files.clientCaFile.empty()) {
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.clientCaFile.c_str());
    if (names == nullptr ||
        SSL_CTX_load_verify_locations(ctx, files.clientCaFile.c_str(), nullptr) != 1) {
      if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
      return Unexpected(fmt::format("the client CA file [{}] holds no PEM certificate: {}",
                                    files.clientCaFile, opensslErrors()));
    }
    SSL_CTX_set_client_CA_list(ctx, names);  // takes ownership
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return out;
}

const CertificateFacts& factsOf(const TlsContext& context) { return context.facts; }

Expected<std::shared_ptr<TlsCredentials>> TlsCredentials::load(
    TlsFiles files, std::chrono::system_clock::time_point now) {
  std::shared_ptr<TlsCredentials> out(new TlsCredentials(std::move(files)));
  out->tried_ = stampsOf(out->files_);
  auto context = loadTlsContext(out->files_, now);
  if (!context) return Unexpected(context.error());
  out->current_ = std::move(*context);
  return out;
}

std::shared_ptr<TlsContext> TlsCredentials::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

CertificateFacts TlsCredentials::facts() const { return current()->facts; }

Expected<CertificateFacts> TlsCredentials::reload(std::chrono::system_clock::time_point now) {
  const Stamps stamps = stampsOf(files_);
  auto context = loadTlsContext(files_, now);
  std::lock_guard lock(mutex_);
  tried_ = stamps;
  if (!context) return Unexpected(context.error());
  current_ = std::move(*context);
  return current_->facts;
}

bool TlsCredentials::filesChanged() const {
  const Stamps now = stampsOf(files_);
  std::lock_guard lock(mutex_);
  return !(now == tried_);
}

TlsCredentials::Stamps TlsCredentials::stampsOf(const TlsFiles& files) {
  auto stampOf = [](const std::string& path) {
    Stamp s;
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return s;
    s.modified =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    s.size = static_cast<std::int64_t>(info.st_size);
    s.inode = static_cast<std::uint64_t>(info.st_ino);
    return s;
  };
  return {stampOf(files.certificateFile), stampOf(files.keyFile), stampOf(files.clientCaFile)};
}

}  // namespace orvo::tls
