/*
 * Builds a throwaway certificate authority with OpenSSL and issues certificates signed by it,
 * written as PEM files. The TestAuthority constructor makes a self-signed root and keeps its key
 * in memory; issue() then makes a new key and certificate per call and returns the paths of the
 * two files. Both go through makeCertificate(), which treats a null issuer as self-signing.
 */
#include "support/testCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace orvo {
namespace {

// The caller owns the key and must release it with EVP_PKEY_free().
EVP_PKEY* makeKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("EVP_EC_gen failed");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("X509V3_EXT_conf_nid failed");
  // X509_add_ext() adds a copy, at the end because of the -1, so the original is freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* makeCertificate(const std::string& commonName, long serial, EVP_PKEY* key, X509* issuer,
                      EVP_PKEY* issuerKey, std::chrono::seconds from, std::chrono::seconds to,
                      bool ca) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Both limits are offsets in seconds from now: minus one hour gives -3600. Two negative offsets
  // make a certificate that has already expired.
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(from.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(to.count()));
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // The subject must be filled in by now, because a self-signed certificate copies it as its
  // issuer.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert;
  if (ca) {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, signer, NID_basic_constraints, "CA:FALSE");
    addExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(cert, issuerKey, EVP_sha256()) == 0) throw std::runtime_error("X509_sign failed");
  return cert;
}

void writeCertificate(const std::filesystem::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path.string());
  PEM_write_X509(f, cert);
  std::fclose(f);
}

// Readable by its owner only, as a careful operator keeps a key.
void writeKey(const std::filesystem::path& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path.string());
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace

// Owns the root's key and certificate. Both free functions accept null, so a constructor that
// throws halfway still releases what it had made.
struct TestAuthority::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestAuthority::TestAuthority(std::filesystem::path dir, std::string name)
    : dir_(std::move(dir)), keys_(std::make_unique<Keys>()) {
  std::filesystem::create_directories(dir_);
  keys_->key = makeKey();
  // A null issuer with the root's own key makes it self-signed. Starting an hour back tolerates
  // small clock differences.
  keys_->cert = makeCertificate(name + " CA", 1, keys_->key, nullptr, keys_->key,
                                -std::chrono::hours(1), std::chrono::hours(24 * 365), true);
  certificateFile_ = (dir_ / (name + "-ca.pem")).string();
  writeCertificate(certificateFile_, keys_->cert);
}

TestAuthority::~TestAuthority() = default;

TestPair TestAuthority::issue(const std::string& name, long serial, std::chrono::seconds from,
                              std::chrono::seconds to) const {
  EVP_PKEY* key = makeKey();
  X509* cert = makeCertificate(name, serial, key, keys_->cert, keys_->key, from, to, false);
  // The name decides the files: "server" gives server.pem and server-key.pem, and issuing the same
  // name again overwrites them.
  TestPair pair{(dir_ / (name + ".pem")).string(), (dir_ / (name + "-key.pem")).string()};
  writeCertificate(pair.certificateFile, cert);
  writeKey(pair.keyFile, key);
  // The files are all that remains of the pair, so the in-memory objects can go.
  X509_free(cert);
  EVP_PKEY_free(key);
  return pair;
}

}  // namespace orvo
