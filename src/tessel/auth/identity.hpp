// The identity a client authenticates with: an account name, its domain and the password, or a
// smart card and its PIN.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel/auth/error.hpp"
#include "tessel/auth/secret.hpp"

namespace tessel::auth {

// A smart card emulated in software: the user's certificate and RSA key, the PIN the card unlocks
// its key for, and the names the delegated credentials give the card. Logging on with it needs
// Kerberos (PKINIT); NTLM cannot carry it.
struct SoftwareSmartCard {
  // AT_KEYEXCHANGE: the key pair of a logon certificate.
  static constexpr std::uint32_t kKeyExchange = 1;

  // X.509, DER.
  std::vector<std::uint8_t> certificate;
  // RSA, PKCS#1 DER.
  SecretBytes private_key;
  SecretString pin;
  std::uint32_t key_spec = kKeyExchange;
  std::optional<std::string> card_name;
  std::string reader_name;
  std::string container_name;
  std::string csp_name;
};

struct AuthIdentity {
  std::string user;
  // Empty when the account needs none (a local account, or a user principal name).
  std::string domain;
  // The password, or the PIN entered for the smart card.
  SecretString password;
  std::optional<SoftwareSmartCard> smart_card;

  // Forms the identity from a user name and an optional domain. The user name may carry the
  // domain as "DOMAIN\user"; a user principal name ("user@example.com") is kept whole. Refused:
  // an empty account name, malformed UTF-8, and a "DOMAIN\user" whose domain differs from the
  // one given separately.
  static AuthResult<AuthIdentity> from_user_name(std::string_view user_name, std::optional<std::string_view> domain,
                                                 SecretString password);
};

}  // namespace tessel::auth
