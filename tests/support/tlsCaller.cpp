#include "support/tlsCaller.h"

// Boost 1.74 Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <openssl/bn.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace orvo {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

struct TlsCaller::Impl {
  explicit Impl(TlsCallerOptions o) : options(std::move(o)) {}

  // Runs the queued operation to its end or the limit; false when it did not end.
  bool run() {
    ioc.restart();
    ioc.run_for(options.limit);
    if (ioc.stopped()) return true;
    // Closed, every operation still queued ends at once, before what it refers to goes.
    beast::error_code ignored;
    beast::get_lowest_layer(*stream).socket().close(ignored);
    ioc.restart();
    ioc.run();
    return false;
  }

  TlsCallerOptions options;
  net::io_context ioc;
  net::ssl::context context{net::ssl::context::tls_client};
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> stream;
  beast::flat_buffer buffer;
  bool handshaken = false;
  std::string error;
};

TlsCaller::TlsCaller(std::uint16_t port, TlsCallerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& i = *impl_;
  SSL_CTX* ctx = i.context.native_handle();
  // Old protocols are offered when asked, whatever this OpenSSL's defaults, so that it is the
  // server that refuses them.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(ctx, i.options.minVersion);
  SSL_CTX_set_max_proto_version(ctx, i.options.maxVersion);
  if (!i.options.caFile.empty()) {
    i.context.load_verify_file(i.options.caFile);
    i.context.set_verify_mode(net::ssl::verify_peer);
  } else {
    i.context.set_verify_mode(net::ssl::verify_none);
  }
  if (!i.options.certificateFile.empty()) {
    i.context.use_certificate_chain_file(i.options.certificateFile);
    i.context.use_private_key_file(i.options.keyFile, net::ssl::context::pem);
  }
  i.stream = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(i.ioc, i.context);
  auto& socket = beast::get_lowest_layer(*i.stream).socket();
  beast::error_code ec;
  socket.open(tcp::v4(), ec);
  if (!ec) socket.bind(tcp::endpoint(net::ip::make_address(i.options.sourceAddress), 0), ec);
  if (ec) {
    i.error = "bind: " + ec.message();
    return;
  }
  beast::get_lowest_layer(*i.stream).async_connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&i](beast::error_code e) {
        if (e) {
          i.error = "connect: " + e.message();
          return;
        }
        i.stream->async_handshake(net::ssl::stream_base::client, [&i](beast::error_code h) {
          if (h) i.error = "handshake: " + h.message();
          i.handshaken = !h;
        });
      });
  if (!i.run() && i.error.empty()) i.error = "timed out";
}

TlsCaller::~TlsCaller() = default;

bool TlsCaller::handshaken() const { return impl_->handshaken; }
const std::string& TlsCaller::error() const { return impl_->error; }

std::string TlsCaller::peerSerial() const {
  if (!impl_->handshaken) return "";
  X509* cert = SSL_get1_peer_certificate(impl_->stream->native_handle());
  if (cert == nullptr) return "";
  std::string out;
  if (BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr)) {
    char* hex = BN_bn2hex(serial);
    out = hex;
    OPENSSL_free(hex);
    BN_free(serial);
  }
  X509_free(cert);
  return out;
}

std::string TlsCaller::protocol() const {
  return impl_->handshaken ? SSL_get_version(impl_->stream->native_handle()) : "";
}

TlsAnswer TlsCaller::request(const std::string& method, const std::string& target,
                             const std::string& body,
                             std::vector<std::pair<std::string, std::string>> headers) {
  Impl& i = *impl_;
  TlsAnswer out;
  if (!i.handshaken) return out;
  bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) req.set(name, value);
  if (!body.empty()) req.set(bhttp::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  bhttp::response<bhttp::string_body> res;
  bhttp::async_write(*i.stream, req, [&](beast::error_code ec, std::size_t) {
    if (ec) return;
    bhttp::async_read(*i.stream, i.buffer, res, [&](beast::error_code r, std::size_t) {
      if (r) return;
      out.status = static_cast<int>(res.result_int());
      out.body = res.body();
    });
  });
  i.run();
  return out;
}

}  // namespace orvo
