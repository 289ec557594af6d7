#include "support/tls.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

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

// The largest PEM file of a pair read: a long chain or many client CAs, far from a megabyte.
constexpr off_t kMaxPemFile = 1024 * 1024;

std::string kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "no regular file";
}

struct PemFile {
  std::string text;
  unsigned mode = 0;  // permission bits
};

// A PEM file of a pair, read without waiting on what is no regular file: a FIFO or device
// planted at the path is refused, never opened to wait for a writer. Links in the path are
// resolved first (a Kubernetes Secret's files are links into its current folder); the file they
// lead to is then opened without following a link, so a link swapped in meanwhile is refused.
Expected<PemFile> readPemFile(const std::string& what, const std::string& path) {
  auto failed = [&](const std::string& reason) {
    return Unexpected(fmt::format("cannot read the {} [{}]: {}", what, path, reason));
  };
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return failed(std::strerror(errno));
  const std::string target = resolved;
  std::free(resolved);
  const int fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failed(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return failed("it is " + kindOf(info.st_mode) + ", no file");
  if (info.st_size > kMaxPemFile) {
    return failed(fmt::format("it is {} bytes, more than a PEM file of a pair", info.st_size));
  }
  PemFile out;
  out.mode = static_cast<unsigned>(info.st_mode & 07777);
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(std::strerror(errno));
    if (n == 0) break;
    out.text.append(buffer, static_cast<std::size_t>(n));
    if (out.text.size() > static_cast<std::size_t>(kMaxPemFile)) {
      return failed("it grew past the size of a PEM file of a pair");
    }
  }
  return out;
}

// OpenSSL's reader of text in memory.
struct Bio {
  explicit Bio(const std::string& text)
      : bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))) {}
  ~Bio() { BIO_free(bio); }
  Bio(const Bio&) = delete;
  Bio& operator=(const Bio&) = delete;
  BIO* bio;
};

// Whether the last error says the PEM text simply has no more entries.
bool endOfPem() {
  const unsigned long last = ERR_peek_last_error();
  return ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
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

// The server's certificate, then its chain, from PEM text.
bool useCertificateChain(SSL_CTX* ctx, const std::string& pem) {
  Bio in(pem);
  X509* certificate = PEM_read_bio_X509_AUX(in.bio, nullptr, noPassphrase, nullptr);
  if (certificate == nullptr) return false;
  const bool used = SSL_CTX_use_certificate(ctx, certificate) == 1;
  X509_free(certificate);
  if (!used || SSL_CTX_clear_chain_certs(ctx) != 1) return false;
  while (X509* link = PEM_read_bio_X509(in.bio, nullptr, noPassphrase, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, link) != 1) {  // owns it once added
      X509_free(link);
      return false;
    }
  }
  if (!endOfPem()) return false;
  ERR_clear_error();
  return true;
}

bool useKey(SSL_CTX* ctx, const std::string& pem) {
  Bio in(pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in.bio, nullptr, noPassphrase, nullptr);
  if (key == nullptr) return false;
  const bool used = SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  return used;
}

// The CAs a client certificate must chain to, trusted and named to the callers.
bool useClientCas(SSL_CTX* ctx, const std::string& pem) {
  Bio in(pem);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  std::size_t loaded = 0;
  while (X509* ca = PEM_read_bio_X509(in.bio, nullptr, noPassphrase, nullptr)) {
    const bool used = X509_STORE_add_cert(store, ca) == 1 && SSL_CTX_add_client_CA(ctx, ca) == 1;
    X509_free(ca);
    if (!used) return false;
    ++loaded;
  }
  if (loaded == 0 || !endOfPem()) return false;
  ERR_clear_error();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return true;
}

}  // namespace

Expected<std::shared_ptr<TlsContext>> loadTlsContext(const TlsFiles& files,
                                                     std::chrono::system_clock::time_point now) {
  if (files.certificateFile.empty() || files.keyFile.empty()) {
    return Unexpected("a certificate file and a key file are both needed");
  }
  auto certificatePem = readPemFile("certificate file", files.certificateFile);
  if (!certificatePem) return Unexpected(certificatePem.error());
  auto keyPem = readPemFile("key file", files.keyFile);
  if (!keyPem) return Unexpected(keyPem.error());
  std::optional<PemFile> clientCaPem;
  if (!files.clientCaFile.empty()) {
    auto read = readPemFile("client CA file", files.clientCaFile);
    if (!read) return Unexpected(read.error());
    clientCaPem = std::move(*read);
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

  if (!useCertificateChain(ctx, certificatePem->text)) {
    return Unexpected(fmt::format("the certificate file [{}] holds no PEM certificate: {}",
                                  files.certificateFile, opensslErrors()));
  }
  if (!useKey(ctx, keyPem->text)) {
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
  out->facts.keyFileMode = keyPem->mode;
  std::time_t at = std::chrono::system_clock::to_time_t(now);
  if (X509_cmp_time(X509_get0_notAfter(certificate), &at) <= 0) {
    return Unexpected(fmt::format("the certificate [{}] (serial {}) expired at unix time {}",
                                  files.certificateFile, out->facts.serial, out->facts.notAfter));
  }
  if (clientCaPem && !useClientCas(ctx, clientCaPem->text)) {
    return Unexpected(fmt::format("the client CA file [{}] holds no PEM certificate: {}",
                                  files.clientCaFile, opensslErrors()));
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
