/*
 * Logs a client on with Kerberos through the krb5 library and GSSAPI, opening no connection of its
 * own: a message for the KDC is returned to the caller as a NetworkRequest, and the caller brings
 * back the reply. The start method yields the first AS request, resume feeds replies through the
 * AS and then the TGS exchange, and the last step yields the AP-REQ token for the server. The
 * server's AP-REP goes to finish, after which messages can be sealed and signed. State holds the
 * library handles, the secrets and the phase that decides which call is allowed.
 */
#include "tessel/auth/kerberos/kerberos.hpp"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "tessel/auth/kerberos/kdc_proxy.hpp"
#include "tessel/auth/kerberos/pkinit.hpp"
#include "tessel/auth/secret.hpp"

namespace tessel::auth {

struct KerberosClient::State {
  // A logon moves through these from left to right, and a failed exchange step goes to Failed. No
  // method leaves Failed again, so a new attempt needs a new client.
  enum class Phase { Initial, As, Tgs, ContextStarted, Established, Failed };

  krb5_context ctx = nullptr;
  krb5_principal client = nullptr;
  krb5_principal server = nullptr;
  krb5_ccache cache = nullptr;
  krb5_get_init_creds_opt* options = nullptr;
  krb5_init_creds_context as = nullptr;
  krb5_tkt_creds_context tgs = nullptr;
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  gss_name_t target = GSS_C_NO_NAME;
  gss_ctx_id_t gss = GSS_C_NO_CONTEXT;

  KdcTarget kdc;
  // The password, or the PIN entered for the smart card.
  SecretString password;
  // Smart-card logon: the card, and its files while the AS exchange runs.
  std::optional<SoftwareSmartCard> card;
  std::optional<PkinitIdentityFiles> card_files;
  // The library keeps the address of this member as responder data, and it points to the password
  // above. Both must stay where they are during the AS exchange, which holds because State lives
  // on the heap behind a unique_ptr.
  PkinitPin pin_answer;
  std::optional<std::vector<std::uint8_t>> channel_bindings;
  // Storage for the pointer that gss_bindings returns; a local there would be gone before GSSAPI
  // reads it.
  gss_channel_bindings_struct bindings{};
  Phase phase = Phase::Initial;

  // Both calls of gss_init_sec_context take their bindings from here, so they see the same data.
  // The structure borrows the bytes of channel_bindings, which must not change during a call.
  gss_channel_bindings_t gss_bindings() {
    if (!channel_bindings) return GSS_C_NO_CHANNEL_BINDINGS;
    bindings = gss_channel_bindings_struct{};
    bindings.initiator_addrtype = GSS_C_AF_UNSPEC;
    bindings.acceptor_addrtype = GSS_C_AF_UNSPEC;
    bindings.application_data.length = channel_bindings->size();
    bindings.application_data.value = channel_bindings->data();
    return &bindings;
  }
  // How the last KDC request went: a UDP answer that is too big sends it again over TCP.
  NetworkProtocol sent_protocol = NetworkProtocol::Tcp;

  // The krb5 context goes last because the other krb5 handles are freed through it. If
  // krb5_init_context failed, the handles are still null and nothing is called.
  ~State() {
    OM_uint32 minor = 0;
    if (gss != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &gss, GSS_C_NO_BUFFER);
    if (target != GSS_C_NO_NAME) gss_release_name(&minor, &target);
    drop_tickets();
    if (client != nullptr) krb5_free_principal(ctx, client);
    if (server != nullptr) krb5_free_principal(ctx, server);
    if (ctx != nullptr) krb5_free_context(ctx);
  }

  // The AS exchange is over, or failed: the card's key, its files and the PIN go.
  void end_logon() {
    // Runs on success and on failure alike, and a second run does no harm: the members are then
    // already empty.
    card_files.reset();
    card.reset();
    password = SecretString();
  }

