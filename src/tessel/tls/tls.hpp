// The TLS upgrade of a byte stream: the client handshake under the configured certificate policy,
// handing back the TLS stream and the server's certificate (which CredSSP needs).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "tessel/async/io_error.hpp"
#include "tessel/async/stream.hpp"
#include "tessel/tls/certificate.hpp"
#include "tessel/tls/tls_verifier.hpp"

typedef struct ssl_st SSL;

namespace tessel::tls {

struct TlsUpgrade {
  // The TLS stream, owning the stream it runs over.
  async::AnyStream stream;
  Certificate server_certificate;
};

// Strict validation, or none at all when `dangerous` is set.
boost::asio::awaitable<async::IoResult<TlsUpgrade>> upgrade_with_certificate_validation(async::AnyStream stream,
                                                                                        std::string server_name,
                                                                                        bool dangerous);

// Strict validation with `callback` deciding on a certificate that fails it.
boost::asio::awaitable<async::IoResult<TlsUpgrade>> upgrade_with_certificate_validation_callback_for_endpoint(
    async::AnyStream stream, std::string server_name, std::string endpoint,
    SharedCertificateValidationCallback callback);

// The handshake with a configuration already built.
boost::asio::awaitable<async::IoResult<TlsUpgrade>> upgrade(async::AnyStream stream, const std::string& server_name,
                                                            const TlsClientConfig& config);

// A client session of `config` for `server_name`, for a TLS stream of the caller's own (an
// asio::ssl::stream takes the session over): the strict policies check the name against the
// certificate, and a DNS name goes out as SNI. Errors (Other): "invalid dns name" for a name that
// is neither a DNS name nor an address literal, "cannot create a TLS session".
async::IoResult<SSL*> new_client_session(const TlsClientConfig& config, const std::string& server_name);

// The error of a failed client handshake on `ssl`: InvalidData "invalid peer certificate: ..."
// when the policy refused the certificate, else the I/O error of `ec`.
async::IoError handshake_failure(SSL* ssl, const boost::system::error_code& ec, const TlsClientConfig& config);

// Whether `name` can be a TLS server name: a DNS name or an IP address literal.
bool is_valid_server_name(const std::string& name);

}  // namespace tessel::tls
