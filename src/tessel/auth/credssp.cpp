/*
 * Runs the client's side of CredSSP: it authenticates, proves which server public key it saw,
 * checks the server's matching proof, and only then sends the user's credentials. The generator
 * passes control to the client, whose phase decides how the next server message is read. A
 * Kerberos exchange may interrupt the first phase with a network request, and the caller then
 * continues through resume instead of step. The binding kind and nonce chosen for the client's
 * proof are kept, because the server's answer is checked against them.
 */
#include "tessel/auth/credssp.hpp"

#include <openssl/crypto.h>

#include "tessel/auth/crypto.hpp"
#include "tessel/auth/text.hpp"

namespace tessel::auth {
namespace {

// The binding texts, each with its terminating NUL.
constexpr char kClientServerMagic[] = "CredSSP Client-To-Server Binding Hash";
constexpr char kServerClientMagic[] = "CredSSP Server-To-Client Binding Hash";

// N counts the terminating NUL, which is part of the hashed text. Taking a pointer and its strlen
// instead would drop that byte and change every binding hash.
template <std::size_t N>
core::Bytes magic(const char (&text)[N]) {
  return core::Bytes(reinterpret_cast<const std::uint8_t*>(text), N);
}

// The order of the three inputs is fixed by the protocol; the server's hash matches only if it is
// computed over the same sequence.
std::vector<std::uint8_t> hash_binding(core::Bytes magic_text, core::Bytes nonce, core::Bytes public_key) {
  Digest32 hash = sha256({magic_text, nonce, public_key});
  return std::vector<std::uint8_t>(hash.begin(), hash.end());
}

}  // namespace

// Version 4 gives EncryptedKey, 5 and 6 give NonceHash. The caller passes the version both sides
// can speak, not simply its own.
PublicKeyBinding binding_for_version(std::uint32_t version) {
  return version >= 5 ? PublicKeyBinding::NonceHash : PublicKeyBinding::EncryptedKey;
}

std::vector<std::uint8_t> client_binding_value(PublicKeyBinding binding, core::Bytes public_key, core::Bytes nonce) {
  if (binding == PublicKeyBinding::NonceHash) return hash_binding(magic(kClientServerMagic), nonce, public_key);
  return std::vector<std::uint8_t>(public_key.begin(), public_key.end());
}

// The server's value differs from the client's in both modes, by the text or by the first byte, so
// the client's own value sent back does not pass as an answer.
std::vector<std::uint8_t> server_binding_value(PublicKeyBinding binding, core::Bytes public_key, core::Bytes nonce) {
  if (binding == PublicKeyBinding::NonceHash) return hash_binding(magic(kServerClientMagic), nonce, public_key);
  std::vector<std::uint8_t> out(public_key.begin(), public_key.end());
  // Only this byte changes: 0x30 becomes 0x31, and 0xff wraps to 0x00 without a carry into the
  // next byte.
  if (!out.empty()) ++out[0];
  return out;
}

// The stored request is moved out here, so a generator can start only once, even if the step
// fails.
CredsspGenerator::Step CredsspGenerator::start() {
  if (started_) return auth_err("CredSSP", AuthErrorCode::InvalidState);
  started_ = true;
  return client_->step(std::move(request_));
}

CredsspGenerator::Step CredsspGenerator::resume(std::vector<std::uint8_t> reply) {
  if (!started_) return auth_err("CredSSP", AuthErrorCode::InvalidState);
  return client_->resume(std::move(reply));
}

CredsspClient::CredsspClient(std::vector<std::uint8_t> server_public_key, AuthIdentity identity)
    : server_public_key_(std::move(server_public_key)),
      identity_(std::move(identity)),
      random_([](core::MutBytes out) { return random_bytes(out); }) {}

CredsspClient::CredsspClient(CredsspClient&&) noexcept = default;
CredsspClient& CredsspClient::operator=(CredsspClient&&) noexcept = default;
CredsspClient::~CredsspClient() = default;

AuthResult<CredsspClient> CredsspClient::create(std::vector<std::uint8_t> server_public_key, AuthIdentity identity,
                                                AuthPackage package, std::string service_principal_name) {
  if (server_public_key.empty()) return auth_err("CredSSP", AuthErrorCode::InvalidState);
  // The identity is copied here and moved into the mechanism below: the client needs its own copy
  // later, when it encodes the credentials to delegate.
  CredsspClient client(std::move(server_public_key), identity);
  if (const auto* ntlm = std::get_if<NtlmConfig>(&package)) {
    // NTLM has no way to prove a key: a smart card needs Kerberos.
    if (identity.smart_card) return auth_err("CredSSP smart card logon with NTLM", AuthErrorCode::Unsupported);
    // Exactly one of ntlm_ and negotiate_ is set. Other methods test ntlm_ and otherwise use
    // negotiate_ without a check.
    client.ntlm_ = std::make_unique<ntlm::NtlmClient>(std::move(identity), std::move(service_principal_name),
                                                      ntlm->client_computer_name);
  } else {
    const auto& negotiate = std::get<NegotiateConfig>(package);
    client.negotiate_ = std::make_unique<NegotiateClient>(std::move(identity), std::move(service_principal_name),
                                                          negotiate.kerberos.kdc_url, negotiate.client_computer_name);
  }
  return client;
}

// Covers the binding nonce as well as the mechanism's own random values, so it has to be called
// before the steps that draw them.
void CredsspClient::set_random_source(ntlm::RandomSource source) {
  random_ = source;
  if (ntlm_) ntlm_->set_random_source(source);
  if (negotiate_) negotiate_->set_random_source(std::move(source));
}

bool CredsspClient::established() const { return ntlm_ ? ntlm_->security() != nullptr : negotiate_->established(); }

// Needs an established mechanism: until then NTLM has no security context to seal with. The same
// holds for unwrap.
AuthResult<std::vector<std::uint8_t>> CredsspClient::wrap(core::Bytes message) {
  if (ntlm_) return ntlm_->security()->seal(message);
  return negotiate_->wrap(message);
}

AuthResult<std::vector<std::uint8_t>> CredsspClient::unwrap(core::Bytes token) {
  if (ntlm_) return ntlm_->security()->unseal(token);
  return negotiate_->unwrap(token);
}

CredsspGenerator::Step CredsspClient::step(TsRequest request) {
  constexpr const char* ctx = "CredSSP";
  if (awaiting_network_) return auth_err(ctx, AuthErrorCode::InvalidState);
  // An error reported by the server ends the step in any phase, before tokens or proofs in the
  // same message are looked at.
  if (request.error_code) {
    AuthError err(ctx, AuthErrorKind{AuthErrorCode::ServerError, *request.error_code});
    return std::unexpected(std::move(err));
  }
  switch (phase_) {
    case Phase::Negotiate:
      if (ntlm_) return first_message(ntlm_->negotiate());
      return first_message(negotiate_->start());
    case Phase::Authenticate:
      return authenticate(request);
    case Phase::Credentials: {
      auto result = credentials_message(request);
      // Only success moves on to Done, after which every further step is refused as InvalidState.
      phase_ = result ? Phase::Done : phase_;
      return result;
    }
    case Phase::Done:
      break;
  }
  return auth_err(ctx, AuthErrorCode::InvalidState);
}

CredsspGenerator::Step CredsspClient::resume(std::vector<std::uint8_t> reply) {
  if (!awaiting_network_ || !negotiate_) return auth_err("CredSSP", AuthErrorCode::InvalidState);
  // Cleared before the mechanism continues, because first_message sets it again if the reply leads
  // to another network request.
  awaiting_network_ = false;
  return first_message(negotiate_->resume(std::move(reply)));
}

// Turns the mechanism's opening result into a step. A network request leaves the phase at
// Negotiate, since there is no token for the server yet; the first token moves it to Authenticate.
CredsspGenerator::Step CredsspClient::first_message(NegotiateClient::Step token) {
  if (auto* request = std::get_if<NetworkRequest>(&token)) {
    awaiting_network_ = true;
    return std::move(*request);
  }
  auto& bytes = std::get<AuthResult<std::vector<std::uint8_t>>>(token);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  TsRequest out;
  out.nego_tokens.push_back(std::move(*bytes));
  phase_ = Phase::Authenticate;
  return ProcessResult{ClientState::ReplyNeeded, std::move(out)};
}

// May run for several round trips: the phase stays at Authenticate until the mechanism is
// established. The message that completes it also carries the client's key proof, along with the
// last token if there is one.
AuthResult<ProcessResult> CredsspClient::authenticate(const TsRequest& request) {
  if (request.nego_tokens.empty()) return auth_err("CredSSP challenge", AuthErrorCode::InvalidToken);
  TsRequest out;
  auto answered =
      ntlm_ ? ntlm_->authenticate(request.nego_tokens.front()) : negotiate_->accept(request.nego_tokens.front());
  if (!answered) return std::unexpected(std::move(answered).error());
  std::vector<std::uint8_t> token = std::move(*answered);
  if (!token.empty()) out.nego_tokens.push_back(std::move(token));
  if (!established()) {
    // Nothing to say and not done would stall both sides.
    if (out.nego_tokens.empty()) return auth_err("CredSSP challenge", AuthErrorCode::InvalidToken);
    return ProcessResult{ClientState::ReplyNeeded, std::move(out)};
  }
  // The binding follows the lower of the two versions.
  binding_ = binding_for_version(std::min(request.version, kTsRequestVersion));
  // A server at version 3 gets the key itself, sealed, and no nonce. With NonceHash the nonce is
  // sent along, as the server needs it to compute both hashes.
  if (binding_ == PublicKeyBinding::NonceHash) {
    TESSEL_TRY(random_(nonce_));
    out.client_nonce = std::vector<std::uint8_t>(nonce_.begin(), nonce_.end());
  }
  out.pub_key_auth = TESSEL_TRY(wrap(client_binding_value(binding_, server_public_key_, nonce_)));
  phase_ = Phase::Credentials;
  return ProcessResult{ClientState::ReplyNeeded, std::move(out)};
}

AuthResult<ProcessResult> CredsspClient::credentials_message(const TsRequest& request) {
  constexpr const char* ctx = "CredSSP public key";
  TsRequest out;
  // Negotiate's last word (the server's mechListMIC) may travel with the server's binding.
  if (negotiate_ && !request.nego_tokens.empty()) {
    // Taken before the binding is unwrapped, so that the mechanism has seen the server's last
    // token first.
    std::vector<std::uint8_t> token = TESSEL_TRY(negotiate_->accept(request.nego_tokens.front()));
    if (!token.empty()) out.nego_tokens.push_back(std::move(token));
  }
  if (!request.pub_key_auth) return auth_err(ctx, AuthErrorCode::InvalidToken);
  std::vector<std::uint8_t> answer = TESSEL_TRY(unwrap(*request.pub_key_auth));
  std::vector<std::uint8_t> expected = server_binding_value(binding_, server_public_key_, nonce_);
  // The sizes are compared first because CRYPTO_memcmp reads the same count from both buffers. Its
  // running time does not depend on where they differ.
  if (answer.size() != expected.size() || CRYPTO_memcmp(answer.data(), expected.data(), answer.size()) != 0)
    return auth_err(ctx, AuthErrorCode::PublicKeyMismatch);

  // The credentials are encoded only after the server's proof has matched; an earlier return
  // leaves them out of any message.
  SecretBytes encoded = TESSEL_TRY(delegated_credentials());
  out.auth_info = TESSEL_TRY(wrap(encoded.bytes()));
  return ProcessResult{ClientState::FinalMessage, std::move(out)};
}

// Encodes the credentials in two layers: the inner structure holds a password or a smart card
// logon, and the outer one names which kind it is.
AuthResult<SecretBytes> CredsspClient::delegated_credentials() const {
  constexpr const char* ctx = "CredSSP credentials";
  if (const auto& card = identity_.smart_card) {
    // The PIN, and where the key lives; the server finds the user from the card itself.
    auto pin = utf16le(identity_.password.expose());
    // For a smart card the identity's password field holds the PIN. Any text that cannot be
    // converted, PIN and names included, is reported as InvalidUsername.
    if (!pin) return auth_err(ctx, AuthErrorCode::InvalidUsername);
    TsSmartCardCreds creds;
    creds.pin = SecretBytes(std::move(*pin));
    creds.csp_data.key_spec = card->key_spec;
    auto name = [&](const std::string& text) -> AuthResult<std::vector<std::uint8_t>> {
      auto bytes = utf16le(text);
      if (!bytes) return auth_err(ctx, AuthErrorCode::InvalidUsername);
      return std::move(*bytes);
    };
    // The card name is optional and stays unset when absent; the reader, container and provider
    // names are always filled in.
    if (card->card_name) creds.csp_data.card_name = TESSEL_TRY(name(*card->card_name));
    creds.csp_data.reader_name = TESSEL_TRY(name(card->reader_name));
    creds.csp_data.container_name = TESSEL_TRY(name(card->container_name));
    creds.csp_data.csp_name = TESSEL_TRY(name(card->csp_name));
    return TsCredentials{TsCredentials::kSmartCard, creds.to_der()}.to_der();
  }
  auto domain = utf16le(identity_.domain);
  auto user = utf16le(identity_.user);
  auto password = utf16le(identity_.password.expose());
  if (!domain || !user || !password) return auth_err(ctx, AuthErrorCode::InvalidUsername);
  TsPasswordCreds password_creds{SecretBytes(std::move(*domain)), SecretBytes(std::move(*user)),
                                 SecretBytes(std::move(*password))};
  return TsCredentials{TsCredentials::kPassword, password_creds.to_der()}.to_der();
}

}  // namespace tessel::auth
