/*
 * Implements the provider interface on top of the project's NTLM and Negotiate clients and
 * translates their results into the status codes its caller steps on. A Provider creates contexts
 * and copies its settings into them; a context must be given an identity before its first
 * initialize, which then creates the client. A Negotiate step may yield a KDC request instead of a
 * token: the caller passes it to send and hands the reply to resume until a token or an error
 * comes out. The certificate hash that binds a login to its TLS connection is also computed here.
 */
#include "tessel/mstsgu/http_auth/provider.hpp"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tessel/auth/ntlm/ntlm.hpp"
#include "tessel/auth/spnego.hpp"
#include "tessel/netio/http_client.hpp"

namespace tessel::mstsgu {
namespace {

namespace asio = boost::asio;

// NTLM takes two steps, negotiate then authenticate, and the state is the client plus a started
// flag.
class NtlmContext final : public AuthContext {
 public:
  explicit NtlmContext(std::optional<std::vector<std::uint8_t>> bindings) : bindings_(std::move(bindings)) {}

  // Just stores the identity, so this cannot fail; a wrong password shows only when the gateway
  // answers.
  auth::AuthResult<void> acquire_credentials(auth::AuthIdentity identity) override {
    identity_ = std::move(identity);
    return {};
  }

  ProviderStep initialize(const std::optional<std::string>& target_name, core::Bytes input) override {
    if (!identity_) return auth::auth_err("NTLM", auth::AuthErrorCode::InvalidState);
    // The client is created late because the target name arrives with the first call. Names passed
    // on later calls are ignored.
    if (!client_) {
      // Extended authentication runs inside the tunnel: no target and no workstation name.
      client_.emplace(*identity_, target_name.value_or(std::string{}), std::nullopt);
      // Bindings must be set before the authenticate message that carries them is built.
      if (bindings_) client_->set_channel_bindings(*bindings_);
    }
    // An empty input means "begin" once only; a second empty input is treated as a challenge. A
    // first call that already has input skips negotiate and goes straight to the answer.
    if (input.empty() && !started_) {
      started_ = true;
      auto token = client_->negotiate();
      if (!token) return std::unexpected(std::move(token).error());
      return InitializeOutput{kSecIContinueNeeded, "SEC_I_CONTINUE_NEEDED", std::move(*token)};
    }
    auto token = client_->authenticate(input);
    if (!token) return std::unexpected(std::move(token).error());
    // OK means the client has nothing more to send, not that the gateway has accepted the login.
    return InitializeOutput{kSecEOk, "SEC_E_OK", std::move(*token)};
  }

  // No step of this context yields a network request, so there is never a reply to resume with.
  ProviderStep resume(std::vector<std::uint8_t>) override {
    return auth::auth_err("NTLM", auth::AuthErrorCode::InvalidState);
  }

 private:
  std::optional<std::vector<std::uint8_t>> bindings_;
  std::optional<auth::AuthIdentity> identity_;
  std::optional<auth::ntlm::NtlmClient> client_;
  bool started_ = false;
};

class NegotiateContext final : public AuthContext {
 public:
  NegotiateContext(ProviderSettings settings, std::string workstation)
      : settings_(std::move(settings)), workstation_(std::move(workstation)) {}

  auth::AuthResult<void> acquire_credentials(auth::AuthIdentity identity) override {
    identity_ = std::move(identity);
    return {};
  }

  // The first call creates the client and starts the exchange without reading input; later calls
  // feed the gateway's token to it.
  ProviderStep initialize(const std::optional<std::string>& target_name, core::Bytes input) override {
    if (!identity_) return auth::auth_err("SPNEGO", auth::AuthErrorCode::InvalidState);
    if (!client_) {
      client_.emplace(*identity_, target_name.value_or(std::string{}), settings_.kdc_url, workstation_);
      if (settings_.channel_bindings) client_->set_channel_bindings(*settings_.channel_bindings);
      return from_start(client_->start());
    }
    auto token = client_->accept(input);
    if (!token) return std::unexpected(std::move(token).error());
    return finished(std::move(*token));
  }

  // Takes the KDC's reply to the request last handed out. The result may be another request, so
  // the caller loops.
  ProviderStep resume(std::vector<std::uint8_t> reply) override {
    if (!client_) return auth::auth_err("SPNEGO", auth::AuthErrorCode::InvalidState);
    return from_start(client_->resume(std::move(reply)));
  }

  // Kerberos that is still waiting for its KDC counts too, so the answer is already true before a
  // ticket has arrived.
  bool uses_kerberos() const override { return client_ && (client_->uses_kerberos() || client_->kerberos_pending()); }

