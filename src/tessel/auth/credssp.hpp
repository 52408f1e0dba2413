// The client side of CredSSP as a step object without input or output of its own.
//
// The client is created from the server's public key (the subjectPublicKey of the TLS
// certificate), the identity, the security package and the service principal name
// ("TERMSRV/<server>"). Each server TSRequest is processed by a generator: it either yields a
// network request (a Kerberos KDC exchange the caller carries out and answers with `resume`) or
// completes with the next client TSRequest, marked as expecting a reply or as the final message
// that carries the delegated credentials. NTLM never yields a network request; Negotiate yields
// them while Kerberos gets its tickets, before its first token.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessel/auth/error.hpp"
#include "tessel/auth/identity.hpp"
#include "tessel/auth/network.hpp"
#include "tessel/auth/ntlm/ntlm.hpp"
#include "tessel/auth/spnego.hpp"
#include "tessel/auth/ts_request.hpp"
#include "tessel/core/cursor.hpp"

namespace tessel::auth {

// The security package run inside CredSSP.
struct NtlmConfig {
  // Sent as the NTLM workstation name, if any.
  std::optional<std::string> client_computer_name;
};

struct KerberosSettings {
  std::optional<std::string> kdc_url;
  std::string client_computer_name;
};

// SPNEGO with Kerberos (and NTLM as its fallback).
struct NegotiateConfig {
  KerberosSettings kerberos;
  std::string client_computer_name;
};

using AuthPackage = std::variant<NtlmConfig, NegotiateConfig>;

enum class ClientState {
  // A server TSRequest answers this one.
  ReplyNeeded,
  // This TSRequest carries the delegated credentials and ends the exchange.
  FinalMessage,
};

struct ProcessResult {
  ClientState state;
  TsRequest ts_request;
};

// Which binding of the server public key a CredSSP version uses.
enum class PublicKeyBinding {
  // Versions 2 to 4: the key itself is sealed; the server answers with its first byte plus one.
  EncryptedKey,
  // Versions 5 and 6: SHA-256 hashes of a magic text, the client nonce and the key.
  NonceHash,
};

PublicKeyBinding binding_for_version(std::uint32_t version);

// The value the client seals into pubKeyAuth, and the one it expects back from the server.
std::vector<std::uint8_t> client_binding_value(PublicKeyBinding binding, core::Bytes public_key, core::Bytes nonce);
std::vector<std::uint8_t> server_binding_value(PublicKeyBinding binding, core::Bytes public_key, core::Bytes nonce);

class CredsspClient;

// One step of the provider, from a server TSRequest to the next client TSRequest. Holds the
// client exclusively until it completes.
class CredsspGenerator {
 public:
  // A yielded network request, or the completed step.
  using Step = std::variant<NetworkRequest, AuthResult<ProcessResult>>;

  Step start();
  // Continues after a yielded network request with the reply bytes.
  Step resume(std::vector<std::uint8_t> reply);

 private:
  friend class CredsspClient;
  CredsspGenerator(CredsspClient& client, TsRequest request) : client_(&client), request_(std::move(request)) {}

  CredsspClient* client_;
  TsRequest request_;
  bool started_ = false;
};

class CredsspClient {
 public:
  static AuthResult<CredsspClient> create(std::vector<std::uint8_t> server_public_key, AuthIdentity identity,
                                          AuthPackage package, std::string service_principal_name);

  CredsspClient(CredsspClient&&) noexcept;
  CredsspClient& operator=(CredsspClient&&) noexcept;
  ~CredsspClient();

  CredsspGenerator process(TsRequest request) { return CredsspGenerator(*this, std::move(request)); }

  // Fixes the client's random choices (nonce, NTLM challenge and session key) in tests.
  void set_random_source(ntlm::RandomSource source);

 private:
  friend class CredsspGenerator;
  enum class Phase { Negotiate, Authenticate, Credentials, Done };

  CredsspClient(std::vector<std::uint8_t> server_public_key, AuthIdentity identity);

  CredsspGenerator::Step step(TsRequest request);
  CredsspGenerator::Step resume(std::vector<std::uint8_t> reply);
  CredsspGenerator::Step first_message(NegotiateClient::Step token);
  AuthResult<ProcessResult> authenticate(const TsRequest& request);
  AuthResult<ProcessResult> credentials_message(const TsRequest& request);
  // TSCredentials with the password, or with the PIN and the card's names.
  AuthResult<SecretBytes> delegated_credentials() const;
  bool established() const;
  AuthResult<std::vector<std::uint8_t>> wrap(core::Bytes message);
  AuthResult<std::vector<std::uint8_t>> unwrap(core::Bytes token);

  std::vector<std::uint8_t> server_public_key_;
  AuthIdentity identity_;
  // Exactly one of the two runs the exchange.
  std::unique_ptr<ntlm::NtlmClient> ntlm_;
  std::unique_ptr<NegotiateClient> negotiate_;
  ntlm::RandomSource random_;
  Phase phase_ = Phase::Negotiate;
  // A KDC request of the first step is out; `resume` continues it.
  bool awaiting_network_ = false;
  PublicKeyBinding binding_ = PublicKeyBinding::NonceHash;
  std::array<std::uint8_t, 32> nonce_{};
};

}  // namespace tessel::auth
