/*
 * Encodes and decodes SPNEGO tokens and drives a client negotiation that settles on Kerberos or
 * NTLM. `start` and `resume` pass out KDC requests until a first token exists, and `accept` then
 * takes the server's answers one at a time until `established` allows `wrap` and `unwrap`. The
 * encoded mechanism list is kept in `mech_types_` from the first token on, both because the MICs
 * are computed over those bytes and because a non-empty list marks that the first token was
 * reached. `mech_` stays None until the server's answer picks a mechanism, and later calls are
 * routed by it.
 */
#include "tessel/auth/spnego.hpp"

#include "tessel/auth/der.hpp"
#include "tessel/auth/kerberos/kerberos.hpp"

namespace tessel::auth {
namespace spnego {

// Tag and length are part of each constant, so it can be appended to a list as it is and compared
// directly with `NegTokenResp::supported_mech`.
const std::vector<std::uint8_t> kKerberosOid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
// Accepted in `accept` as another name for Kerberos, but not put in the offered list.
const std::vector<std::uint8_t> kMsKerberosOid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x82, 0xf7, 0x12, 0x01, 0x02, 0x02};
const std::vector<std::uint8_t> kNtlmOid = {0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};

namespace {

constexpr std::uint8_t kOid = 0x06;
constexpr std::uint8_t kEnumerated = 0x0A;
constexpr std::uint8_t kApplication0 = 0x60;
const std::vector<std::uint8_t> kSpnegoOid = {0x06, 0x06, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
constexpr const char* kCtx = "NegTokenResp";

// Wraps twice: an OCTET STRING inside the explicit context tag [n]. For n = 2 and the value 01 02,
// the inner TLV is 04 02 01 02 and the result is A2 04 04 02 01 02.
std::vector<std::uint8_t> octet_field(std::uint8_t n, core::Bytes value) {
  std::vector<std::uint8_t> tlv;
  der::write_tlv(tlv, der::kOctetString, value);
  std::vector<std::uint8_t> out;
  der::write_explicit(out, n, tlv);
  return out;
}

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& part) {
  out.insert(out.end(), part.begin(), part.end());
}

}  // namespace

core::DecodeResult<NegTokenResp> NegTokenResp::decode(core::Bytes token) {
  core::ReadCursor cursor(token);
  core::ReadCursor outer(TESSEL_TRY(der::read_tlv(cursor, der::context(1), kCtx)));
  core::ReadCursor seq(TESSEL_TRY(der::read_tlv(outer, der::kSequence, kCtx)));
  NegTokenResp resp;
  // Each field is optional and looked for once, in ascending tag order. A repeated or misplaced
  // field is therefore still unread at the end and fails the `is_empty` check.
  if (der::next_is(seq, der::context(0))) {
    core::Bytes state = TESSEL_TRY(der::read_explicit(seq, 0, kEnumerated, kCtx));
    // Exactly one byte from 0 to 3 is allowed, so the cast below always gives a named `NegState`.
    if (state.size() != 1 || state[0] > 3)
      return core::fail(core::invalid_field_err<core::DecodeError>(kCtx, "negState", "unknown value", seq.pos()));
    resp.neg_state = static_cast<NegState>(state[0]);
  }
  if (der::next_is(seq, der::context(1))) {
    core::Bytes oid = TESSEL_TRY(der::read_explicit(seq, 1, kOid, kCtx));
    // `read_explicit` yields the identifier's content alone. Tag and length are put back so that
    // the value compares equal to constants such as `kKerberosOid`.
    std::vector<std::uint8_t> tlv;
    der::write_tlv(tlv, kOid, oid);
    resp.supported_mech = std::move(tlv);
  }
  if (der::next_is(seq, der::context(2))) {
    core::Bytes value = TESSEL_TRY(der::read_explicit(seq, 2, der::kOctetString, kCtx));
    resp.response_token = std::vector<std::uint8_t>(value.begin(), value.end());
  }
  if (der::next_is(seq, der::context(3))) {
    core::Bytes value = TESSEL_TRY(der::read_explicit(seq, 3, der::kOctetString, kCtx));
    resp.mech_list_mic = std::vector<std::uint8_t>(value.begin(), value.end());
  }
  if (!seq.is_empty())
    return core::fail(core::invalid_field_err<core::DecodeError>(kCtx, "NegTokenResp", "unknown field", seq.pos()));
  return resp;
}

// Absent fields are left out, and the present ones are written in the tag order `decode` expects.
// `supported_mech` already carries its own OID tag and length, so it gets only the explicit
// wrapper, while the other three are given their inner tag here.
std::vector<std::uint8_t> NegTokenResp::encode() const {
  std::vector<std::uint8_t> fields;
  if (neg_state) {
    std::vector<std::uint8_t> tlv;
    const std::uint8_t value = static_cast<std::uint8_t>(*neg_state);
    der::write_tlv(tlv, kEnumerated, core::Bytes(&value, 1));
    der::write_explicit(fields, 0, tlv);
  }
  if (supported_mech) der::write_explicit(fields, 1, *supported_mech);
  if (response_token) append(fields, octet_field(2, *response_token));
  if (mech_list_mic) append(fields, octet_field(3, *mech_list_mic));
  std::vector<std::uint8_t> seq;
  der::write_tlv(seq, der::kSequence, fields);
  std::vector<std::uint8_t> out;
  der::write_tlv(out, der::context(1), seq);
  return out;
}

std::vector<std::uint8_t> encode_mech_types(const std::vector<std::vector<std::uint8_t>>& oids) {
  std::vector<std::uint8_t> content;
  for (const auto& oid : oids) append(content, oid);
  std::vector<std::uint8_t> out;
  der::write_tlv(out, der::kSequence, content);
  return out;
}

// `mech_types` must already be a complete SEQUENCE from `encode_mech_types`, since it is only
// wrapped in [0] here. The first mechanism's token goes in [2].
std::vector<std::uint8_t> encode_neg_token_init(core::Bytes mech_types, core::Bytes mech_token) {
  std::vector<std::uint8_t> fields;
  der::write_explicit(fields, 0, mech_types);
  append(fields, octet_field(2, mech_token));
  std::vector<std::uint8_t> seq;
  der::write_tlv(seq, der::kSequence, fields);
  // The GSS-API framing puts the mechanism's identifier ahead of its token, so the SPNEGO OID
  // comes first and the NegTokenInit follows it under the same outer tag.
  std::vector<std::uint8_t> inner = kSpnegoOid;
  der::write_explicit(inner, 0, seq);
  std::vector<std::uint8_t> out;
  der::write_tlv(out, kApplication0, inner);
  return out;
}

}  // namespace spnego

