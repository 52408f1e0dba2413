// The production authentication provider: the project's own NTLM client for the "NTLM" scheme and
// the extended authentication, and its SPNEGO client (Kerberos first when a KDC is configured,
// else NTLM inside SPNEGO) for "Negotiate". KDC traffic goes through the network client, run to
// completion on the calling (worker) thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel/mstsgu/http_auth/http_auth.hpp"

typedef struct x509_st X509;

namespace tessel::mstsgu {

// RFC 5929 tls-server-end-point channel-binding data of the gateway's certificate:
// "tls-server-end-point:" and the certificate's hash under its signature's digest (SHA-256 for
// MD5 and SHA-1). Nothing when the certificate cannot be hashed.
std::optional<std::vector<std::uint8_t>> tls_server_end_point(X509* certificate);

struct ProviderSettings {
  // Binds NTLM and Kerberos to the gateway's TLS connection.
  std::optional<std::vector<std::uint8_t>> channel_bindings;
  // Where Kerberos reaches its KDC; without it Negotiate uses NTLM.
  std::optional<std::string> kdc_url;
};

std::shared_ptr<AuthProvider> make_auth_provider(ProviderSettings settings);

}  // namespace tessel::mstsgu
