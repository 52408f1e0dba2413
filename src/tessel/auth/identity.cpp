#include "tessel/auth/identity.hpp"

#include "tessel/auth/text.hpp"

namespace tessel::auth {

AuthResult<AuthIdentity> AuthIdentity::from_user_name(std::string_view user_name,
                                                      std::optional<std::string_view> domain, SecretString password) {
  constexpr const char* ctx = "user name";
  AuthIdentity identity;
  identity.password = std::move(password);
  std::string_view account = user_name;
  std::string_view own_domain = domain.value_or(std::string_view{});
  if (auto slash = user_name.find('\\'); slash != std::string_view::npos) {
    std::string_view named = user_name.substr(0, slash);
    account = user_name.substr(slash + 1);
    if (!own_domain.empty()) {
      // Compared in upper case, so "corp\ann" agrees with a separate "CORP"; the spelling from the
      // user name is the one kept.
      auto a = to_upper(named), b = to_upper(own_domain);
      if (!a || !b || *a != *b) return auth_err(ctx, AuthErrorCode::InvalidUsername);
    }
    own_domain = named;
  }
  // "A\b\c" leaves "b\c" as the account, which is refused here.
  if (account.empty() || account.find('\\') != std::string_view::npos)
    return auth_err(ctx, AuthErrorCode::InvalidUsername);
  // The converted text is dropped: this only proves that both names can be encoded.
  if (!utf16le(account) || !utf16le(own_domain)) return auth_err(ctx, AuthErrorCode::InvalidUsername);
  identity.user = std::string(account);
  identity.domain = std::string(own_domain);
  return identity;
}

}  // namespace tessel::auth