NegotiateClient::NegotiateClient(AuthIdentity identity, std::string service_principal_name,
                                 std::optional<std::string> kdc_url, std::optional<std::string> workstation)
    : identity_(std::move(identity)),
      spn_(std::move(service_principal_name)),
      kdc_url_(std::move(kdc_url)),
      workstation_(std::move(workstation)) {}

// The destructor and moves are defaulted here because the header only forward-declares
// KerberosClient, and deleting through its unique_ptr needs the complete type.
NegotiateClient::~NegotiateClient() = default;
NegotiateClient::NegotiateClient(NegotiateClient&&) noexcept = default;
NegotiateClient& NegotiateClient::operator=(NegotiateClient&&) noexcept = default;

// Creates the NTLM client on first use. The random source and channel bindings are handed over
// only at that moment, so values set later do not reach a client that already exists.
ntlm::NtlmClient& NegotiateClient::ntlm() {
  if (!ntlm_) {
    ntlm_ = std::make_unique<ntlm::NtlmClient>(identity_, spn_, workstation_);
    if (random_) ntlm_->set_random_source(random_);
    if (channel_bindings_) ntlm_->set_channel_bindings(*channel_bindings_);
  }
  return *ntlm_;
}

NegotiateClient::Step NegotiateClient::start() {
  // A client negotiates once; even a failed start cannot be repeated on the same object.
  if (started_) return auth_err("SPNEGO", AuthErrorCode::InvalidState);
  started_ = true;
  auto kerberos = KerberosClient::create(identity_, spn_, kdc_url_, channel_bindings_);
  if (!kerberos) {
    // Only "Kerberos unavailable" leads to NTLM, and only without a smart card. Any other failure
    // goes to the caller rather than quietly changing the mechanism.
    if (kerberos.error().kind().code != AuthErrorCode::KerberosUnavailable || identity_.smart_card)
      return std::unexpected(std::move(kerberos).error());
    return ntlm_only_token();
  }
  kerberos_ = std::move(*kerberos);
  return after_kerberos_step(kerberos_->start());
}

