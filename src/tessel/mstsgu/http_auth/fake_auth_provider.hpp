// A scripted authentication provider for tests: tokens are readable texts, and each context
// records what it was given.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel/mstsgu/http_auth/http_auth.hpp"

namespace tessel::mstsgu::test {

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string text(core::Bytes b) { return {b.begin(), b.end()}; }

struct FakeScript {
  // Negotiate: the first call fails (no Kerberos and no NTLM inside, say).
  bool negotiate_fails = false;
  // Negotiate: the context is carried by Kerberos (mutual authentication pending).
  bool kerberos = false;
  // Negotiate: KDC round trips the first call asks for.
  int kdc_requests = 0;
  bool refuse_parse = false;
  bool refuse_make = false;
  bool refuse_credentials = false;
  // The status a step reports instead of success (0 keeps the script's own).
  std::uint32_t forced_status = 0;
  // Inputs every context was given, in order ("<none>" for no input).
  std::vector<std::string> inputs;
  std::vector<std::string> identities;
  std::vector<std::string> workstations;
  int kdc_sent = 0;
};

// NTLM: no input → continue, "NEGOTIATE"; an input → success, "AUTHENTICATE(<input>)".
// Negotiate: first call → continue, "SPNEGO-INIT"; then "final-ok" → success with no token,
// "final-bad" → continue, "more" → continue, "SPNEGO-MORE"; anything else → success, "SPNEGO-LAST".
class FakeContext final : public AuthContext {
 public:
  FakeContext(FakeScript& script, bool negotiate) : script_(script), negotiate_(negotiate) {}

  auth::AuthResult<void> acquire_credentials(auth::AuthIdentity identity) override {
    if (script_.refuse_credentials) return auth::auth_err("fake credentials", auth::AuthErrorCode::LogonDenied);
    script_.identities.push_back(identity.domain + "\\" + identity.user);
    return {};
  }

  ProviderStep initialize(const std::optional<std::string>&, core::Bytes input) override {
    script_.inputs.push_back(input.empty() ? "<none>" : text(input));
    if (negotiate_ && calls_ == 0 && script_.kdc_requests > 0) {
      pending_ = script_.kdc_requests;
      ++calls_;
      return auth::NetworkRequest{auth::NetworkProtocol::Tcp, "tcp://kdc", bytes("AS-REQ")};
    }
    return answer(input);
  }

  ProviderStep resume(std::vector<std::uint8_t>) override {
    if (--pending_ > 0) return auth::NetworkRequest{auth::NetworkProtocol::Tcp, "tcp://kdc", bytes("TGS-REQ")};
    return out(kSecIContinueNeeded, "SPNEGO-INIT");
  }

  bool uses_kerberos() const override { return negotiate_ && script_.kerberos; }

 private:
  ProviderStep out(std::uint32_t status, std::string_view token) {
    if (script_.forced_status != 0) return InitializeOutput{script_.forced_status, "SEC_E_LOGON_DENIED", bytes(token)};
    return InitializeOutput{status, status == kSecEOk ? "SEC_E_OK" : "SEC_I_CONTINUE_NEEDED", bytes(token)};
  }

  ProviderStep answer(core::Bytes input) {
    const int call = calls_++;
    if (!negotiate_) {
      if (input.empty()) return out(kSecIContinueNeeded, "NEGOTIATE");
      return out(kSecEOk, "AUTHENTICATE(" + text(input) + ")");
    }
    if (call == 0) {
      if (script_.negotiate_fails) return auth::auth_err("fake negotiate", auth::AuthErrorCode::KerberosUnavailable);
      return out(kSecIContinueNeeded, "SPNEGO-INIT");
    }
    const std::string in = text(input);
    if (in == "final-ok") return out(kSecEOk, "");
    if (in == "final-bad") return out(kSecIContinueNeeded, "");
    if (in == "more") return out(kSecIContinueNeeded, "SPNEGO-MORE");
    return out(kSecEOk, "SPNEGO-LAST");
  }

  FakeScript& script_;
  bool negotiate_;
  int calls_ = 0;
  int pending_ = 0;
};

class FakeProvider final : public AuthProvider {
 public:
  explicit FakeProvider(FakeScript& script) : script_(script) {}

  auth::AuthResult<auth::AuthIdentity> parse_user_name(std::string_view user,
                                                       const auth::SecretString& password) override {
    if (script_.refuse_parse) return auth::auth_err("fake parse", auth::AuthErrorCode::InvalidUsername);
    return auth::AuthIdentity::from_user_name(user, std::nullopt, password);
  }
  auth::AuthResult<auth::AuthIdentity> make_user_name(std::string_view user,
                                                      const auth::SecretString& password) override {
    if (script_.refuse_make) return auth::auth_err("fake make", auth::AuthErrorCode::InvalidUsername);
    return auth::AuthIdentity{std::string(user), "", password, std::nullopt};
  }
  std::unique_ptr<AuthContext> new_ntlm() override { return std::make_unique<FakeContext>(script_, false); }
  auth::AuthResult<std::unique_ptr<AuthContext>> new_negotiate(std::optional<std::string> workstation) override {
    script_.workstations.push_back(workstation.value_or("<none>"));
    return std::make_unique<FakeContext>(script_, true);
  }
  auth::AuthResult<std::vector<std::uint8_t>> send(const auth::NetworkRequest&) override {
    ++script_.kdc_sent;
    return bytes("KDC-REPLY");
  }

 private:
  FakeScript& script_;
};

}  // namespace tessel::mstsgu::test
