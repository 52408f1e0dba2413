#include "tessel/auth/credssp.hpp"

#include <openssl/crypto.h>

#include "tessel/auth/crypto.hpp"
#include "tessel/auth/text.hpp"

namespace tessel::auth {
namespace {

// The binding texts, each with its terminating NUL.
constexpr char kClientServerMagic[] = "CredSSP Client-To-Server Binding Hash";
constexpr char kServerClientMagic[] = "CredSSP Server-To-Client Binding Hash";

template <std::size_t N>
core::Bytes magic(const char (&text)[N]) {
  return core::Bytes(reinterpret_cast<const std::uint8_t*>(text), N);
}

std::vector<std::uint8_t> hash_binding(core::Bytes magic_text, core::Bytes nonce, core::Bytes public_key) {
  Digest32 hash = sha256({magic_text, nonce, public_key});
  return std::vector<std::uint8_t>(hash.begin(), hash.end());
}

}  // namespace

PublicKeyBinding binding_for_version(std::uint32_t version) {
  return version >= 5 ? PublicKeyBinding::NonceHash : PublicKeyBinding::EncryptedKey;
}

std::vector<std::uint8_t> client_binding_value(PublicKeyBinding binding, core::Bytes public_key, core::Bytes nonce) {
  if (binding == PublicKeyBinding::NonceHash) return hash_binding(magic(kClientServerMagic), nonce, public_key);
  return std::vector<std::uint8_t>(public_key.begin(), public_key.end());
}

std::vector<std::uint8_t> server_binding_value(PublicKeyBinding binding, core::Bytes public_key, core::Bytes nonce) {
  if (binding == PublicKeyBinding::NonceHash) return hash_binding(magic(kServerClientMagic), nonce, public_key);
  std::vector<std::uint8_t> out(public_key.begin(), public_key.end());
  if (!out.empty()) ++out[0];
  return out;
}

CredsspGenerator::Step CredsspGenerator::start() {
  if (started_) return auth_err("CredSSP", AuthErrorCode::InvalidState);
  started_ = true;
  return client_->step(std::move(request_));
}

CredsspGenerator::Step CredsspGenerator::resume(std::vector<std::uint8_t>) {
  // Only Kerberos asks for network requests; the NTLM exchange never yields one to resume.
  return auth_err("CredSSP", AuthErrorCode::InvalidState);
}

CredsspClient::CredsspClient(std::vector<std::uint8_t> server_public_key, AuthIdentity identity, std::string spn,
                             std::optional<std::string> workstation)
    : server_public_key_(std::move(server_public_key)),
      identity_(identity),
      ntlm_(std::make_unique<ntlm::NtlmClient>(std::move(identity), std::move(spn), std::move(workstation))),
      random_([](core::MutBytes out) { return random_bytes(out); }) {}

CredsspClient::CredsspClient(CredsspClient&&) noexcept = default;
CredsspClient& CredsspClient::operator=(CredsspClient&&) noexcept = default;
CredsspClient::~CredsspClient() = default;

AuthResult<CredsspClient> CredsspClient::create(std::vector<std::uint8_t> server_public_key, AuthIdentity identity,
                                                AuthPackage package, std::string service_principal_name) {
  if (server_public_key.empty()) return auth_err("CredSSP", AuthErrorCode::InvalidState);
  if (const auto* ntlm = std::get_if<NtlmConfig>(&package))
    return CredsspClient(std::move(server_public_key), std::move(identity), std::move(service_principal_name),
                         ntlm->client_computer_name);
  // SPNEGO with Kerberos is not part of this provider yet.
  return auth_err("CredSSP Negotiate", AuthErrorCode::Unsupported);
}

void CredsspClient::set_random_source(ntlm::RandomSource source) {
  random_ = source;
  ntlm_->set_random_source(std::move(source));
}

AuthResult<ProcessResult> CredsspClient::step(TsRequest request) {
  constexpr const char* ctx = "CredSSP";
  if (request.error_code) {
    AuthError err(ctx, AuthErrorKind{AuthErrorCode::ServerError, *request.error_code});
    return std::unexpected(std::move(err));
  }
  switch (phase_) {
    case Phase::Negotiate: {
      TsRequest out;
      out.nego_tokens.push_back(TESSEL_TRY(ntlm_->negotiate()));
      phase_ = Phase::Authenticate;
      return ProcessResult{ClientState::ReplyNeeded, std::move(out)};
    }
    case Phase::Authenticate: {
      if (request.nego_tokens.empty()) return auth_err("CredSSP challenge", AuthErrorCode::InvalidToken);
      TsRequest out;
      out.nego_tokens.push_back(TESSEL_TRY(ntlm_->authenticate(request.nego_tokens.front())));
      // The binding follows the lower of the two versions.
      binding_ = binding_for_version(std::min(request.version, kTsRequestVersion));
      if (binding_ == PublicKeyBinding::NonceHash) {
        TESSEL_TRY(random_(nonce_));
        out.client_nonce = std::vector<std::uint8_t>(nonce_.begin(), nonce_.end());
      }
      out.pub_key_auth = ntlm_->security()->seal(client_binding_value(binding_, server_public_key_, nonce_));
      phase_ = Phase::Credentials;
      return ProcessResult{ClientState::ReplyNeeded, std::move(out)};
    }
    case Phase::Credentials: {
      auto result = credentials_message(request);
      if (result) phase_ = Phase::Done;
      return result;
    }
    case Phase::Done:
      break;
  }
  return auth_err(ctx, AuthErrorCode::InvalidState);
}

AuthResult<ProcessResult> CredsspClient::credentials_message(const TsRequest& request) {
  constexpr const char* ctx = "CredSSP public key";
  if (!request.pub_key_auth) return auth_err(ctx, AuthErrorCode::InvalidToken);
  std::vector<std::uint8_t> answer = TESSEL_TRY(ntlm_->security()->unseal(*request.pub_key_auth));
  std::vector<std::uint8_t> expected = server_binding_value(binding_, server_public_key_, nonce_);
  if (answer.size() != expected.size() || CRYPTO_memcmp(answer.data(), expected.data(), answer.size()) != 0)
    return auth_err(ctx, AuthErrorCode::PublicKeyMismatch);

  auto domain = utf16le(identity_.domain);
  auto user = utf16le(identity_.user);
  auto password = utf16le(identity_.password.expose());
  if (!domain || !user || !password) return auth_err("CredSSP credentials", AuthErrorCode::InvalidUsername);
  TsPasswordCreds password_creds{SecretBytes(std::move(*domain)), SecretBytes(std::move(*user)),
                                 SecretBytes(std::move(*password))};
  TsCredentials credentials{TsCredentials::kPassword, password_creds.to_der()};
  SecretBytes encoded = credentials.to_der();

  TsRequest out;
  out.auth_info = ntlm_->security()->seal(encoded.bytes());
  return ProcessResult{ClientState::FinalMessage, std::move(out)};
}

}  // namespace tessel::auth
