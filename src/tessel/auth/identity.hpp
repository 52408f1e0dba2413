// The identity a client authenticates with: an account name, its domain and the password.
#pragma once

#include <optional>
#include <string>

#include "tessel/auth/error.hpp"
#include "tessel/auth/secret.hpp"

namespace tessel::auth {

struct AuthIdentity {
  std::string user;
  // Empty when the account needs none (a local account, or a user principal name).
  std::string domain;
  SecretString password;

  // Forms the identity from a user name and an optional domain. The user name may carry the
  // domain as "DOMAIN\user"; a user principal name ("user@example.com") is kept whole. Refused:
  // an empty account name, malformed UTF-8, and a "DOMAIN\user" whose domain differs from the
  // one given separately.
  static AuthResult<AuthIdentity> from_user_name(std::string_view user_name, std::optional<std::string_view> domain,
                                                 SecretString password);
};

}  // namespace tessel::auth
