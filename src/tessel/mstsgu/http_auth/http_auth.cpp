/*
 * Drives one gateway authentication exchange from the first challenge to the final response. The
 * first 401 goes to from_challenges, which picks a scheme and creates the context; later 401s go
 * to step_www_authenticate, and the closing response to finish_www_authenticate. All of them get
 * their tokens through initialize, the one place that calls the security context, serves its
 * network requests and sets complete_. Once set, complete_ stays set and turns further steps into
 * no-ops. Extended authentication uses the same context but passes raw tokens instead of header
 * values.
 */
#include "tessel/mstsgu/http_auth/http_auth.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>

#include "tessel/async/io_error.hpp"
#include "tessel/mstsgu/http_auth/base64.hpp"
#include "tessel/mstsgu/http_auth/challenge.hpp"

namespace tessel::mstsgu {
namespace {

GwError gw_error(const char* context, GwErrorKind kind) { return GwError(context, std::move(kind)); }

// Checks the structure only: the lead byte gives the length, and the bytes after it must be
// continuation bytes. D0 BF passes (D0 >> 5 is 6, so two bytes); a stray 80 gives length 0 and
// fails.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Holds the token of one matched challenge: the last token wins, and a bare challenge counts as
// an empty token unless a token is already held.
struct TokenSlot {
  bool offered = false;
  std::optional<std::vector<std::uint8_t>> token;
};

GwResult<void> take_challenge(TokenSlot& slot, const std::string& rest, const char* decode_context) {
  slot.offered = true;
  if (rest.empty()) {
    // After every successful call the slot holds a token, even if empty, so callers may
    // dereference it whenever `offered` is set.
    if (!slot.token) slot.token.emplace();
    return {};
  }
  auto decoded = base64_decode(rest);
  if (!decoded) return std::unexpected(GwErrorExt::custom(decode_context, std::move(decoded).error()));
  slot.token = std::move(*decoded);
  return {};
}

}  // namespace

std::string workstation_name() {
  if (auto v = env_text("COMPUTERNAME")) return *v;
  if (auto v = env_text("HOSTNAME")) return *v;
  return "TESSEL";
}

GwResult<auth::AuthIdentity> auth_identity(AuthProvider& provider, std::string_view user,
                                           const auth::SecretString& password) {
  // The parser's error is dropped here; if the second attempt fails too, only that one's error is
  // reported.
  if (auto parsed = provider.parse_user_name(user, password)) return std::move(*parsed);
  auto whole = provider.make_user_name(user, password);
  if (!whole) return std::unexpected(GwErrorExt::custom(ctx::parse_gateway_username, std::move(whole).error()));
  return std::move(*whole);
}

GatewayHttpAuth::GatewayHttpAuth(std::shared_ptr<AuthProvider> provider, std::unique_ptr<AuthContext> context,
                                 Kind kind, std::optional<std::string> target_name)
    : provider_(std::move(provider)),
      context_(std::move(context)),
      kind_(kind),
      target_name_(std::move(target_name)),
      scheme_(kind == Kind::Negotiate ? "Negotiate" : "NTLM") {}

GwResult<GatewayHttpAuth> GatewayHttpAuth::new_ntlm(std::shared_ptr<AuthProvider> provider, std::string_view user,
                                                    const auth::SecretString& password,
                                                    std::optional<std::string> target_name) {
  auto identity = auth_identity(*provider, user, password);
  if (!identity) return std::unexpected(std::move(identity).error());
  auto context = provider->new_ntlm();
  // Credentials must be in place before the object exists, so a GatewayHttpAuth is ready for
  // initialize from the start. No token has been made yet at this point.
  if (auto acquired = context->acquire_credentials(std::move(*identity)); !acquired)
    return std::unexpected(GwErrorExt::custom(ctx::acquire_ntlm_credentials, std::move(acquired).error()));
  return GatewayHttpAuth(std::move(provider), std::move(context), Kind::Ntlm, std::move(target_name));
}

GwResult<GatewayHttpAuth> GatewayHttpAuth::new_extended_auth_ntlm(std::shared_ptr<AuthProvider> provider,
                                                                  std::string_view user,
                                                                  const auth::SecretString& password) {
  return new_ntlm(std::move(provider), user, password, std::nullopt);
}

GwResult<std::pair<std::optional<GatewayHttpAuth>, AuthStep>> GatewayHttpAuth::from_challenges(
    std::shared_ptr<AuthProvider> provider, const GatewayCredentials& credentials,
    const std::optional<std::string>& target_name, const std::vector<std::string>& values) {
  using Result = std::pair<std::optional<GatewayHttpAuth>, AuthStep>;
  if (credentials.smart_card)
    return std::unexpected(gw_error(ctx::smartcard_feature_missing, {GwErrorKind::UnsupportedFeature{}}));

  // All values are read before a scheme is chosen, so the order of the offers does not matter. It
  // also means that an undecodable NTLM token fails the call even when Negotiate is offered and
  // well formed.
  TokenSlot negotiate, ntlm;
  bool basic = false;
  for (const auto& value : values) {
    for (const auto& challenge : split_challenge_list(value)) {
      if (auto rest = split_auth_challenge(challenge, "Negotiate")) {
        TESSEL_TRY(take_challenge(negotiate, *rest, ctx::decode_negotiate_challenge));
      } else if (auto rest = split_auth_challenge(challenge, "NTLM")) {
        TESSEL_TRY(take_challenge(ntlm, *rest, ctx::decode_ntlm_challenge));
      } else if (split_auth_challenge(challenge, "Basic")) {
        basic = true;
      }
    }
  }

  if (negotiate.offered) {
    auto identity = auth_identity(*provider, credentials.user, credentials.password);
    // Failures up to the initialize call end the whole attempt, even when NTLM is offered; only a
    // failed initialize reaches the fallback.
    if (!identity) return std::unexpected(std::move(identity).error());
    auto context = provider->new_negotiate(workstation_name());
    if (!context) return std::unexpected(GwErrorExt::custom(ctx::create_negotiate_package, std::move(context).error()));
    if (auto acquired = (*context)->acquire_credentials(std::move(*identity)); !acquired)
      return std::unexpected(GwErrorExt::custom(ctx::acquire_negotiate_credentials, std::move(acquired).error()));
    GatewayHttpAuth auth(provider, std::move(*context), Kind::Negotiate, target_name);
    std::optional<core::Bytes> input;
    // A bare "Negotiate" left an empty token, which counts as no input.
    if (!negotiate.token->empty()) input = core::Bytes(*negotiate.token);
    auto output = auth.initialize(input);
    if (output) {
      // The header is formatted before the token is wiped and before `auth` is moved out, since it
      // needs both the token and the context's scheme name.
      AuthStep step{AuthStep::Header{auth.format_authorization(*output)}};
      auth::wipe(*output);
      return Result(std::move(auth), std::move(step));
    }
    if (!ntlm.offered) return std::unexpected(std::move(output).error());
    spdlog::debug("[tessel_mstsgu::http_auth] Negotiate failed ({}); falling back to NTLM", output.error().to_string());
  }

  if (ntlm.offered) {
    // The fallback starts over with a new identity and context; nothing of the failed Negotiate
    // attempt is reused.
    auto auth = new_ntlm(provider, credentials.user, credentials.password, target_name);
    if (!auth) return std::unexpected(std::move(auth).error());
    std::optional<core::Bytes> input;
    if (!ntlm.token->empty()) input = core::Bytes(*ntlm.token);
    auto output = auth->initialize(input);
    if (!output) return std::unexpected(std::move(output).error());
    AuthStep step{AuthStep::Header{auth->format_authorization(*output)}};
    auth::wipe(*output);
    return Result(std::move(*auth), std::move(step));
  }

  // Basic keeps no state between requests, so no context is returned with it.
  if (basic) return Result(std::nullopt, AuthStep{AuthStep::Basic{}});
  return std::unexpected(gw_error(ctx::websocket_upgrade_auth_challenge, {GwErrorKind::UnsupportedFeature{}}));
}

GwResult<std::vector<std::uint8_t>> GatewayHttpAuth::initialize(std::optional<core::Bytes> input) {
  const bool negotiate = kind_ == Kind::Negotiate;
  const char* step_context =
      negotiate ? ctx::negotiate_initialize_security_context : ctx::ntlm_initialize_security_context;
  ProviderStep step = context_->initialize(target_name_, input.value_or(core::Bytes{}));
  // Only a Negotiate context may need the network (Kerberos); bounded so that a provider that
  // keeps asking cannot hold the worker forever.
  for (int requests = 0; std::holds_alternative<auth::NetworkRequest>(step); ++requests) {
    // An NTLM context fails on its first network request. A Negotiate context may have 64 of them
    // carried; the 65th fails before it is sent.
    if (!negotiate || requests == 64) return std::unexpected(gw_error(step_context, {GwErrorKind::Custom{}}));
    auto reply = provider_->send(std::get<auth::NetworkRequest>(step));
    if (!reply) return std::unexpected(GwErrorExt::custom(step_context, std::move(reply).error()));
    step = context_->resume(std::move(*reply));
  }
  auto& done = std::get<auth::AuthResult<InitializeOutput>>(step);
  if (!done) return std::unexpected(GwErrorExt::custom(step_context, std::move(done).error()));
  // Success may still come with a token that has to be sent, so callers look at both complete_ and
  // the token.
  if (done->status == kSecEOk) {
    complete_ = true;
  } else if (done->status != kSecIContinueNeeded) {
    auth::wipe(done->token);
    return std::unexpected(
        gw_error(ctx::http_auth_security_status, {GwErrorKind::Connect{}})
            .with_source(async::IoError(async::IoErrorKind::Other,
                                        std::string("unexpected auth status: ") + done->status_name)));
  }
  return std::move(done->token);
}

GwResult<std::optional<std::vector<std::uint8_t>>> GatewayHttpAuth::accepted_token(
    const std::vector<std::string>& values, bool tokens_only, bool& basic_offered) const {
  TokenSlot slot;
  for (const auto& value : values) {
    for (const auto& challenge : split_challenge_list(value)) {
      std::optional<std::string> rest = split_auth_challenge(challenge, scheme_);
      // An NTLM context also takes tokens labelled Negotiate. Because the last token wins, "NTLM
      // X, Negotiate Y" yields Y, and the reverse order yields X.
      if (!rest && kind_ == Kind::Ntlm) rest = split_auth_challenge(challenge, "Negotiate");
      if (!rest) {
        if (split_auth_challenge(challenge, "Basic")) basic_offered = true;
        continue;
      }
      // With tokens_only a bare challenge leaves the slot empty, so the caller can tell "no token
      // sent" from "start with no input".
      if (tokens_only && rest->empty()) continue;
      TESSEL_TRY(take_challenge(slot, *rest, ctx::decode_auth_challenge));
    }
  }
  return std::move(slot.token);
}

GwResult<AuthStep> GatewayHttpAuth::step_www_authenticate(const std::vector<std::string>& values) {
  if (complete_) return AuthStep{AuthStep::Done{}};
  bool basic = false;
  auto token = accepted_token(values, false, basic);
  if (!token) return std::unexpected(std::move(token).error());
  // Basic is considered only when no challenge matched this context; a bare match already counts
  // as an empty token.
  if (!*token) {
    if (basic) return AuthStep{AuthStep::Basic{}};
    return std::unexpected(gw_error(ctx::websocket_upgrade_auth_challenge, {GwErrorKind::UnsupportedFeature{}}));
  }
  std::optional<core::Bytes> input;
  if (!(*token)->empty()) input = core::Bytes(**token);
  auto output = initialize(input);
  if (!output) return std::unexpected(std::move(output).error());
  // Done needs both conditions. NTLM's last step succeeds with a token, so it returns a Header
  // with complete_ already set, and a further 401 then gives Done at once.
  if (complete_ && output->empty()) return AuthStep{AuthStep::Done{}};
  AuthStep step{AuthStep::Header{format_authorization(*output)}};
  auth::wipe(*output);
  return step;
}

GwResult<void> GatewayHttpAuth::finish_www_authenticate(const std::vector<std::string>& values, GatewayTrust trust) {
  if (complete_) return {};
  bool basic = false;
  // Bare challenges are skipped, and the Basic flag is required by the call but not used here.
  auto token = accepted_token(values, true, basic);
  if (!token) return std::unexpected(std::move(token).error());
  if (!*token) {
    // The gateway sent no final token. For Kerberos that leaves the gateway unproven: accepted
    // when TLS verified whom we talk to, refused when it did not.
    if (context_->uses_kerberos()) {
      if (trust == GatewayTrust::AcceptAny)
        return std::unexpected(gw_error(ctx::websocket_upgrade_mutual_auth_incomplete, {GwErrorKind::Connect{}}));
      spdlog::debug(
          "[tessel_mstsgu::http_auth] no final Kerberos token from the gateway; its certificate was verified");
    }
    // NTLM, and Negotiate without Kerberos, are accepted here although complete_ is still false.
    return {};
  }
  auto output = initialize(core::Bytes(**token));
  if (!output) return std::unexpected(std::move(output).error());
  // The response being checked ends the exchange, so any output token is wiped rather than sent;
  // only the completion status counts.
  auth::wipe(*output);
  if (!complete_)
    return std::unexpected(gw_error(ctx::websocket_upgrade_mutual_auth_incomplete, {GwErrorKind::Connect{}}));
  return {};
}

// An empty token gives the scheme and a trailing blank, such as "NTLM ".
auth::SecretString GatewayHttpAuth::format_authorization(core::Bytes token) const {
  std::string value = scheme_;
  value += ' ';
  std::string encoded = base64_encode(token);
  value += encoded;
  // The encoded copy reveals the token as much as the raw bytes do, so it is wiped once it is in
  // the value.
  auth::wipe(encoded);
  return auth::SecretString(std::move(value));
}

GwResult<std::pair<std::vector<std::uint8_t>, bool>> GatewayHttpAuth::step_extended_auth(
    std::optional<core::Bytes> blob) {
  auto output = initialize(blob);
  if (!output) return std::unexpected(std::move(output).error());
  // complete_ is read after initialize has updated it, so the flag belongs to this very token. The
  // token is handed over unwiped, and the caller owns it.
  return std::pair(std::move(*output), complete_);
}

}  // namespace tessel::mstsgu
