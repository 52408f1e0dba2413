#include "tessel/tls/tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessel::tls {

namespace asio = boost::asio;
using async::io_fail;
using async::IoError;
using async::IoErrorKind;

namespace {

// The TLS session behind the stream interface. `read_buffered` hands over what is left of a record
// OpenSSL has already decrypted: a copy, and never a step of the protocol (no record is read or
// checked, nothing is written, no error can arise), so the asynchronous reads that follow find the
// session exactly as they would have.
class TlsStream final : public async::StreamModel<asio::ssl::stream<async::AnyStream>> {
 public:
  using StreamModel::StreamModel;

  std::size_t read_buffered(asio::mutable_buffer buffer) override {
    SSL* ssl = inner().native_handle();
    const int pending = SSL_pending(ssl);
    if (pending <= 0 || buffer.size() == 0) return 0;
    const int n = SSL_read(ssl, buffer.data(), static_cast<int>(std::min<std::size_t>(buffer.size(), pending)));
    if (n > 0) return static_cast<std::size_t>(n);
    ERR_clear_error();
    return 0;
  }
};

bool is_ip_literal(const std::string& name) {
  unsigned char addr[16];
  return inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1;
}

bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  char previous = '.';
  for (const char ch : name) {
    if (ch == '.') {
      if (label == 0 || previous == '-') return false;
      label = 0;
    } else {
      const bool ok =
          (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
      if (!ok || (label == 0 && ch == '-') || ++label > 63) return false;
    }
    previous = ch;
  }
  return previous != '-';
}

}  // namespace

bool is_valid_server_name(const std::string& name) { return is_ip_literal(name) || is_dns_name(name); }

async::IoResult<SSL*> new_client_session(const TlsClientConfig& config, const std::string& server_name) {
  const bool ip = is_ip_literal(server_name);
  if (!ip && !is_dns_name(server_name)) return io_fail(IoErrorKind::Other, "invalid dns name");

  SSL* ssl = SSL_new(config.native_handle());
  if (ssl == nullptr) {
    ERR_clear_error();
    return io_fail(IoErrorKind::Other, "cannot create a TLS session");
  }
  // The name is checked against the certificate by the strict policies; SNI only for DNS names.
  const bool named =
      ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str()) == 1
         : SSL_set1_host(ssl, server_name.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, server_name.c_str()) == 1;
  if (!named) {
    SSL_free(ssl);
    ERR_clear_error();
    return io_fail(IoErrorKind::Other, "invalid dns name");
  }
  return ssl;
}

async::IoError handshake_failure(SSL* ssl, const boost::system::error_code& ec, const TlsClientConfig& config) {
  const long verify = SSL_get_verify_result(ssl);
  ERR_clear_error();
  if (verify != X509_V_OK && config.verifier() != VerifierKind::NoVerification)
    return IoError(IoErrorKind::InvalidData,
                   std::string("invalid peer certificate: ") + X509_verify_cert_error_string(verify));
  return IoError::from_code(ec);
}

asio::awaitable<async::IoResult<TlsUpgrade>> upgrade(async::AnyStream stream, const std::string& server_name,
                                                     const TlsClientConfig& config) {
  async::IoResult<SSL*> ssl = new_client_session(config, server_name);
  if (!ssl) co_return std::unexpected(std::move(ssl).error());

  asio::ssl::stream<async::AnyStream> tls(std::move(stream), *ssl);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(handshake_failure(tls.native_handle(), ec, config));

  X509* peer = SSL_get0_peer_certificate(tls.native_handle());
  if (peer == nullptr) co_return io_fail(IoErrorKind::Other, "peer certificate is missing");
  // The handshake's own parse of it is shared: parsing it again costs as much as a good part of
  // the handshake.
  auto certificate = Certificate::from_x509(peer);
  if (!certificate) co_return io_fail(IoErrorKind::Other, "peer certificate is missing");

  // Handshake records are written as the handshake goes, so nothing is left to flush here.
  co_return TlsUpgrade{async::AnyStream(std::make_unique<TlsStream>(std::move(tls), config.keep_alive())),
                       std::move(*certificate)};
}

asio::awaitable<async::IoResult<TlsUpgrade>> upgrade_with_certificate_validation(async::AnyStream stream,
                                                                                 std::string server_name,
                                                                                 bool dangerous) {
  auto config = tls_client_config(dangerous, server_name, nullptr);
  if (!config) co_return std::unexpected(std::move(config).error());
  auto upgraded = co_await upgrade(std::move(stream), server_name, *config);
  co_return upgraded;
}

asio::awaitable<async::IoResult<TlsUpgrade>> upgrade_with_certificate_validation_callback_for_endpoint(
    async::AnyStream stream, std::string server_name, std::string endpoint,
    SharedCertificateValidationCallback callback) {
  auto config = tls_client_config(false, endpoint, std::move(callback));
  if (!config) co_return std::unexpected(std::move(config).error());
  auto upgraded = co_await upgrade(std::move(stream), server_name, *config);
  co_return upgraded;
}

}  // namespace tessel::tls
