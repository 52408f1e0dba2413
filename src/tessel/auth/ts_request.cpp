/*
 * Converts CredSSP's TsRequest and the credential records it can carry to and from DER, and
 * describes requests for diagnostics. Encoding works from the inside out: small helpers build each
 * tagged field, the fields are gathered in a body, and the body is wrapped in a SEQUENCE. Decoding
 * walks the same fields in ascending tag order through nested cursors and refuses leftover bytes
 * within a record. Because the fields can hold tokens, passwords and PINs, the helpers wipe the
 * parts they have copied, and finished credential records are returned as SecretBytes.
 */
#include "tessel/auth/ts_request.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tessel/auth/der.hpp"

namespace tessel::auth {
namespace {

using core::DecodeError;
using core::EncodeError;

constexpr const char* kCtx = "TsRequest";

// Builds [n] around an OCTET STRING. The inner buffer is a second copy of the value and is wiped
// here; wiping the returned one is up to the caller.
std::vector<std::uint8_t> octet_string_field(std::uint8_t n, core::Bytes value) {
  std::vector<std::uint8_t> inner;
  der::write_tlv(inner, der::kOctetString, value);
  std::vector<std::uint8_t> out;
  der::write_explicit(out, n, inner);
  wipe(inner);
  return out;
}

std::vector<std::uint8_t> integer_field(std::uint8_t n, std::int64_t value) {
  std::vector<std::uint8_t> inner;
  der::write_integer(inner, value);
  std::vector<std::uint8_t> out;
  der::write_explicit(out, n, inner);
  return out;
}

// Appends `part` and wipes it: the parts of the credential records hold the password.
void append_wiped(std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& part) {
  out.insert(out.end(), part.begin(), part.end());
  wipe(part);
}

// Copies the content out, so the result does not depend on the buffer behind the cursor.
core::DecodeResult<std::vector<std::uint8_t>> read_octet_field(core::ReadCursor& cursor, std::uint8_t n,
                                                               const char* context) {
  core::Bytes content = TESSEL_TRY(der::read_explicit(cursor, n, der::kOctetString, context));
  return std::vector<std::uint8_t>(content.begin(), content.end());
}

core::DecodeResult<std::int64_t> read_integer_field(core::ReadCursor& cursor, std::uint8_t n, const char* context) {
  // The inner cursor covers only the content of [n], so extra bytes after the integer are noticed
  // instead of being taken for the next field.
  core::ReadCursor inner(TESSEL_TRY(der::read_tlv(cursor, der::context(n), context)));
  std::int64_t v = TESSEL_TRY(der::read_integer(inner, context));
  if (!inner.is_empty())
    return core::fail(core::invalid_field_err<DecodeError>(context, "integer", "trailing bytes", cursor.pos()));
  return v;
}

// Shows only the length, so that a description can be logged without revealing the content.
void append_field(std::string& out, const char* name, const std::optional<std::vector<std::uint8_t>>& v) {
  out += ", ";
  out += name;
  out += ": ";
  out += v ? std::to_string(v->size()) + " bytes" : "None";
}

}  // namespace

// The version is required and the other fields are optional. Each is looked for once in ascending
// order, so a field that is unknown, repeated or out of place is still unread at the end and makes
// the request fail.
core::DecodeResult<TsRequest> TsRequest::decode(core::ReadCursor& cursor) {
  core::ReadCursor seq(TESSEL_TRY(der::read_tlv(cursor, der::kSequence, kCtx)));
  TsRequest req;
  // Tokens are appended below, so the list must start empty whatever a default-constructed request
  // holds.
  req.nego_tokens.clear();

  std::int64_t version = TESSEL_TRY(read_integer_field(seq, 0, kCtx));
  // The value is read as 64 bits so that the whole unsigned 32-bit range can be checked before
  // narrowing; casting first would silently wrap a larger number.
  if (version < 0 || version > 0xFFFFFFFF)
    return core::fail(core::invalid_field_err<DecodeError>(kCtx, "version", "out of range", seq.pos()));
  req.version = static_cast<std::uint32_t>(version);

  if (der::next_is(seq, der::context(1))) {
    core::ReadCursor field(TESSEL_TRY(der::read_tlv(seq, der::context(1), kCtx)));
    core::ReadCursor list(TESSEL_TRY(der::read_tlv(field, der::kSequence, kCtx)));
    // Each item is a SEQUENCE of its own holding one [0] field. An empty list is accepted and
    // gives no tokens, and `to_der` then leaves the field out altogether.
    while (!list.is_empty()) {
      core::ReadCursor item(TESSEL_TRY(der::read_tlv(list, der::kSequence, kCtx)));
      req.nego_tokens.push_back(TESSEL_TRY(read_octet_field(item, 0, kCtx)));
      if (!item.is_empty())
        return core::fail(core::invalid_field_err<DecodeError>(kCtx, "negoTokens", "trailing bytes", item.pos()));
    }
    if (!field.is_empty())
      return core::fail(core::invalid_field_err<DecodeError>(kCtx, "negoTokens", "trailing bytes", field.pos()));
  }
  if (der::next_is(seq, der::context(2))) req.auth_info = TESSEL_TRY(read_octet_field(seq, 2, kCtx));
  if (der::next_is(seq, der::context(3))) req.pub_key_auth = TESSEL_TRY(read_octet_field(seq, 3, kCtx));
  if (der::next_is(seq, der::context(4))) {
    std::int64_t code = TESSEL_TRY(read_integer_field(seq, 4, kCtx));
    // Windows sends NTSTATUS values as negative 32-bit integers; others send them unsigned.
    if (code < INT32_MIN || code > 0xFFFFFFFF)
      return core::fail(core::invalid_field_err<DecodeError>(kCtx, "errorCode", "out of range", seq.pos()));
    // Both spellings end up as the same bits: -1073741715 and 3221225581 each give 0xC000006D.
    req.error_code = static_cast<std::uint32_t>(code);
  }
  if (der::next_is(seq, der::context(5))) req.client_nonce = TESSEL_TRY(read_octet_field(seq, 5, kCtx));
  if (!seq.is_empty())
    return core::fail(core::invalid_field_err<DecodeError>(kCtx, "TsRequest", "unexpected field", seq.pos()));
  return req;
}

TsRequest::~TsRequest() {
  for (auto& token : nego_tokens) wipe(token);
  if (auth_info) wipe(*auth_info);
  if (pub_key_auth) wipe(*pub_key_auth);
}

// Every intermediate buffer is wiped: they hold copies of the tokens.
std::vector<std::uint8_t> TsRequest::to_der() const {
  std::vector<std::uint8_t> body = integer_field(0, version);
  // The nesting is [1] { SEQUENCE { SEQUENCE { [0] token } ... } }, built from the innermost level
  // outwards. Each level copies the one below, so each is wiped as soon as it has been wrapped.
  if (!nego_tokens.empty()) {
    std::vector<std::uint8_t> list;
    for (const auto& token : nego_tokens) {
      std::vector<std::uint8_t> item = octet_string_field(0, token);
      der::write_tlv(list, der::kSequence, item);
      wipe(item);
    }
    std::vector<std::uint8_t> seq;
    der::write_tlv(seq, der::kSequence, list);
    wipe(list);
    std::vector<std::uint8_t> field;
    der::write_explicit(field, 1, seq);
    wipe(seq);
    append_wiped(body, field);
  }
  // Takes the part by value so that the temporaries below can be passed in; `append_wiped` clears
  // that parameter before it is freed.
  auto append = [&](std::vector<std::uint8_t> part) { append_wiped(body, part); };
  if (auth_info) append(octet_string_field(2, *auth_info));
  if (pub_key_auth) append(octet_string_field(3, *pub_key_auth));
  // The cast to a signed type sends codes with the top bit set as negative integers: 0xC000006D
  // goes out as -1073741715, and `decode` turns it back.
  if (error_code) append(integer_field(4, static_cast<std::int32_t>(*error_code)));
  if (client_nonce) append(octet_string_field(5, *client_nonce));
  std::vector<std::uint8_t> out;
  der::write_tlv(out, der::kSequence, body);
  wipe(body);
  return out;
}

// Encodes the whole request just to count its bytes, so a call costs as much as an encoding. Keep
// the result if it is needed more than once.
std::size_t TsRequest::size() const {
  std::vector<std::uint8_t> der = to_der();
  std::size_t n = der.size();
  wipe(der);
  return n;
}

core::EncodeResult<void> TsRequest::encode(core::WriteCursor& cursor) const {
  std::vector<std::uint8_t> der = to_der();
  // The checks sit in a lambda so that their early returns, including the one inside TESSEL_TRY,
  // leave only the lambda and the wipe below still runs. Size limit and free space are both tested
  // before writing, so a failed call adds nothing to the cursor.
  auto written = [&]() -> core::EncodeResult<void> {
    if (der.size() > kMaxTsRequestSize)
      return core::fail(
          core::invalid_field_err<EncodeError>(kCtx, "TsRequest", "longer than 65535 bytes", std::nullopt));
    TESSEL_TRY(core::require_remaining(kCtx, cursor, der.size()));
    cursor.write_slice(der);
    return {};
  }();
  wipe(der);
  return written;
}

std::string TsRequest::describe() const {
  std::string out = "TsRequest { version: " + std::to_string(version) + ", nego_tokens: [";
  for (std::size_t i = 0; i < nego_tokens.size(); ++i) {
    if (i != 0) out += ", ";
    out += token_kind(nego_tokens[i]);
    out += " (" + std::to_string(nego_tokens[i].size()) + " bytes)";
  }
  out += ']';
  append_field(out, "auth_info", auth_info);
  append_field(out, "pub_key_auth", pub_key_auth);
  out += ", error_code: ";
  if (error_code) {
    // "0x", eight digits and the NUL take 11 of the 16 bytes.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(*error_code));
    out += buf;
  } else {
    out += "None";
  }
  append_field(out, "client_nonce", client_nonce);
  out += " }";
  return out;
}

// All three fields are written even when empty, because `decode` requires each of them. `part` is
// reused, which is fine since `append_wiped` leaves it empty each time.
SecretBytes TsPasswordCreds::to_der() const {
  std::vector<std::uint8_t> body;
  std::vector<std::uint8_t> part = octet_string_field(0, domain_name.bytes());
  append_wiped(body, part);
  part = octet_string_field(1, user_name.bytes());
  append_wiped(body, part);
  part = octet_string_field(2, password.bytes());
  append_wiped(body, part);
  std::vector<std::uint8_t> out;
  der::write_tlv(out, der::kSequence, body);
  wipe(body);
  // The finished buffer is moved, not copied, so the only encoded record left is the one
  // SecretBytes will wipe.
  return SecretBytes(std::move(out));
}

core::DecodeResult<TsPasswordCreds> TsPasswordCreds::decode(core::Bytes bytes) {
  constexpr const char* ctx = "TsPasswordCreds";
  core::ReadCursor outer(bytes);
  core::ReadCursor seq(TESSEL_TRY(der::read_tlv(outer, der::kSequence, ctx)));
  TsPasswordCreds creds;
  // Each value goes into a SecretBytes as soon as it is read. If a later field is malformed,
  // destroying `creds` wipes the ones already stored.
  creds.domain_name = SecretBytes(TESSEL_TRY(der::read_explicit(seq, 0, der::kOctetString, ctx)));
  creds.user_name = SecretBytes(TESSEL_TRY(der::read_explicit(seq, 1, der::kOctetString, ctx)));
  creds.password = SecretBytes(TESSEL_TRY(der::read_explicit(seq, 2, der::kOctetString, ctx)));
  // Checks both levels: nothing may follow the password inside the SEQUENCE, nor the SEQUENCE
  // inside the input.
  if (!seq.is_empty() || !outer.is_empty())
    return core::fail(core::invalid_field_err<DecodeError>(ctx, "TsPasswordCreds", "trailing bytes", seq.pos()));
  return creds;
}

namespace {

// An absent value writes nothing, while a present but empty one writes an empty OCTET STRING.
// `read_optional` keeps the two apart when reading.
void append_optional(std::vector<std::uint8_t>& body, std::uint8_t n,
                     const std::optional<std::vector<std::uint8_t>>& v) {
  if (!v) return;
  std::vector<std::uint8_t> part = octet_string_field(n, *v);
  append_wiped(body, part);
}

core::DecodeResult<std::optional<std::vector<std::uint8_t>>> read_optional(core::ReadCursor& seq, std::uint8_t n,
                                                                           const char* context) {
  // Only looks at the next tag: when it is a different one the cursor stays where it is, so the
  // caller can try the next field. A field that is present but malformed is still an error, not an
  // absence.
  if (!der::next_is(seq, der::context(n))) return std::nullopt;
  return TESSEL_TRY(read_octet_field(seq, n, context));
}

}  // namespace

// The card details form a SEQUENCE of their own, which is finished first and then placed in [1]
// after the PIN. The fields go out in ascending tag order because `decode` reads them in a single
// forward pass.
SecretBytes TsSmartCardCreds::to_der() const {
  std::vector<std::uint8_t> csp = integer_field(0, csp_data.key_spec);
  append_optional(csp, 1, csp_data.card_name);
  append_optional(csp, 2, csp_data.reader_name);
  append_optional(csp, 3, csp_data.container_name);
  append_optional(csp, 4, csp_data.csp_name);
  std::vector<std::uint8_t> csp_seq;
  der::write_tlv(csp_seq, der::kSequence, csp);

  std::vector<std::uint8_t> body = octet_string_field(0, pin.bytes());
  std::vector<std::uint8_t> part;
  // `csp_seq` already has its SEQUENCE tag, so it needs only the explicit wrapper and not
  // `octet_string_field`.
  der::write_explicit(part, 1, csp_seq);
  append_wiped(body, part);
  append_optional(body, 2, user_hint);
  append_optional(body, 3, domain_hint);
  std::vector<std::uint8_t> out;
  der::write_tlv(out, der::kSequence, body);
  wipe(body);
  return SecretBytes(std::move(out));
}

core::DecodeResult<TsSmartCardCreds> TsSmartCardCreds::decode(core::Bytes bytes) {
  constexpr const char* ctx = "TsSmartCardCreds";
  core::ReadCursor outer(bytes);
  core::ReadCursor seq(TESSEL_TRY(der::read_tlv(outer, der::kSequence, ctx)));
  TsSmartCardCreds creds;
  creds.pin = SecretBytes(TESSEL_TRY(der::read_explicit(seq, 0, der::kOctetString, ctx)));
  // `read_explicit` strips both [1] and the SEQUENCE header, so this cursor starts directly at the
  // key spec.
  core::ReadCursor csp(TESSEL_TRY(der::read_explicit(seq, 1, der::kSequence, ctx)));
  std::int64_t key_spec = TESSEL_TRY(read_integer_field(csp, 0, ctx));
  if (key_spec < 0 || key_spec > 0xFFFFFFFF)
    return core::fail(core::invalid_field_err<DecodeError>(ctx, "keySpec", "out of range", csp.pos()));
  creds.csp_data.key_spec = static_cast<std::uint32_t>(key_spec);
  creds.csp_data.card_name = TESSEL_TRY(read_optional(csp, 1, ctx));
  creds.csp_data.reader_name = TESSEL_TRY(read_optional(csp, 2, ctx));
  creds.csp_data.container_name = TESSEL_TRY(read_optional(csp, 3, ctx));
  creds.csp_data.csp_name = TESSEL_TRY(read_optional(csp, 4, ctx));
  // Tested before the hints are read, so a stray field among the card details is reported there
  // and cannot be mistaken for one of the outer fields.
  if (!csp.is_empty())
    return core::fail(core::invalid_field_err<DecodeError>(ctx, "TSCspDataDetail", "trailing bytes", csp.pos()));
  creds.user_hint = TESSEL_TRY(read_optional(seq, 2, ctx));
  creds.domain_hint = TESSEL_TRY(read_optional(seq, 3, ctx));
  if (!seq.is_empty() || !outer.is_empty())
    return core::fail(core::invalid_field_err<DecodeError>(ctx, "TsSmartCardCreds", "trailing bytes", seq.pos()));
  return creds;
}

// `credentials` holds a record that is already encoded, such as the result of
// `TsPasswordCreds::to_der`, and is carried as plain octets. `cred_type` is written without being
// compared with those octets, so the caller must set the two to match.
SecretBytes TsCredentials::to_der() const {
  std::vector<std::uint8_t> body = integer_field(0, cred_type);
  std::vector<std::uint8_t> part = octet_string_field(1, credentials.bytes());
  append_wiped(body, part);
  std::vector<std::uint8_t> out;
  der::write_tlv(out, der::kSequence, body);
  wipe(body);
  return SecretBytes(std::move(out));
}

core::DecodeResult<TsCredentials> TsCredentials::decode(core::Bytes bytes) {
  constexpr const char* ctx = "TsCredentials";
  core::ReadCursor outer(bytes);
  core::ReadCursor seq(TESSEL_TRY(der::read_tlv(outer, der::kSequence, ctx)));
  TsCredentials creds;
  std::int64_t type = TESSEL_TRY(read_integer_field(seq, 0, ctx));
  if (type < 0 || type > 0xFFFFFFFF)
    return core::fail(core::invalid_field_err<DecodeError>(ctx, "credType", "out of range", seq.pos()));
  creds.cred_type = static_cast<std::uint32_t>(type);
  // The octets are stored undecoded; the caller picks the record's decoder by `cred_type`.
  creds.credentials = SecretBytes(TESSEL_TRY(der::read_explicit(seq, 1, der::kOctetString, ctx)));
  if (!seq.is_empty() || !outer.is_empty())
    return core::fail(core::invalid_field_err<DecodeError>(ctx, "TsCredentials", "trailing bytes", seq.pos()));
  return creds;
}

// Classifies a token by its first bytes for use in descriptions. It does not validate the rest, so
// the answer is a label and not proof of a well-formed message. The returned strings are literals
// that need no freeing.
const char* token_kind(core::Bytes token) {
  static constexpr std::uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  // Twelve bytes are the 8-byte signature, including its final zero, and the 4-byte message type.
  // The length test comes first so that neither memcmp nor `token[8]` reads past the end.
  if (token.size() >= 12 && std::memcmp(token.data(), kSignature, 8) == 0) {
    // The type is little-endian, so its lowest byte is at offset 8. Only that byte is examined.
    switch (token[8]) {
      case 1:
        return "NTLM NEGOTIATE";
      case 2:
        return "NTLM CHALLENGE";
      case 3:
        return "NTLM AUTHENTICATE";
      default:
        return "NTLM";
    }
  }
  // SPNEGO's initial token is an [APPLICATION 0] GSS wrapper, later tokens are [0] or [1].
  if (!token.empty() && (token[0] == 0x60 || token[0] == 0xA0 || token[0] == 0xA1)) return "SPNEGO";
  return "token";
}

}  // namespace tessel::auth