 private:
  // A step holds either a KDC request, passed on unchanged, or a token result, which may itself be
  // an error.
  ProviderStep from_start(auth::NegotiateClient::Step step) {
    if (auto* request = std::get_if<auth::NetworkRequest>(&step)) return std::move(*request);
    auto& token = std::get<auth::AuthResult<std::vector<std::uint8_t>>>(step);
    if (!token) return std::unexpected(std::move(token).error());
    return finished(std::move(*token));
  }

  // The client's state, not the token's content, decides between done and continue.
  InitializeOutput finished(std::vector<std::uint8_t> token) {
    if (client_->established()) return InitializeOutput{kSecEOk, "SEC_E_OK", std::move(token)};
    return InitializeOutput{kSecIContinueNeeded, "SEC_I_CONTINUE_NEEDED", std::move(token)};
  }

  ProviderSettings settings_;
  std::string workstation_;
  std::optional<auth::AuthIdentity> identity_;
  std::optional<auth::NegotiateClient> client_;
};

class Provider final : public AuthProvider {
 public:
  explicit Provider(ProviderSettings settings) : settings_(std::move(settings)) {}

  auth::AuthResult<auth::AuthIdentity> parse_user_name(std::string_view user,
                                                       const auth::SecretString& password) override {
    return auth::AuthIdentity::from_user_name(user, std::nullopt, password);
  }

  // Takes the whole text as the account name with an empty domain, so odd\name\x stays one name.
  // Empty text is refused.
  auth::AuthResult<auth::AuthIdentity> make_user_name(std::string_view user,
                                                      const auth::SecretString& password) override {
    if (user.empty()) return auth::auth_err("gateway user name", auth::AuthErrorCode::InvalidUsername);
    return auth::AuthIdentity{std::string(user), std::string{}, password, std::nullopt};
  }

  // NTLM contexts get the channel bindings but not the KDC address, which they have no use for.
  std::unique_ptr<AuthContext> new_ntlm() override { return std::make_unique<NtlmContext>(settings_.channel_bindings); }

  auth::AuthResult<std::unique_ptr<AuthContext>> new_negotiate(std::optional<std::string> workstation) override {
    // A missing workstation name becomes an empty string.
    return std::make_unique<NegotiateContext>(settings_, workstation.value_or(std::string{}));
  }

  // Blocks until the KDC has answered, so it must not run on a thread whose event loop has to stay
  // responsive.
  auth::AuthResult<std::vector<std::uint8_t>> send(const auth::NetworkRequest& request) override {
    // The caller is a worker thread for blocking work: a private runtime carries the request.
    asio::io_context io;
    netio::HttpNetworkClient client;
    auto future = asio::co_spawn(io, client.send(request), asio::use_future);
    // run() returns once the request's coroutine has finished, so get() below does not wait.
    // Calling get() first would block forever, as nothing would drive the context. An exception
    // from the coroutine is rethrown by get().
    io.run();
    auto reply = future.get();
    if (!reply)
      return auth::auth_err_with_source("KDC request", auth::AuthErrorCode::Kerberos, std::move(reply).error());
    return std::move(*reply);
  }

 private:
  ProviderSettings settings_;
};

}  // namespace

std::optional<std::vector<std::uint8_t>> tls_server_end_point(X509* certificate) {
  if (certificate == nullptr) return std::nullopt;
  int md_nid = NID_undef;
  int pkey_nid = NID_undef;
  // Splits the signature algorithm into digest and key type: a certificate signed with RSA and
  // SHA-384 gives SHA-384.
  if (OBJ_find_sigid_algs(X509_get_signature_nid(certificate), &md_nid, &pkey_nid) == 0) md_nid = NID_undef;
  const EVP_MD* md = nullptr;
  // Undefined also covers signatures that name no separate digest, such as Ed25519; these use
  // SHA-256 as well.
  if (md_nid == NID_undef || md_nid == NID_md5 || md_nid == NID_sha1) {
    md = EVP_sha256();
  } else {
    md = EVP_get_digestbynid(md_nid);
  }
  // OpenSSL may know an algorithm's number yet have no digest for it.
  if (md == nullptr) return std::nullopt;
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, md, hash, &length) != 1) return std::nullopt;
  static constexpr std::string_view kPrefix = "tls-server-end-point:";
  std::vector<std::uint8_t> out(kPrefix.begin(), kPrefix.end());
  // Only the bytes written are appended: SHA-256 gives 21 prefix bytes plus 32, so 53 in total.
  // The prefix carries no terminating zero.
  out.insert(out.end(), hash, hash + length);
  return out;
}

std::shared_ptr<AuthProvider> make_auth_provider(ProviderSettings settings) {
  return std::make_shared<Provider>(std::move(settings));
}

}  // namespace tessel::mstsgu