NegotiateClient::Step NegotiateClient::resume(std::vector<std::uint8_t> reply) {
  // A reply is welcome only while Kerberos is still collecting tickets. Once `mech_types_` is
  // filled the first token has been built, and a further reply is a call out of order.
  if (!kerberos_ || mech_ != Mech::None || !mech_types_.empty()) return auth_err("SPNEGO", AuthErrorCode::InvalidState);
  return after_kerberos_step(kerberos_->resume(std::move(reply)));
}

NegotiateClient::Step NegotiateClient::after_kerberos_step(Step step) {
  // The caller carries out the request and passes the reply to `resume`, which comes back here;
  // this may repeat several times.
  if (std::holds_alternative<NetworkRequest>(step)) return step;
  auto& token = std::get<AuthResult<std::vector<std::uint8_t>>>(step);
  if (!token) {
    // A server the KDC does not know (an address, a host outside the realm) still takes NTLM, a
    // password at least: a smart card has nothing to fall back to.
    if (token.error().kind().code != AuthErrorCode::KerberosUnavailable || identity_.smart_card)
      return std::move(token);
    // With Kerberos dropped and `kerberos_offered_` still false, `accept` will refuse a server
    // that answers with Kerberos.
    kerberos_.reset();
    return ntlm_only_token();
  }
  kerberos_offered_ = true;
  // The order matters: the token sent along belongs to the first mechanism in the list, so
  // Kerberos leads. These exact bytes are signed later, so the list must not be rebuilt or
  // reordered after this point.
  mech_types_ = identity_.smart_card ? spnego::encode_mech_types({spnego::kKerberosOid})
                                     : spnego::encode_mech_types({spnego::kKerberosOid, spnego::kNtlmOid});
  return spnego::encode_neg_token_init(mech_types_, *token);
}

AuthResult<std::vector<std::uint8_t>> NegotiateClient::ntlm_only_token() {
  mech_types_ = spnego::encode_mech_types({spnego::kNtlmOid});
  std::vector<std::uint8_t> negotiate = TESSEL_TRY(ntlm().negotiate());
  return spnego::encode_neg_token_init(mech_types_, negotiate);
}

// Needs an established context, because both branches use its keys. For NTLM the sending state is
// reset straight after signing, so that the messages wrapped later do not continue from the MIC;
// `check_server_mic` does the same for the receiving side.
AuthResult<std::vector<std::uint8_t>> NegotiateClient::mic_of_list() {
  if (mech_ == Mech::Kerberos) return kerberos_->get_mic(mech_types_);
  std::vector<std::uint8_t> mic = ntlm_->security()->sign(mech_types_);
  ntlm_->security()->reset_send();
  return mic;
}

AuthResult<void> NegotiateClient::check_server_mic(core::Bytes mic) {
  if (mech_ == Mech::Kerberos) {
    if (auto checked = kerberos_->verify_mic(mech_types_, mic); !checked)
      return auth_err_with_source("SPNEGO mechListMIC", AuthErrorCode::MessageAltered, std::move(checked).error());
  } else {
    if (auto checked = ntlm_->security()->verify(mech_types_, mic); !checked)
      return auth_err_with_source("SPNEGO mechListMIC", AuthErrorCode::MessageAltered, std::move(checked).error());
    ntlm_->security()->reset_receive();
  }
  // Reached only after a successful check, so a failed MIC never counts as checked.
  server_mic_checked_ = true;
  return {};
}

