// The Kerberos client of the authentication provider.
//
// MIT krb5 runs the AS and TGS exchanges step by step without touching the network: each KDC
// message it wants sent is yielded as a network request (TCP, UDP, or an HTTPS KDC proxy as the
// configured KDC URL says) and the caller resumes the client with the reply. The tickets stay in
// a memory credential cache of this client only; GSSAPI then builds the AP-REQ from that cache,
// checks the server's AP-REP (mutual authentication is required) and wraps and unwraps messages
// under the established context.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessel/auth/error.hpp"
#include "tessel/auth/identity.hpp"
#include "tessel/auth/network.hpp"
#include "tessel/core/cursor.hpp"

namespace tessel::auth {

// Where KDC messages go: "tcp://host[:port]", "udp://host[:port]", a bare "host[:port]" (TCP),
// or an "http(s)://" KDC proxy URL.
struct KdcTarget {
  NetworkProtocol protocol;
  std::string url;

  static std::optional<KdcTarget> parse(const std::string& kdc_url);
};

class KerberosClient {
 public:
  // Yields a KDC request, or completes with the AP-REQ token (GSSAPI framing).
  using Step = std::variant<NetworkRequest, AuthResult<std::vector<std::uint8_t>>>;

  // The client principal is the user name in the realm of the identity's domain (upper-cased), or
  // the realm of a "user@domain" name, or the default realm of the Kerberos configuration. Fails
  // with KerberosUnavailable when there is no KDC URL or no realm. With a smart card the AS
  // exchange is pre-authenticated with its certificate and key (PKINIT) instead of the password;
  // the KDC's refusal of the card is SmartCardRefused, a PIN that does not open the card's key
  // PinRefused, each with the library's message attached. `channel_bindings`, when given,
  // is the application data of the GSSAPI channel bindings (RFC 5929's "tls-server-end-point:"
  // and the certificate hash) whose hash the authenticator carries; without it the AP-REQ binds
  // to no channel.
  static AuthResult<std::unique_ptr<KerberosClient>> create(
      const AuthIdentity& identity, const std::string& service_principal_name,
      const std::optional<std::string>& kdc_url,
      std::optional<std::vector<std::uint8_t>> channel_bindings = std::nullopt);
  ~KerberosClient();
  KerberosClient(const KerberosClient&) = delete;
  KerberosClient& operator=(const KerberosClient&) = delete;

  Step start();
  Step resume(std::vector<std::uint8_t> reply);

  // Checks the server's AP-REP; the context is established only when it proves the server knows
  // the service key.
  AuthResult<void> finish(core::Bytes ap_rep);
  bool established() const;

  AuthResult<std::vector<std::uint8_t>> wrap(core::Bytes message);
  AuthResult<std::vector<std::uint8_t>> unwrap(core::Bytes token);
  AuthResult<std::vector<std::uint8_t>> get_mic(core::Bytes message);
  AuthResult<void> verify_mic(core::Bytes message, core::Bytes mic);

  struct State;

 private:
  explicit KerberosClient(std::unique_ptr<State> state);
  Step start_pkinit();
  Step advance(core::Bytes reply);

  std::unique_ptr<State> state_;
};

}  // namespace tessel::auth