  // The tickets and the key material of the exchanges; the GSSAPI context keeps its own session key.
  void drop_tickets() {
    OM_uint32 minor = 0;
    // The credential was imported from the cache, so it is released before the cache is destroyed.
    // Handles are reset to null because finish calls this first and the destructor calls it again.
    if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
    if (as != nullptr) krb5_init_creds_free(ctx, as);
    as = nullptr;
    if (tgs != nullptr) krb5_tkt_creds_free(ctx, tgs);
    tgs = nullptr;
    if (options != nullptr) krb5_get_init_creds_opt_free(ctx, options);
    options = nullptr;
    if (cache != nullptr) krb5_cc_destroy(ctx, cache);
    cache = nullptr;
  }
};

namespace {

using State = KerberosClient::State;

// Serves realm names, by convention upper case, and URL schemes. The lambda takes unsigned char
// because std::toupper is undefined for negative values, which a plain char above 0x7F can be.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::vector<std::uint8_t> to_vector(const krb5_data& data) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data);
  return std::vector<std::uint8_t>(p, p + data.length);
}

// The library's text for a failure; it names principals and what failed, never key material.
std::string library_message(krb5_context ctx, krb5_error_code code) {
  // The text belongs to the library, so it is copied before it is given back.
  const char* text = krb5_get_error_message(ctx, code);
  std::string out = text != nullptr ? text : "unknown Kerberos error";
  krb5_free_error_message(ctx, text);
  return out;
}

// How the KDC or the PKINIT plugin refused a smart card.
AuthErrorCode smart_card_failure(State& s, krb5_error_code code) {
  // The listed codes are answers of the KDC about the certificate or the user. KRB5_PREAUTH_FAILED
  // in the default branch is a different code from KRB5KDC_ERR_PREAUTH_FAILED: it is raised by the
  // library on this side, and counts as a PIN failure only if the PIN was asked for.
  switch (code) {
    case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
    case KRB5KDC_ERR_CLIENT_REVOKED:
    case KRB5KDC_ERR_PREAUTH_FAILED:
    case KRB5KDC_ERR_CLIENT_NOT_TRUSTED:
    case KRB5KDC_ERR_INVALID_SIG:
    case KRB5KDC_ERR_CANT_VERIFY_CERTIFICATE:
    case KRB5KDC_ERR_INVALID_CERTIFICATE:
    case KRB5KDC_ERR_REVOKED_CERTIFICATE:
    case KRB5KDC_ERR_REVOCATION_STATUS_UNKNOWN:
    case KRB5KDC_ERR_CLIENT_NAME_MISMATCH:
    case KRB5KDC_ERR_INCONSISTENT_KEY_PURPOSE:
    case KRB5KDC_ERR_DIGEST_IN_CERT_NOT_ACCEPTED:
    case KRB5KDC_ERR_CERTIFICATE_MISMATCH:
      return AuthErrorCode::SmartCardRefused;
    default:
      // The plugin asked for the PIN and then could not open the key with it.
      return s.pin_answer.asked && code == KRB5_PREAUTH_FAILED ? AuthErrorCode::PinRefused : AuthErrorCode::Kerberos;
  }
}

// How the KDC refused a password logon.
AuthErrorCode password_failure(krb5_error_code code) {
  // A wrong password can show up in two ways: the KDC rejects the pre-authentication, or its reply
  // does not decrypt with the key made from the password, which is the integrity error. An unknown
  // server principal is kept apart so that Negotiate can fall back to NTLM.
  switch (code) {
    case KRB5KDC_ERR_PREAUTH_FAILED:
    case KRB5KRB_AP_ERR_BAD_INTEGRITY:
    case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
    case KRB5KDC_ERR_CLIENT_REVOKED:
    case KRB5KDC_ERR_KEY_EXP:
      return AuthErrorCode::LogonDenied;
    case KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN:
      return AuthErrorCode::KerberosUnavailable;
    default:
      return AuthErrorCode::Kerberos;
  }
}

// The card is held only while the AS exchange runs; later failures are those of any logon.
std::unexpected<AuthError> krb5_failure(State& s, const char* context, krb5_error_code code,
                                        core::Loc loc = core::Loc::current()) {
  // The kind must be worked out before end_logon, which drops the card that this choice depends
  // on.
  const AuthErrorCode kind = s.card ? smart_card_failure(s, code) : password_failure(code);
  s.phase = State::Phase::Failed;
  std::string message = library_message(s.ctx, code);
  s.end_logon();
  return std::unexpected(
      AuthError(context, AuthErrorKind{kind}, loc).with_source(error::MessageSource{std::move(message)}));
}

std::unexpected<AuthError> gss_failure(State& s, const char* context, OM_uint32 major, OM_uint32 minor,
                                       AuthErrorCode kind = AuthErrorCode::Kerberos,
                                       core::Loc loc = core::Loc::current()) {
  std::string text;
  // The major status gives the general reason and the minor one the mechanism's detail, joined as
  // "major text: minor text". A minor status of 0 carries no detail and is skipped.
  for (auto [status, type] : {std::pair{major, GSS_C_GSS_CODE}, std::pair{minor, GSS_C_MECH_CODE}}) {
    if (type == GSS_C_MECH_CODE && status == 0) continue;
    OM_uint32 context_id = 0;
    OM_uint32 ignored = 0;
    gss_buffer_desc message{0, nullptr};
    if (gss_display_status(&ignored, status, type, GSS_C_NO_OID, &context_id, &message) == GSS_S_COMPLETE) {
      if (!text.empty()) text += ": ";
      text.append(static_cast<const char*>(message.value), message.length);
    }
    gss_release_buffer(&ignored, &message);
  }
  s.phase = State::Phase::Failed;
  return std::unexpected(
      AuthError(context, AuthErrorKind{kind}, loc).with_source(error::MessageSource{std::move(text)}));
}

// With secret set, the library's own copy is overwritten before its release, since releasing
// memory does not clear it; unwrap uses this for plaintext. A null buffer of length 0 gives an
// empty vector.
std::vector<std::uint8_t> take_buffer(gss_buffer_desc& buffer, bool secret = false) {
  const auto* p = static_cast<const std::uint8_t*>(buffer.value);
  std::vector<std::uint8_t> out(p, p + buffer.length);
  if (secret && buffer.value != nullptr) OPENSSL_cleanse(buffer.value, buffer.length);
  OM_uint32 minor = 0;
  gss_release_buffer(&minor, &buffer);
  return out;
}

// Borrows the bytes without a copy, so they must outlive the call. The cast is needed because
// gss_buffer_desc has no const pointer; use it for input buffers only, and do not release the
// result.
gss_buffer_desc view(core::Bytes bytes) {
  return gss_buffer_desc{bytes.size(), const_cast<std::uint8_t*>(bytes.data())};
}

void put_u32_be(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

NetworkRequest kdc_request(NetworkProtocol protocol, const std::string& url, const std::vector<std::uint8_t>& message,
                           const std::string& realm) {
  // The same message takes three shapes: behind a 4-byte length for TCP, bare for UDP, and in the
  // proxy envelope for HTTP and HTTPS. Only the envelope carries the realm.
  NetworkRequest request{protocol, url, {}};
  switch (protocol) {
    case NetworkProtocol::Tcp:
      put_u32_be(request.data, static_cast<std::uint32_t>(message.size()));
      request.data.insert(request.data.end(), message.begin(), message.end());
      break;
    case NetworkProtocol::Udp:
      request.data = message;
      break;
    case NetworkProtocol::Http:
    case NetworkProtocol::Https:
      request.data = encode_kdc_proxy_request(message, realm);
      break;
  }
  return request;
}

// The KDC's message from a reply in the shape of the request's protocol.
AuthResult<std::vector<std::uint8_t>> unframe(NetworkProtocol protocol, core::Bytes reply) {
  if (protocol == NetworkProtocol::Http || protocol == NetworkProtocol::Https) {
    auto message = decode_kdc_proxy_reply(reply);
    if (!message)
      return auth_err_with_source("Kerberos KDC proxy reply", AuthErrorCode::InvalidToken, std::move(message).error());
    return std::move(*message);
  }
  // Replies that did not come through a proxy are read with a 4-byte length in front. This check
  // comes first because the reads below need four bytes and size() - 4 would wrap around on a
  // shorter reply.
  if (reply.size() < 4) return auth_err("Kerberos KDC reply", AuthErrorCode::InvalidToken);
  const std::uint32_t length =
      std::uint32_t{reply[0]} << 24 | std::uint32_t{reply[1]} << 16 | std::uint32_t{reply[2]} << 8 | reply[3];
  // The length must match exactly: 00 00 00 02 AA BB has 6 bytes, 6 - 4 = 2, and yields AA BB. One
  // byte more or less is refused.
  if (length != reply.size() - 4) return auth_err("Kerberos KDC reply", AuthErrorCode::InvalidToken);
  return std::vector<std::uint8_t>(reply.begin() + 4, reply.end());
}

// TCP to the same KDC as a UDP URL.
std::string tcp_url_of(const std::string& udp_url) { return "tcp://" + udp_url.substr(udp_url.find("://") + 3); }

}  // namespace

std::optional<KdcTarget> KdcTarget::parse(const std::string& kdc_url) {
  const auto scheme_end = kdc_url.find("://");
  if (scheme_end == std::string::npos) {
    if (kdc_url.empty() || kdc_url.find_first_of("/?#@ ") != std::string::npos) return std::nullopt;
    return KdcTarget{NetworkProtocol::Tcp, "tcp://" + kdc_url};
  }
  const std::string scheme = upper(kdc_url.substr(0, scheme_end));
  if (kdc_url.size() == scheme_end + 3) return std::nullopt;
  if (scheme == "TCP") return KdcTarget{NetworkProtocol::Tcp, kdc_url};
  if (scheme == "UDP") return KdcTarget{NetworkProtocol::Udp, kdc_url};
  if (scheme == "HTTP") return KdcTarget{NetworkProtocol::Http, kdc_url};
  if (scheme == "HTTPS") return KdcTarget{NetworkProtocol::Https, kdc_url};
  return std::nullopt;
}

KerberosClient::KerberosClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because deleting State through the unique_ptr needs its complete type.
KerberosClient::~KerberosClient() = default;

AuthResult<std::unique_ptr<KerberosClient>> KerberosClient::create(
    const AuthIdentity& identity, const std::string& service_principal_name, const std::optional<std::string>& kdc_url,
    std::optional<std::vector<std::uint8_t>> channel_bindings) {
  constexpr const char* ctx = "Kerberos";
  // Nothing has been sent at this point. A missing or unusable KDC URL is reported as
  // KerberosUnavailable, the code that lets Negotiate go on with NTLM.
  if (!kdc_url) return auth_err(ctx, AuthErrorCode::KerberosUnavailable);
  std::optional<KdcTarget> kdc = KdcTarget::parse(*kdc_url);
  if (!kdc) return auth_err("Kerberos KDC URL", AuthErrorCode::KerberosUnavailable);

  auto state = std::make_unique<State>();
  state->kdc = std::move(*kdc);
  state->channel_bindings = std::move(channel_bindings);
  if (krb5_init_context(&state->ctx) != 0) return auth_err(ctx, AuthErrorCode::Internal);

  std::string user = identity.user;
  std::string realm;
  if (!identity.domain.empty()) {
    realm = upper(identity.domain);
  } else if (const auto at = user.rfind('@'); at != std::string::npos) {
    // The realm is copied out before resize cuts it off.
    realm = upper(user.substr(at + 1));
    user.resize(at);
  } else {
    char* default_realm = nullptr;
    if (krb5_get_default_realm(state->ctx, &default_realm) == 0) {
      realm = default_realm;
      krb5_free_default_realm(state->ctx, default_realm);
    }
  }
  // A card that names nobody is still put to the KDC, which says whom it does not know.
  if (realm.empty() || (user.empty() && !identity.smart_card)) return auth_err(ctx, AuthErrorCode::KerberosUnavailable);

  const auto slash = service_principal_name.find('/');
  // Both halves must be present: "HTTP/web1" gives service "HTTP" and host "web1", while "HTTP",
  // "/web1" and "HTTP/" are refused. A further slash stays in the host.
  if (slash == std::string::npos || slash == 0 || slash + 1 == service_principal_name.size())
    return auth_err("Kerberos service principal", AuthErrorCode::InvalidState);
  const std::string service = service_principal_name.substr(0, slash);
  const std::string host = service_principal_name.substr(slash + 1);

  krb5_context k = state->ctx;
  // The names are passed as pairs of length and pointer, and the final 0 ends the list. Client and
  // server are both placed in the realm found above.
  if (krb5_build_principal_ext(k, &state->client, static_cast<unsigned>(realm.size()), realm.data(),
                               static_cast<unsigned>(user.size()), user.data(), 0) != 0 ||
      krb5_build_principal_ext(k, &state->server, static_cast<unsigned>(realm.size()), realm.data(),
                               static_cast<unsigned>(service.size()), service.data(),
                               static_cast<unsigned>(host.size()), host.data(), 0) != 0)
    return auth_err(ctx, AuthErrorCode::InvalidUsername);
  state->password = identity.password;
  state->card = identity.smart_card;
  return std::unique_ptr<KerberosClient>(new KerberosClient(std::move(state)));
}

KerberosClient::Step KerberosClient::start() {
  State& s = *state_;
  if (s.phase != State::Phase::Initial) return auth_err("Kerberos", AuthErrorCode::InvalidState);
  // A memory cache with a name of its own keeps these tickets apart from the user's default cache
  // and from other clients. The calls are chained on code == 0, so the first failure is the one
  // reported.
  krb5_error_code code = krb5_cc_new_unique(s.ctx, "MEMORY", nullptr, &s.cache);
  if (code == 0) code = krb5_cc_initialize(s.ctx, s.cache, s.client);
  if (code == 0) code = krb5_get_init_creds_opt_alloc(s.ctx, &s.options);
  if (code != 0) return krb5_failure(s, "Kerberos credential cache", code);
  // Tickets for this connection only: nothing forwardable, no addresses.
  krb5_get_init_creds_opt_set_forwardable(s.options, 0);
  krb5_get_init_creds_opt_set_proxiable(s.options, 0);
  krb5_get_init_creds_opt_set_address_list(s.options, nullptr);
  if (s.card) {
    // The phase is set before start_pkinit because that ends in advance, which picks the AS or TGS
    // step by it.
    s.phase = State::Phase::As;
    return start_pkinit();
  }
  code = krb5_init_creds_init(s.ctx, s.client, nullptr, nullptr, 0, s.options, &s.as);
  if (code == 0) code = krb5_init_creds_set_password(s.ctx, s.as, s.password.expose().c_str());
  // The library has its own copy by now, so this one is dropped whether or not the call succeeded.
  // The smart-card path keeps it until the AS exchange ends, because the PIN may be asked for
  // later.
  s.password = SecretString();
  if (code != 0) return krb5_failure(s, "Kerberos AS exchange", code);
  s.phase = State::Phase::As;
  return advance({});
}

// Pre-authentication with the card's certificate and key (PKINIT) in place of the password; the
// PIN is given only when the plugin asks for it.
KerberosClient::Step KerberosClient::start_pkinit() {
  State& s = *state_;
  auto files = PkinitIdentityFiles::write(*s.card);
  if (!files) {
    s.phase = State::Phase::Failed;
    s.end_logon();
    return std::unexpected(std::move(files).error());
  }
  // The files are kept in State because the library opens them by the identity string during the
  // exchange, after this method has returned.
  s.card_files.emplace(std::move(*files));
  const std::string identity = s.card_files->identity();
  // The identity, the anchors and the responder all have to be in the options before
  // krb5_init_creds_init starts the exchange with them. If no default anchors are found, that
  // option is left unset.
  krb5_error_code code = krb5_get_init_creds_opt_set_pa(s.ctx, s.options, "X509_user_identity", identity.c_str());
  if (code == 0) {
    const krb5_data& realm = s.client->realm;
    if (auto anchors = default_pkinit_anchors(s.ctx, std::string(realm.data, realm.length)))
      code = krb5_get_init_creds_opt_set_pa(s.ctx, s.options, "X509_anchors", anchors->c_str());
  }
  // The flag starts as false; smart_card_failure reads it later to tell a refused PIN from other
  // failures.
  s.pin_answer = PkinitPin{&s.password, false};
  if (code == 0) code = krb5_get_init_creds_opt_set_responder(s.ctx, s.options, answer_pkinit_pin, &s.pin_answer);
  if (code == 0) code = krb5_init_creds_init(s.ctx, s.client, nullptr, nullptr, 0, s.options, &s.as);
  if (code != 0) return krb5_failure(s, "Kerberos AS exchange", code);
  return advance({});
}

KerberosClient::Step KerberosClient::resume(std::vector<std::uint8_t> reply) {
  State& s = *state_;
  // A call in the wrong phase is refused without changing the phase, so an exchange that is under
  // way can still continue.
  if (s.phase != State::Phase::As && s.phase != State::Phase::Tgs)
    return auth_err("Kerberos", AuthErrorCode::InvalidState);
  return advance(reply);
}

KerberosClient::Step KerberosClient::advance(core::Bytes reply) {
  State& s = *state_;
  // The reply comes in the framing of the protocol its request went by.
  std::vector<std::uint8_t> message;
  // An empty reply means there is nothing to feed yet, as in the first call from start; the
  // library then produces its opening request.
  if (!reply.empty()) {
    auto unframed = unframe(s.sent_protocol, reply);
    if (!unframed) {
      s.phase = State::Phase::Failed;
      s.end_logon();
      return std::unexpected(std::move(unframed).error());
    }
    message = std::move(*unframed);
  }

  for (;;) {
    // Runs the library until it needs the KDC again or is done. A pass either returns a request,
    // returns an error, turns from the AS to the TGS exchange and loops, or leaves the loop with
    // the service ticket.
    krb5_data in{KV5M_DATA, static_cast<unsigned>(message.size()), reinterpret_cast<char*>(message.data())};
    krb5_data out{KV5M_DATA, 0, nullptr};
    krb5_data realm{KV5M_DATA, 0, nullptr};
    unsigned int flags = 0;
    const bool as = s.phase == State::Phase::As;
    krb5_error_code code = as ? krb5_init_creds_step(s.ctx, s.as, &in, &out, &realm, &flags)
                              : krb5_tkt_creds_step(s.ctx, s.tgs, &in, &out, &realm, &flags);
    wipe(message);
    // The output is copied before the error check so that the library's buffers are freed on every
    // path below.
    std::vector<std::uint8_t> request = to_vector(out);
    std::string realm_text(realm.data != nullptr ? realm.data : "", realm.length);
    krb5_free_data_contents(s.ctx, &out);
    krb5_free_data_contents(s.ctx, &realm);
    if (code == KRB5KRB_ERR_RESPONSE_TOO_BIG && s.sent_protocol == NetworkProtocol::Udp && !request.empty()) {
      // The answer does not fit a datagram: the library hands back the same request for TCP.
      s.sent_protocol = NetworkProtocol::Tcp;
      return kdc_request(NetworkProtocol::Tcp, tcp_url_of(s.kdc.url), request, realm_text);
    }
    if (code != 0) return krb5_failure(s, as ? "Kerberos AS exchange" : "Kerberos TGS exchange", code);
    // The continue flag has the same value for both step functions, so one test serves both
    // exchanges.
    if ((flags & KRB5_INIT_CREDS_STEP_FLAG_CONTINUE) != 0) {
      // Later requests go back to the configured protocol, so a switch to TCP covers only the one
      // request that needed it.
      s.sent_protocol = s.kdc.protocol;
      return kdc_request(s.kdc.protocol, s.kdc.url, request, realm_text);
    }

    if (as) {
      // The ticket-granting ticket goes into this client's memory cache, then on to the service ticket.
      krb5_creds creds{};
      // The credentials start zeroed, so freeing them is correct even when fetching them failed.
      // They must be in the cache before krb5_tkt_creds_init, which takes the ticket-granting
      // ticket from there.
      code = krb5_init_creds_get_creds(s.ctx, s.as, &creds);
      if (code == 0) code = krb5_cc_store_cred(s.ctx, s.cache, &creds);
      krb5_free_cred_contents(s.ctx, &creds);
      if (code != 0) return krb5_failure(s, "Kerberos AS exchange", code);
      krb5_init_creds_free(s.ctx, s.as);
      s.as = nullptr;
      s.end_logon();
      krb5_creds wanted{};
      // Both principals are only borrowed from State, which is why wanted is not freed.
      wanted.client = s.client;
      wanted.server = s.server;
      code = krb5_tkt_creds_init(s.ctx, s.cache, &wanted, 0, &s.tgs);
      if (code != 0) return krb5_failure(s, "Kerberos TGS exchange", code);
      s.phase = State::Phase::Tgs;
      continue;
    }
    break;
  }

  // The service ticket is in the cache (the TGS step stores it): GSSAPI builds the AP-REQ from it
  // without asking any KDC.
  OM_uint32 minor = 0;
  char* server_text = nullptr;
  if (krb5_error_code code = krb5_unparse_name(s.ctx, s.server, &server_text); code != 0)
    return krb5_failure(s, "Kerberos service principal", code);
  gss_buffer_desc name{std::strlen(server_text), server_text};
  OM_uint32 major = gss_import_name(&minor, &name, GSS_KRB5_NT_PRINCIPAL_NAME, &s.target);
  krb5_free_unparsed_name(s.ctx, server_text);
  if (GSS_ERROR(major)) return gss_failure(s, "Kerberos service principal", major, minor);
  major = gss_krb5_import_cred(&minor, s.cache, s.client, nullptr, &s.cred);
  if (GSS_ERROR(major)) return gss_failure(s, "Kerberos credentials", major, minor);

  gss_buffer_desc token{0, nullptr};
  OM_uint32 ret_flags = 0;
  // Asks for mutual authentication, encryption, integrity, and detection of replayed and reordered
  // messages. The context handle is created here and must be passed on unchanged to the second
  // call in finish.
  major = gss_init_sec_context(
      &minor, s.cred, &s.gss, s.target, gss_mech_krb5,
      GSS_C_MUTUAL_FLAG | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG | GSS_C_SEQUENCE_FLAG | GSS_C_REPLAY_FLAG, 0,
      s.gss_bindings(), GSS_C_NO_BUFFER, nullptr, &token, &ret_flags, nullptr);
  if (GSS_ERROR(major)) {
    gss_release_buffer(&minor, &token);
    return gss_failure(s, "Kerberos AP-REQ", major, minor);
  }
  // Mutual authentication: the context completes only with the server's AP-REP.
  if (major != GSS_S_CONTINUE_NEEDED) {
    gss_release_buffer(&minor, &token);
    s.phase = State::Phase::Failed;
    return auth_err("Kerberos AP-REQ", AuthErrorCode::Internal);
  }
  s.phase = State::Phase::ContextStarted;
  // Bytes in place of a NetworkRequest tell the caller that the KDC traffic is over and this token
  // goes to the server.
  return take_buffer(token);
}

AuthResult<void> KerberosClient::finish(core::Bytes ap_rep) {
  State& s = *state_;
  constexpr const char* ctx = "Kerberos mutual authentication";
  if (s.phase != State::Phase::ContextStarted) return auth_err(ctx, AuthErrorCode::InvalidState);
  // Without the server's answer there is no proof of its identity, so an empty one ends the logon
  // instead of being passed to the library.
  if (ap_rep.empty()) {
    s.phase = State::Phase::Failed;
    return auth_err(ctx, AuthErrorCode::InvalidToken);
  }
  OM_uint32 minor = 0;
  gss_buffer_desc in = view(ap_rep);
  gss_buffer_desc out{0, nullptr};
  OM_uint32 ret_flags = 0;
  OM_uint32 major = gss_init_sec_context(&minor, s.cred, &s.gss, s.target, gss_mech_krb5, 0, 0, s.gss_bindings(), &in,
                                         nullptr, &out, &ret_flags, nullptr);
  gss_release_buffer(&minor, &out);
  if (GSS_ERROR(major)) return gss_failure(s, ctx, major, minor, AuthErrorCode::MessageAltered);
  // Completion alone is not enough: the context must also report that the server proved itself and
  // that encryption is available, since wrap and unwrap insist on it.
  if (major != GSS_S_COMPLETE || (ret_flags & GSS_C_MUTUAL_FLAG) == 0 || (ret_flags & GSS_C_CONF_FLAG) == 0) {
    s.phase = State::Phase::Failed;
    return auth_err(ctx, AuthErrorCode::MessageAltered);
  }
  s.phase = State::Phase::Established;
  // The context holds its own session key: the tickets are no longer needed.
  s.drop_tickets();
  return {};
}

// Becomes true only through a successful finish.
bool KerberosClient::established() const { return state_->phase == State::Phase::Established; }

AuthResult<std::vector<std::uint8_t>> KerberosClient::wrap(core::Bytes message) {
  State& s = *state_;
  if (s.phase != State::Phase::Established) return auth_err("Kerberos wrap", AuthErrorCode::InvalidState);
  // Header and data as one token, with the trailer rotated into the header as Windows expects.
  std::vector<std::uint8_t> data(message.begin(), message.end());
  // The array order is the order on the wire. The library allocates header and padding, while the
  // data entry points into the local copy, which is encrypted in place; the caller's message stays
  // as it was.
  gss_iov_buffer_desc iov[3] = {
      {GSS_IOV_BUFFER_TYPE_HEADER | GSS_IOV_BUFFER_FLAG_ALLOCATE, {0, nullptr}},
      {GSS_IOV_BUFFER_TYPE_DATA, {data.size(), data.data()}},
      {GSS_IOV_BUFFER_TYPE_PADDING | GSS_IOV_BUFFER_FLAG_ALLOCATE, {0, nullptr}},
  };
  OM_uint32 minor = 0;
  int conf = 0;
  OM_uint32 major = gss_wrap_iov(&minor, s.gss, 1, GSS_C_QOP_DEFAULT, &conf, iov, 3);
  // A conf of 0 means the token would be signed but not encrypted, which counts as a failure here.
  // The plaintext copy is wiped before the error is returned.
  if (GSS_ERROR(major) || conf == 0) {
    wipe(data);
    gss_release_iov_buffer(&minor, iov, 3);
    return gss_failure(s, "Kerberos wrap", major, minor, AuthErrorCode::Internal);
  }
  std::vector<std::uint8_t> out;
  for (const auto& buffer : iov) {
    const auto* p = static_cast<const std::uint8_t*>(buffer.buffer.value);
    // Padding may be absent, in which case its pointer can be null and it adds nothing.
    if (p != nullptr) out.insert(out.end(), p, p + buffer.buffer.length);
  }
  gss_release_iov_buffer(&minor, iov, 3);
  return out;
}

AuthResult<std::vector<std::uint8_t>> KerberosClient::unwrap(core::Bytes token) {
  State& s = *state_;
  if (s.phase != State::Phase::Established) return auth_err("Kerberos unwrap", AuthErrorCode::InvalidState);
  OM_uint32 minor = 0;
  gss_buffer_desc in = view(token);
  gss_buffer_desc out{0, nullptr};
  int conf = 0;
  OM_uint32 major = gss_unwrap(&minor, s.gss, &in, &out, &conf, nullptr);
  // A token that verifies but was not encrypted is refused as well. Any output is overwritten
  // before release, as it may hold plaintext. The phase stays Established after this error,
  // whereas a failure in wrap ends the context's use.
  if (GSS_ERROR(major) || conf == 0) {
    if (out.value != nullptr) OPENSSL_cleanse(out.value, out.length);
    gss_release_buffer(&minor, &out);
    return auth_err("Kerberos unwrap", AuthErrorCode::MessageAltered);
  }
  return take_buffer(out, true);
}

AuthResult<std::vector<std::uint8_t>> KerberosClient::get_mic(core::Bytes message) {
  State& s = *state_;
  if (s.phase != State::Phase::Established) return auth_err("Kerberos MIC", AuthErrorCode::InvalidState);
  OM_uint32 minor = 0;
  gss_buffer_desc in = view(message);
  gss_buffer_desc out{0, nullptr};
  // The result is only the signature; the message itself travels separately, and verify_mic needs
  // both.
  OM_uint32 major = gss_get_mic(&minor, s.gss, GSS_C_QOP_DEFAULT, &in, &out);
  if (GSS_ERROR(major)) return gss_failure(s, "Kerberos MIC", major, minor, AuthErrorCode::Internal);
  return take_buffer(out);
}

AuthResult<void> KerberosClient::verify_mic(core::Bytes message, core::Bytes mic) {
  State& s = *state_;
  if (s.phase != State::Phase::Established) return auth_err("Kerberos MIC", AuthErrorCode::InvalidState);
  OM_uint32 minor = 0;
  gss_buffer_desc in = view(message);
  gss_buffer_desc token = view(mic);
  // Only success or failure matters here, so the library's text is not attached and the phase is
  // left as it is.
  if (GSS_ERROR(gss_verify_mic(&minor, s.gss, &in, &token, nullptr)))
    return auth_err("Kerberos MIC", AuthErrorCode::MessageAltered);
  return {};
}

}  // namespace tessel::auth
