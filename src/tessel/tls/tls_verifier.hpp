// The TLS client configuration of every TLS connection the client opens, and how it judges the
// server's certificate:
//
// - strict: the chain must verify against the roots the operating system trusts, server name
//   included;
// - strict with a second opinion: the same check, and only when it fails, the
//   certificate-validation callback decides;
// - accept-any ("dangerous"): any certificate is accepted.
//
// OpenSSL security levels: the strict policies run at level 2 (at least 112-bit keys, no SHA-1
// signatures), which is what the web PKI asks of a certificate anyway. Accept-any runs at level
// 0, so that older servers whose self-signed certificates or handshake signatures use SHA-1 (or
// short RSA keys) can still be reached by a user who chose not to check certificates.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/async/io_error.hpp"
#include "tessel/core/cursor.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace tessel::tls {

// Called when strict verification refused the server's certificate: the end-entity certificate
// (DER), the endpoint text given to the configuration and the verification error's text. True
// accepts the certificate despite the error. Callable from any thread.
using CertificateValidationCallback =
    std::function<bool(core::Bytes certificate, std::string_view endpoint, std::string_view error)>;
using SharedCertificateValidationCallback = std::shared_ptr<const CertificateValidationCallback>;

enum class VerifierKind { WebPki, Callback, NoVerification };

// The signature schemes offered when certificates are not checked, in this order.
inline constexpr const char* kAcceptAnySignatureSchemes =
    "rsa_pkcs1_sha1:ECDSA+SHA1:rsa_pkcs1_sha256:ecdsa_secp256r1_sha256:rsa_pkcs1_sha384:"
    "ecdsa_secp384r1_sha384:rsa_pkcs1_sha512:ecdsa_secp521r1_sha512:rsa_pss_rsae_sha256:"
    "rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519:ed448";

class TlsClientConfig {
 public:
  struct State;
  explicit TlsClientConfig(std::shared_ptr<State> state) : state_(std::move(state)) {}

  SSL_CTX* native_handle() const;
  VerifierKind verifier() const;
  // "NoCertificateVerification", "CallbackVerifier" or "WebPkiServerVerifier".
  const char* describe_verifier() const;
  int security_level() const;
  const std::optional<std::string>& key_log_file() const;
  // Keeps the configuration alive as long as a connection made with it.
  std::shared_ptr<const void> keep_alive() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Builds a new configuration; reads SSLKEYLOGFILE afresh on every call, and the trusted roots
// whenever their bundle (SSL_CERT_FILE or OpenSSL's default) names another file or the file has
// changed: otherwise the store parsed before is shared.
// `endpoint` is read only when a callback is given.
async::IoResult<TlsClientConfig> tls_client_config(bool dangerous, std::string_view endpoint,
                                                   SharedCertificateValidationCallback callback);

}  // namespace tessel::tls
