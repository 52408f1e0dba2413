// HTTP authentication of the gateway's requests: Negotiate, NTLM and Basic, and the NTLM context
// of the gateway's own extended authentication.
//
// A `GatewayHttpAuth` is one authentication context. It never does I/O of its own: it reads
// challenges, asks the authentication provider for the next token and returns the header value to
// send. The provider sits behind `AuthProvider`/`AuthContext` (the production one in
// provider.hpp, fakes in tests). Provider calls may block (Kerberos talks to the KDC), so the
// request rounds run them through `run_http_auth` on a worker thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tessel/auth/error.hpp"
#include "tessel/auth/identity.hpp"
#include "tessel/auth/network.hpp"
#include "tessel/auth/secret.hpp"
#include "tessel/core/cursor.hpp"
#include "tessel/mstsgu/error.hpp"

namespace tessel::connector {
struct SmartCardIdentity;
}

namespace tessel::mstsgu {

// Provider statuses this module tells apart.
inline constexpr std::uint32_t kSecEOk = 0;
inline constexpr std::uint32_t kSecIContinueNeeded = 0x00090312;

// What one initialize-security-context call left: its status (with the provider's name for it)
// and the output token, possibly empty.
struct InitializeOutput {
  std::uint32_t status = kSecEOk;
  const char* status_name = "SEC_E_OK";
  std::vector<std::uint8_t> token;
};

// Either a network request the provider needs carried before it can go on, or the call's end.
using ProviderStep = std::variant<auth::NetworkRequest, auth::AuthResult<InitializeOutput>>;

// One security context of the provider (a package with its credentials handle).
class AuthContext {
 public:
  virtual ~AuthContext() = default;
  virtual auth::AuthResult<void> acquire_credentials(auth::AuthIdentity identity) = 0;
  // One initialize-security-context call (mutual authentication, confidentiality, integrity);
  // `input` is empty when there is no input token.
  virtual ProviderStep initialize(const std::optional<std::string>& target_name, core::Bytes input) = 0;
  // Hands back the reply to the last network request.
  virtual ProviderStep resume(std::vector<std::uint8_t> reply) = 0;
  // Whether Kerberos carries this context: its mutual authentication is the gateway's final token.
  virtual bool uses_kerberos() const { return false; }
};

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  // The user-name parser, which separates a domain from the account name.
  virtual auth::AuthResult<auth::AuthIdentity> parse_user_name(std::string_view user,
                                                               const auth::SecretString& password) = 0;
  // The whole text as the account name, no domain.
  virtual auth::AuthResult<auth::AuthIdentity> make_user_name(std::string_view user,
                                                              const auth::SecretString& password) = 0;
  virtual std::unique_ptr<AuthContext> new_ntlm() = 0;
  virtual auth::AuthResult<std::unique_ptr<AuthContext>> new_negotiate(std::optional<std::string> workstation) = 0;
  // Carries a Negotiate context's network request (KDC traffic); blocks until the reply.
  virtual auth::AuthResult<std::vector<std::uint8_t>> send(const auth::NetworkRequest& request) = 0;
};

// How the gateway's TLS certificate was accepted. A yes from the validation callback counts as
// verified; accept-any proves nothing about whom the connection reaches.
enum class GatewayTrust { Verified, AcceptAny };

// The gateway credentials of the connect target.
struct GatewayCredentials {
  std::string user;
  auth::SecretString password;
  std::shared_ptr<const connector::SmartCardIdentity> smart_card;
};

// The outcome of one step: an Authorization value for the next request, nothing more to send, or
// the Basic header built from the credentials.
struct AuthStep {
  struct Header {
    // A secret: the token rides in it.
    auth::SecretString value;
  };
  struct Done {};
  struct Basic {};
  std::variant<Header, Done, Basic> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
};

// COMPUTERNAME, else HOSTNAME, else "TESSEL"; unset or non-UTF-8 values count as absent.
std::string workstation_name();

// The provider's identity for `user`: the parser's result, else the whole text as the account
// name. Errors: Custom "parse gateway username" (cause: the provider's error).
GwResult<auth::AuthIdentity> auth_identity(AuthProvider& provider, std::string_view user,
                                           const auth::SecretString& password);

class GatewayHttpAuth {
 public:
  enum class Kind { Negotiate, Ntlm };

  // Errors: "parse gateway username"; Custom "acquire ntlm credentials".
  static GwResult<GatewayHttpAuth> new_ntlm(std::shared_ptr<AuthProvider> provider, std::string_view user,
                                            const auth::SecretString& password, std::optional<std::string> target_name);
  static GwResult<GatewayHttpAuth> new_extended_auth_ntlm(std::shared_ptr<AuthProvider> provider, std::string_view user,
                                                          const auth::SecretString& password);

  // The first step after a 401 without a context: Negotiate, else NTLM, else Basic, Negotiate
  // falling back to NTLM when its first token cannot be made. Errors: UnsupportedFeature
  // "smart-card gateway authentication requires the `smartcard` feature" (checked first); Custom
  // "decode negotiate challenge" / "decode ntlm challenge"; the errors of `auth_identity`;
  // Custom "create negotiate package", "acquire negotiate credentials"; those of `initialize`;
  // UnsupportedFeature "websocket upgrade auth challenge" when nothing usable is offered.
  static GwResult<std::pair<std::optional<GatewayHttpAuth>, AuthStep>> from_challenges(
      std::shared_ptr<AuthProvider> provider, const GatewayCredentials& credentials,
      const std::optional<std::string>& target_name, const std::vector<std::string>& values);

  // One provider call with `input` (absent on a first call); network requests are carried by the
  // provider. Errors: Custom "ntlm initialize security context" / "negotiate initialize security
  // context" (cause: the provider's error); Connect "http auth security status" for a status
  // other than success and continue-needed.
  GwResult<std::vector<std::uint8_t>> initialize(std::optional<core::Bytes> input);

  // The next step after another 401. Errors: Custom "decode auth challenge"; UnsupportedFeature
  // "websocket upgrade auth challenge"; those of `initialize`.
  GwResult<AuthStep> step_www_authenticate(const std::vector<std::string>& values);

  // Checks the final (non-401) response: a token there must complete the context. A Kerberos
  // context that got no token stays unproven; that is accepted when the gateway's certificate was
  // verified and refused under accept-any. Errors: Custom "decode auth challenge"; Connect
  // "websocket upgrade mutual auth incomplete"; those of `initialize`.
  GwResult<void> finish_www_authenticate(const std::vector<std::string>& values, GatewayTrust trust);

  // The scheme, a blank, and the base64 of `token`.
  auth::SecretString format_authorization(core::Bytes token) const;

  // One extended-authentication step: the token to send and whether the context is complete.
  GwResult<std::pair<std::vector<std::uint8_t>, bool>> step_extended_auth(std::optional<core::Bytes> blob);

  Kind kind() const { return kind_; }
  const std::string& scheme() const { return scheme_; }
  bool complete() const { return complete_; }

 private:
  GatewayHttpAuth(std::shared_ptr<AuthProvider> provider, std::unique_ptr<AuthContext> context, Kind kind,
                  std::optional<std::string> target_name);

  // The token of the last challenge this context accepts, if any matched.
  GwResult<std::optional<std::vector<std::uint8_t>>> accepted_token(const std::vector<std::string>& values,
                                                                    bool tokens_only, bool& basic_offered) const;

  std::shared_ptr<AuthProvider> provider_;
  std::unique_ptr<AuthContext> context_;
  Kind kind_;
  std::optional<std::string> target_name_;
  std::string scheme_;
  bool complete_ = false;
};

}  // namespace tessel::mstsgu