AuthResult<std::vector<std::uint8_t>> NegotiateClient::accept(core::Bytes server_token) {
  constexpr const char* ctx = "SPNEGO";
  // An empty list means that no first token was built, so there is nothing the server could be
  // answering.
  if (mech_types_.empty()) return auth_err(ctx, AuthErrorCode::InvalidState);
  auto decoded = spnego::NegTokenResp::decode(server_token);
  if (!decoded) return auth_err_with_source(ctx, AuthErrorCode::InvalidToken, std::move(decoded).error());
  spnego::NegTokenResp& resp = *decoded;
  if (resp.neg_state == spnego::NegState::Reject) return auth_err("SPNEGO rejected", AuthErrorCode::Unsupported);

  spnego::NegTokenResp out;
  if (mech_ == Mech::None) {
    // The first answer has to name the mechanism. Once `mech_` is set, later answers skip this
    // block and need not repeat it.
    if (!resp.supported_mech) return auth_err(ctx, AuthErrorCode::InvalidToken);
    const auto& chosen = *resp.supported_mech;
    if (kerberos_offered_ && (chosen == spnego::kKerberosOid || chosen == spnego::kMsKerberosOid)) {
      mech_ = Mech::Kerberos;
    } else if (chosen == spnego::kNtlmOid && !identity_.smart_card) {
      mech_ = Mech::Ntlm;
      if (kerberos_offered_) {
        // The server passed over the Kerberos token sent first: NTLM starts afresh.
        kerberos_.reset();
        // No NTLM message has gone out yet at this point, so a token in this answer cannot be a
        // challenge to one.
        if (resp.response_token) return auth_err(ctx, AuthErrorCode::InvalidToken);
        out.response_token = TESSEL_TRY(ntlm().negotiate());
        // Returns with the context not yet established, so the next answer must bring the
        // challenge and takes the `authenticate` path below.
        return out.encode();
      }
    } else {
      return auth_err("SPNEGO mechanism", AuthErrorCode::Unsupported);
    }
  }

  // This is asked again after `mech_` is set: the first pass completes the context, and a later
  // answer can then carry only a state and a MIC.
  if (!established()) {
    if (mech_ == Mech::Kerberos) {
      // Mutual authentication: without the server's AP-REP the server is not proven.
      if (!resp.response_token) return auth_err("Kerberos mutual authentication", AuthErrorCode::InvalidToken);
      TESSEL_TRY(kerberos_->finish(*resp.response_token));
    } else {
      if (!resp.response_token) return auth_err("SPNEGO NTLM challenge", AuthErrorCode::InvalidToken);
      out.response_token = TESSEL_TRY(ntlm().authenticate(*resp.response_token));
    }
  } else if (resp.response_token) {
    return auth_err(ctx, AuthErrorCode::InvalidToken);
  }

  // Comes after the step above because checking needs the keys that `finish` or `authenticate`
  // produces. A bad server MIC ends the call before this side's own MIC is made.
  if (resp.mech_list_mic && !server_mic_checked_) TESSEL_TRY(check_server_mic(*resp.mech_list_mic));
  // NTLM's AUTHENTICATE carries a MIC, which makes mechListMIC mandatory; Kerberos sends one when
  // the server did or asks for it.
  const bool mic_needed =
      mech_ == Mech::Ntlm || resp.mech_list_mic.has_value() || resp.neg_state == spnego::NegState::RequestMic;
  // The list is signed at most once. With NTLM, the call that answers the challenge returns
  // AUTHENTICATE and the MIC together; the next call checks the server's MIC and returns an empty
  // vector.
  if (mic_needed && !mic_sent_) {
    out.mech_list_mic = TESSEL_TRY(mic_of_list());
    mic_sent_ = true;
  }
  if (!out.response_token && !out.mech_list_mic) return std::vector<std::uint8_t>{};
  return out.encode();
}

// An existing `ntlm_` is not enough, since it is created for the first token already: the server
// must have picked the mechanism and the security context must exist. The pointer tests come first
// so that this can be called at any stage.
bool NegotiateClient::established() const {
  if (mech_ == Mech::Kerberos) return kerberos_ && kerberos_->established();
  if (mech_ == Mech::Ntlm) return ntlm_ && ntlm_->security() != nullptr;
  return false;
}

AuthResult<std::vector<std::uint8_t>> NegotiateClient::wrap(core::Bytes message) {
  // This check also guarantees that the client used below exists, as `established` is true only
  // with a live context for the chosen mechanism.
  if (!established()) return auth_err("SPNEGO wrap", AuthErrorCode::InvalidState);
  if (mech_ == Mech::Kerberos) return kerberos_->wrap(message);
  return ntlm_->security()->seal(message);
}

AuthResult<std::vector<std::uint8_t>> NegotiateClient::unwrap(core::Bytes token) {
  if (!established()) return auth_err("SPNEGO unwrap", AuthErrorCode::InvalidState);
  if (mech_ == Mech::Kerberos) return kerberos_->unwrap(token);
  return ntlm_->security()->unseal(token);
}

}  // namespace tessel::auth
