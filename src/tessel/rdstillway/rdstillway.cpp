/*
 * Converts the proxy handshake record between DER octets, a flat struct of optional fields, and
 * typed messages. On receipt, detect judges the first octets of a stream and reports the full
 * length, from_der decodes exactly one record, and into_message picks the message type from the
 * fields that are present. For sending, the two request builders fill the struct and to_der
 * encodes it, first summing sizes and then writing. The sizing pass, the writing pass and from_der
 * each spell out the same fields, so a new field has to go into all three. The code tables serve
 * the readable error texts.
 */
#include "tessel/rdstillway/rdstillway.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "tessel/rdstillway/der.hpp"

namespace tessel::rdstillway {

namespace {

using core::DecodeError;
using core::EncodeError;

constexpr const char* kContext = "RDStillwayPdu";
// Errors inside the nested error element carry this name, which sets them apart from errors in the
// record around it.
constexpr const char* kErrContext = "RDStillwayErr";

template <class Code>
struct CodeText {
  Code code;
  std::string_view text;
};

// The size must equal the number of entries. Spare elements would be zero-filled, and looking up
// code 0 would then give an empty text instead of the unknown one.
constexpr std::array<CodeText<std::uint16_t>, 19> kHttpTexts{{
    {200, "OK"},
    {400, "bad request"},
    {401, "unauthorized"},
    {403, "forbidden"},
    {404, "not found"},
    {405, "method not allowed"},
    {408, "request timeout"},
    {409, "conflict"},
    {410, "gone"},
    {413, "payload too large"},
    {414, "URI too long"},
    {422, "unprocessable entity"},
    {429, "too many requests"},
    {500, "internal server error"},
    {501, "not implemented"},
    {502, "bad gateway"},
    {503, "service unavailable"},
    {504, "gateway timeout"},
    {505, "HTTP version not supported"},
}};

constexpr std::array<CodeText<std::uint16_t>, 44> kWsaTexts{{
    {10004, "interrupted system call"},
    {10009, "bad file descriptor"},
    {10013, "permission denied"},
    {10014, "bad address"},
    {10022, "invalid argument"},
    {10024, "too many open files"},
    {10035, "resource temporarily unavailable"},
    {10036, "operation now in progress"},
    {10037, "operation already in progress"},
    {10038, "socket operation on nonsocket"},
    {10039, "destination address required"},
    {10040, "message too long"},
    {10041, "protocol wrong type for socket"},
    {10042, "bad protocol option"},
    {10043, "protocol not supported"},
    {10044, "socket type not supported"},
    {10045, "operation not supported"},
    {10046, "protocol family not supported"},
    {10047, "address family not supported by protocol family"},
    {10048, "address already in use"},
    {10049, "cannot assign requested address"},
    {10050, "network is down"},
    {10051, "network is unreachable"},
    {10052, "network dropped connection on reset"},
    {10053, "software caused connection abort"},
    {10054, "connection reset by peer"},
    {10055, "no buffer space available"},
    {10056, "socket is already connected"},
    {10057, "socket is not connected"},
    {10058, "cannot send after socket shutdown"},
    {10060, "connection timed out"},
    {10061, "connection refused"},
    {10064, "host is down"},
    {10065, "no route to host"},
    {10067, "too many processes"},
    {10091, "network subsystem is unavailable"},
    {10092, "Winsock version not supported"},
    {10093, "successful WSAStartup not yet performed"},
    {10101, "graceful shutdown in progress"},
    {10109, "class type not found"},
    {11001, "host not found"},
    {11002, "nonauthoritative host not found"},
    {11003, "this is a nonrecoverable error"},
    {11004, "valid name, no data record of requested type"},
}};

constexpr std::array<CodeText<std::uint8_t>, 33> kTlsTexts{{
    {0, "close notify"},
    {10, "unexpected message"},
    {20, "bad record MAC"},
    {21, "decryption failed"},
    {22, "record overflow"},
    {30, "decompression failure"},
    {40, "handshake failure"},
    {41, "no certificate"},
    {42, "bad certificate"},
    {43, "unsupported certificate"},
    {44, "certificate revoked"},
    {45, "certificate expired"},
    {46, "certificate unknown"},
    {47, "illegal parameter"},
    {48, "unknown CA"},
    {49, "access denied"},
    {50, "decode error"},
    {51, "decrypt error"},
    {60, "export restriction"},
    {70, "protocol version"},
    {71, "insufficient security"},
    {80, "internal error"},
    {90, "user canceled"},
    {100, "no renegotiation"},
    {109, "missing extension"},
    {110, "unsupported extension"},
    {111, "certificate unobtainable"},
    {112, "unrecognized name"},
    {113, "bad certificate status response"},
    {114, "bad certificate hash value"},
    {115, "unknown PSK identity"},
    {116, "certificate required"},
    {120, "no application protocol"},
}};

// A linear scan, so the tables need no particular order; the first match wins. The result is a
// view, so the texts and the fallback must outlive it, as string literals do.
template <class Code, std::size_t N>
std::string_view lookup(const std::array<CodeText<Code>, N>& table, Code code, std::string_view unknown) {
  auto it = std::find_if(table.begin(), table.end(), [&](const auto& entry) { return entry.code == code; });
  return it == table.end() ? unknown : it->text;
}

// Unicode White_Space code points.
bool is_white_space(char32_t c) {
  // These are code points, not octets: 0xA0 arrives in UTF-8 as C2 A0, so is_blank decodes before
  // asking. The range ending at 0x200A leaves out the zero-width space 0x200B.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// ---- encoding

struct Sizes {
  std::size_t total = 0;
  // Once set it stays set, and total is then only a partial sum, so the flag must be checked
  // before total is used.
  bool overflow = false;
  // Adds a field element [n] around an inner element of `inner_content` octets.
  void add_explicit(std::size_t inner_content) {
    // Five content octets make an inner element of 7 and a field of 9. An overflow in either step
    // reaches add as nullopt.
    auto inner = der::tlv_length(inner_content);
    auto outer = inner ? der::tlv_length(*inner) : std::nullopt;
    add(outer);
  }
  void add(std::optional<std::size_t> n) {
    // Tested against the room left, since the sum itself could wrap.
    if (!n || *n > SIZE_MAX - total) {
      overflow = true;
      return;
    }
    total += *n;
  }
};

// Tag and length take one octet each, because the content is at most nine octets and fits the
// short form. 404 is 0x0194, so it takes 4 in all.
std::size_t int_tlv(std::uint64_t v) { return 2 + der::unsigned_content_length(v); }

// The content of the error's SEQUENCE: each field is [n] (two octets) around its INTEGER.
std::size_t error_content_length(const RDStillwayErr& e) {
  // Error code 1 takes 5 octets; adding HTTP status 404 takes 6 more, 11 in all. The fields
  // counted here must match those written in to_der.
  std::size_t n = 2 + int_tlv(e.error_code);
  if (e.http_status_code) n += 2 + int_tlv(*e.http_status_code);
  if (e.wsa_last_error) n += 2 + int_tlv(*e.wsa_last_error);
  if (e.tls_alert_code) n += 2 + int_tlv(*e.tls_alert_code);
  return n;
}

// Field 0 with value 1 comes out as A0 03 02 01 01.
void write_explicit_unsigned(std::vector<std::uint8_t>& out, std::uint8_t n, std::uint64_t v) {
  der::write_header(out, der::context(n), int_tlv(v));
  der::write_unsigned(out, v);
}

void write_explicit_bytes(std::vector<std::uint8_t>& out, std::uint8_t n, std::uint8_t tag, core::Bytes bytes) {
  // Dereferenced without a check: the sizing pass in to_der has already computed this length and
  // stopped on overflow.
  der::write_header(out, der::context(n), *der::tlv_length(bytes.size()));
  der::write_header(out, tag, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

core::Bytes as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// ---- decoding

template <class T, class Read>
core::DecodeResult<std::optional<T>> optional_field(core::ReadCursor& cursor, std::uint8_t n, const char* context,
                                                    Read read) {
  // An absent field leaves the cursor where it is, so the next field is tried against the same
  // element. An element out of order therefore matches nothing and is caught by the final
  // expect_end.
  if (!der::next_is(cursor, der::context(n))) return std::optional<T>();
  core::ReadCursor inner = TESSEL_TRY(der::read_explicit(cursor, n, context));
  T value = TESSEL_TRY(read(inner));
  // Refuses a second element inside the same [n].
  TESSEL_TRY(der::expect_end(inner, context));
  return std::optional<T>(std::move(value));
}

core::DecodeResult<RDStillwayErr> decode_error(core::ReadCursor& outer) {
  // The cursor passed in covers the content of field [1]. Octets after this SEQUENCE are caught by
  // optional_field, those inside it by the expect_end below.
  core::ReadCursor c(TESSEL_TRY(der::read_tlv(outer, der::kSequence, kErrContext)));
  RDStillwayErr e;
  core::ReadCursor code = TESSEL_TRY(der::read_explicit(c, 0, kErrContext));
  // The limit passed to read_unsigned makes the narrowing cast lossless.
  e.error_code = static_cast<std::uint16_t>(TESSEL_TRY(der::read_unsigned(code, 0xFFFF, kErrContext)));
  TESSEL_TRY(der::expect_end(code, kErrContext));
  auto u16 = [](core::ReadCursor& in) -> core::DecodeResult<std::uint16_t> {
    return static_cast<std::uint16_t>(TESSEL_TRY(der::read_unsigned(in, 0xFFFF, kErrContext)));
  };
  e.http_status_code = TESSEL_TRY(optional_field<std::uint16_t>(c, 1, kErrContext, u16));
  e.wsa_last_error = TESSEL_TRY(optional_field<std::uint16_t>(c, 2, kErrContext, u16));
  // The tighter limit matters: without it an alert of 256 would be cut to 0 and read as a close
  // notify.
  e.tls_alert_code = TESSEL_TRY(
      optional_field<std::uint8_t>(c, 3, kErrContext, [](core::ReadCursor& in) -> core::DecodeResult<std::uint8_t> {
        return static_cast<std::uint8_t>(TESSEL_TRY(der::read_unsigned(in, 0xFF, kErrContext)));
      }));
  TESSEL_TRY(der::expect_end(c, kErrContext));
  return e;
}

// This and the next two functions have the shape optional_field expects of its reader: they take
// the inner cursor and return a value that owns its data.
core::DecodeResult<std::string> utf8(core::ReadCursor& in) { return der::read_utf8(in, kContext); }
core::DecodeResult<std::vector<std::uint8_t>> octets(core::ReadCursor& in) {
  core::Bytes b = TESSEL_TRY(der::read_tlv(in, der::kOctetString, kContext));
  return std::vector<std::uint8_t>(b.begin(), b.end());
}
// An empty SEQUENCE gives an empty vector, which stays distinct from an absent chain; into_message
// asks only whether the chain is present.
core::DecodeResult<std::vector<std::vector<std::uint8_t>>> chain(core::ReadCursor& in) {
  core::ReadCursor seq(TESSEL_TRY(der::read_tlv(in, der::kSequence, kContext)));
  std::vector<std::vector<std::uint8_t>> out;
  // Each certificate is at least two octets, so the count never exceeds what was received.
  while (!seq.is_empty()) out.push_back(TESSEL_TRY(octets(seq)));
  return out;
}

void debug_text(std::string& out, const char* name, const std::optional<std::string>& value) {
  out += name;
  out += ": ";
  // The {:?} format quotes and escapes the text, so control characters from the peer cannot break
  // up a log line.
  out += value ? fmt::format("Some({:?})", *value) : "None";
  out += ", ";
}

}  // namespace

std::string_view http_status_text(std::uint16_t status) { return lookup(kHttpTexts, status, "unknown HTTP status"); }
std::string_view wsa_error_text(std::uint16_t code) { return lookup(kWsaTexts, code, "unknown WSA error"); }
std::string_view tls_alert_text(std::uint8_t code) { return lookup(kTlsTexts, code, "unknown TLS alert"); }

// Parts are added by presence, not by value: TLS alert 0 still prints as "; TLS alert 0 close
// notify".
std::string RDStillwayErr::to_string() const {
  const char* kind = error_code == kGeneral       ? "general error"
                     : error_code == kNegotiation ? "negotiation error"
                                                  : "unknown error";
  std::string out = fmt::format("{} (code {})", kind, error_code);
  if (http_status_code) out += fmt::format("; HTTP {} {}", *http_status_code, http_status_text(*http_status_code));
  if (wsa_last_error) out += fmt::format("; WSA {} {}", *wsa_last_error, wsa_error_text(*wsa_last_error));
  if (tls_alert_code) out += fmt::format("; TLS alert {} {}", *tls_alert_code, tls_alert_text(*tls_alert_code));
  return out;
}

void RDStillwayErr::write_debug(std::string& out) const {
  auto opt = [](const auto& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); };
  out += fmt::format("RDStillwayErr {{ error_code: {}, http_status_code: {}, wsa_last_error: {}, tls_alert_code: {} }}",
                     error_code, opt(http_status_code), opt(wsa_last_error), opt(tls_alert_code));
}

void MissingRDStillwayField::write_text(std::string& out, bool) const {
  out += "RDStillway is missing ";
  out += field;
  out += " field";
}
void MissingRDStillwayField::write_debug(std::string& out) const {
  out += fmt::format("MissingRDStillwayField({:?})", std::string_view(field));
}
std::string MissingRDStillwayField::to_string() const {
  std::string out;
  write_text(out);
  return out;
}

// Empty text counts as blank, since the loop never runs. Malformed text counts as not blank, so it
// is treated as a value that was given.
bool is_blank(std::string_view text) {
  // Decodes as far as the text is well-formed; a malformed octet is not white space.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead octet gives the sequence length: E3 starts three octets. A stray continuation octet
    // such as 80 gives 0 and ends the scan.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    // Strips the length marker from the lead octet. For E3 80 80 the mask is 0x0F, leaving 3, and
    // the two continuation octets shift that up to 0x3000, the ideographic space.
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      c = c << 6 | (cont & 0x3F);
    }
    if (!is_white_space(c)) return false;
    i += n;
  }
  return true;
}

core::EncodeResult<RDStillwayPdu> RDStillwayPdu::new_request(std::vector<std::uint8_t> x224_pdu,
                                                             std::string destination, auth::SecretString proxy_auth,
                                                             std::optional<std::string> preconnection_blob) {
  // Checks the two headers that will wrap this PDU, so an impossible size is reported against the
  // field itself. The sum over the whole record is checked in to_der.
  auto inner = der::tlv_length(x224_pdu.size());
  if (!inner || !der::tlv_length(*inner))
    return core::fail(core::invalid_field_err<EncodeError>(kContext, "x224_connection_pdu", "too long", std::nullopt));
  RDStillwayPdu pdu;
  pdu.destination = std::move(destination);
  pdu.proxy_auth = std::move(proxy_auth);
  pdu.preconnection_blob = std::move(preconnection_blob);
  pdu.x224_connection_pdu = std::move(x224_pdu);
  return pdu;
}

std::expected<RDStillwayPdu, MissingRDStillwayField> RDStillwayPdu::new_vmconnect_request(
    std::string destination, auth::SecretString proxy_auth, std::string preconnection_blob) {
  // Refused here because into_message would not recognise a blank blob either: without an x224
  // PDU, a non-blank blob is what marks a VMConnect request.
  if (is_blank(preconnection_blob)) return std::unexpected(MissingRDStillwayField{"non-empty preconnection_blob"});
  RDStillwayPdu pdu;
  pdu.destination = std::move(destination);
  pdu.proxy_auth = std::move(proxy_auth);
  pdu.preconnection_blob = std::move(preconnection_blob);
  return pdu;
}

core::EncodeResult<std::vector<std::uint8_t>> RDStillwayPdu::to_der() const {
  // First pass: sizes only, nothing written. A record holding just a one-octet version has an
  // INTEGER of 3, a field of 5 and a total of 7.
  Sizes sizes;
  // int_tlv already includes the INTEGER's own header, so one wrap is added here; add_explicit
  // would count that header twice.
  sizes.add(der::tlv_length(int_tlv(version)));
  // error_content_length excludes the SEQUENCE header, so both wraps are still due.
  if (error) sizes.add_explicit(error_content_length(*error));
  for (const std::optional<std::string>* text : {&destination, &server_auth, &preconnection_blob, &server_addr})
    if (*text) sizes.add_explicit((*text)->size());
  if (proxy_auth) sizes.add_explicit(proxy_auth->expose().size());
  if (x224_connection_pdu) sizes.add_explicit(x224_connection_pdu->size());
  std::size_t chain_content = 0;
  if (server_cert_chain) {
    // Summed apart because the total becomes the content length of the chain's own SEQUENCE, which
    // the writing pass needs again.
    Sizes certs;
    for (const auto& cert : *server_cert_chain) certs.add(der::tlv_length(cert.size()));
    // An overflowed sum is partial and may look plausible, so the flag has to be carried over.
    if (certs.overflow) sizes.overflow = true;
    chain_content = certs.total;
    sizes.add_explicit(chain_content);
  }
  const std::size_t content = sizes.total;
  const auto total = der::tlv_length(content);
  // The writing pass dereferences lengths without testing them and relies on this check having
  // passed.
  if (sizes.overflow || !total)
    return core::fail(core::invalid_field_err<EncodeError>(kContext, "length", "length overflow", std::nullopt));

  std::vector<std::uint8_t> out;
  // The exact size is known, so the appends below do not reallocate.
  out.reserve(*total);
  der::write_header(out, der::kSequence, content);
  write_explicit_unsigned(out, 0, version);
  if (error) {
    const std::size_t seq = error_content_length(*error);
    der::write_header(out, der::context(1), *der::tlv_length(seq));
    der::write_header(out, der::kSequence, seq);
    write_explicit_unsigned(out, 0, error->error_code);
    if (error->http_status_code) write_explicit_unsigned(out, 1, *error->http_status_code);
    if (error->wsa_last_error) write_explicit_unsigned(out, 2, *error->wsa_last_error);
    if (error->tls_alert_code) write_explicit_unsigned(out, 3, *error->tls_alert_code);
  }
  // Fields go out in ascending tag order because from_der tries them in one fixed order and
  // refuses any other.
  if (destination) write_explicit_bytes(out, 2, der::kUtf8String, as_bytes(*destination));
  if (proxy_auth) write_explicit_bytes(out, 3, der::kUtf8String, as_bytes(proxy_auth->expose()));
  if (server_auth) write_explicit_bytes(out, 4, der::kUtf8String, as_bytes(*server_auth));
  if (preconnection_blob) write_explicit_bytes(out, 5, der::kUtf8String, as_bytes(*preconnection_blob));
  if (x224_connection_pdu) write_explicit_bytes(out, 6, der::kOctetString, *x224_connection_pdu);
  // An empty chain is still written, as A7 02 30 00, so that it decodes as present and empty.
  if (server_cert_chain) {
    der::write_header(out, der::context(7), *der::tlv_length(chain_content));
    der::write_header(out, der::kSequence, chain_content);
    for (const auto& cert : *server_cert_chain) {
      der::write_header(out, der::kOctetString, cert.size());
      out.insert(out.end(), cert.begin(), cert.end());
    }
  }
  if (server_addr) write_explicit_bytes(out, 9, der::kUtf8String, as_bytes(*server_addr));
  // Catches a field that was added to one pass but not the other, before a record with wrong
  // lengths goes out.
  if (out.size() != *total)
    return core::fail(core::invalid_field_err<EncodeError>(kContext, "length", "size mismatch", std::nullopt));
  return out;
}

core::DecodeResult<RDStillwayPdu> RDStillwayPdu::from_der(core::Bytes bytes) {
  core::ReadCursor outer(bytes);
  core::ReadCursor c(TESSEL_TRY(der::read_tlv(outer, der::kSequence, kContext)));
  // The input must be exactly one record. A caller reading from a stream first cuts it to the
  // length that detect reports.
  TESSEL_TRY(der::expect_end(outer, kContext));

  RDStillwayPdu pdu;
  core::ReadCursor version = TESSEL_TRY(der::read_explicit(c, 0, kContext));
  // Any version that fits 64 bits is accepted here; detect is the one that insists on kVersion.
  pdu.version = TESSEL_TRY(der::read_unsigned(version, UINT64_MAX, kContext));
  TESSEL_TRY(der::expect_end(version, kContext));
  pdu.error = TESSEL_TRY(optional_field<RDStillwayErr>(c, 1, kContext, decode_error));
  pdu.destination = TESSEL_TRY(optional_field<std::string>(c, 2, kContext, utf8));
  auto token = TESSEL_TRY(optional_field<std::string>(c, 3, kContext, utf8));
  // An empty token still gives a present secret, so into_message does not report it as missing.
  if (token) pdu.proxy_auth = auth::SecretString(std::move(*token));
  pdu.server_auth = TESSEL_TRY(optional_field<std::string>(c, 4, kContext, utf8));
  pdu.preconnection_blob = TESSEL_TRY(optional_field<std::string>(c, 5, kContext, utf8));
  pdu.x224_connection_pdu = TESSEL_TRY(optional_field<std::vector<std::uint8_t>>(c, 6, kContext, octets));
  pdu.server_cert_chain = TESSEL_TRY(optional_field<std::vector<std::vector<std::uint8_t>>>(c, 7, kContext, chain));
  pdu.server_addr = TESSEL_TRY(optional_field<std::string>(c, 9, kContext, utf8));
  // Anything left (a misordered, unknown or [8] element) is never skipped.
  TESSEL_TRY(der::expect_end(c, kContext));
  return pdu;
}

// Works on a prefix of a stream. Each step separates input that is merely incomplete, where more
// octets may help, from input that can no longer become a record.
DetectionResult RDStillwayPdu::detect(core::Bytes bytes) {
  auto outer = der::read_header(bytes, kContext);
  if (!outer) {
    if (outer.error().kind().is<core::NotEnoughBytes>()) return {DetectionResult::NotEnoughBytes{}};
    return {DetectionResult::Failed{}};
  }
  const core::Bytes rest = bytes.subspan(outer->header_length);
  if (rest.empty()) return {DetectionResult::NotEnoughBytes{}};
  // The version element must come first: anything else can never become a PDU.
  if (rest[0] != der::context(0)) return {DetectionResult::Failed{}};
  core::ReadCursor c(rest);
  auto version_element = der::read_header(rest, kContext);
  if (!version_element) {
    if (version_element.error().kind().is<core::NotEnoughBytes>()) return {DetectionResult::NotEnoughBytes{}};
    return {DetectionResult::Failed{}};
  }
  // Has to come before read_explicit, whose every failure is taken as final below; without it a
  // version element split between two reads would be rejected.
  if (rest.size() - version_element->header_length < version_element->content_length)
    return {DetectionResult::NotEnoughBytes{}};
  auto inner = der::read_explicit(c, 0, kContext);
  if (!inner) return {DetectionResult::Failed{}};
  auto version = der::read_unsigned(*inner, UINT64_MAX, kContext);
  // Anything after the INTEGER inside [0], or a version other than kVersion, is final.
  if (!version || !inner->is_empty() || *version != kVersion) return {DetectionResult::Failed{}};
  if (outer->content_length > SIZE_MAX - outer->header_length) return {DetectionResult::Failed{}};
  // The body need not have arrived yet. With a header of 30 82 01 2C the length reported is 4 +
  // 300 = 304, and the caller must collect that many octets before decoding.
  return {DetectionResult::Detected{*version, outer->header_length + outer->content_length}};
}

// The order of the tests is the precedence: destination marks a request, server_addr a response,
// and an error is considered only when both are absent. Fields are moved out only on the
// successful returns, so a failed call leaves the record intact.
std::expected<RDStillwayMessage, MissingRDStillwayField> RDStillwayPdu::into_message() && {
  if (destination) {
    if (!proxy_auth) return std::unexpected(MissingRDStillwayField{"proxy_auth"});
    // An x224 PDU takes precedence over the blob: with both present the result is a Request that
    // carries the blob along.
    if (x224_connection_pdu)
      return Request{std::move(*destination), std::move(*proxy_auth), std::move(server_auth),
                     std::move(preconnection_blob), std::move(*x224_connection_pdu)};
    // A blank blob counts as missing and leads to the error below.
    if (preconnection_blob && !is_blank(*preconnection_blob))
      return VmConnectRequest{std::move(*destination), std::move(*proxy_auth), std::move(server_auth),
                              std::move(*preconnection_blob)};
    return std::unexpected(MissingRDStillwayField{"x224_connection_pdu or non-empty preconnection_blob"});
  }
  if (server_addr) {
    if (!server_cert_chain) return std::unexpected(MissingRDStillwayField{"server_cert_chain"});
    // The x224 PDU is the one thing that separates an ordinary response from a VMConnect one.
    if (x224_connection_pdu)
      return Response{std::move(*x224_connection_pdu), std::move(*server_cert_chain), std::move(*server_addr)};
    return VmConnectResponse{std::move(*server_cert_chain), std::move(*server_addr)};
  }
  if (!error) return std::unexpected(MissingRDStillwayField{"error"});
  // Both conditions are needed. A negotiation code without an x224 PDU falls through to
  // GeneralError, which keeps the code and its details.
  if (error->error_code == RDStillwayErr::kNegotiation && x224_connection_pdu)
    return NegotiationError{std::move(*x224_connection_pdu)};
  return GeneralError{std::move(*error)};
}

// Meant to be fit for logs: the proxy token shows only as present or absent, and the x224 PDU and
// the certificates only as sizes.
std::string RDStillwayPdu::debug() const {
  std::string out = fmt::format("RDStillwayPdu {{ version: {}, error: ", version);
  if (error) {
    out += "Some(";
    error->write_debug(out);
    out += ")";
  } else {
    out += "None";
  }
  out += ", ";
  debug_text(out, "destination", destination);
  out += proxy_auth ? "proxy_auth: Some(<redacted>), " : "proxy_auth: None, ";
  debug_text(out, "server_auth", server_auth);
  debug_text(out, "preconnection_blob", preconnection_blob);
  out += x224_connection_pdu ? fmt::format("x224_connection_pdu: Some({} bytes), ", x224_connection_pdu->size())
                             : "x224_connection_pdu: None, ";
  out += server_cert_chain ? fmt::format("server_cert_chain: Some({} certificates), ", server_cert_chain->size())
                           : "server_cert_chain: None, ";
  // Written out by hand because debug_text would leave a trailing comma before the closing brace.
  out += "server_addr: ";
  out += server_addr ? fmt::format("Some({:?})", *server_addr) : "None";
  out += " }";
  return out;
}

}  // namespace tessel::rdstillway
