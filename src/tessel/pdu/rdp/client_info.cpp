/*
 * Builds the wire form of the Client Info packet, the client's logon settings, and derives the
 * auto-reconnect answer to a server cookie. Encoding runs from ClientInfoPdu through ClientInfo
 * and ExtendedClientInfo down to the optional tail, all writing to one shared cursor, so the order
 * of the write calls is the wire layout. The size methods mirror the encoders and must change
 * together with them. One string encoding, taken from the client flags, is handed down to every
 * text field except the fixed-width time zone names. HmacMd5 computes the verifier that
 * from_server_cookie places in a ClientAutoReconnect.
 */
#include "tessel/pdu/rdp/client_info.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "tessel/core/int.hpp"
#include "tessel/pdu/rdp/session_info.hpp"

namespace tessel::pdu {
namespace {

using core::EncodeError;

// A fixed text, so the printed form does not even show how long the password is.
constexpr const char* kMask = "<redacted>";

// Writes a text field that holds a secret: the temporary encoded bytes are wiped afterwards.
core::EncodeResult<void> write_secret(core::WriteCursor& c, const std::string& text, StringEncoding encoding) {
  // The UTF-8 path makes no temporary copy in this function, so there is nothing to wipe here.
  if (encoding == StringEncoding::Utf8) return write_string_to_cursor(c, text, encoding, true);
  auto bytes = to_utf16_bytes(text);
  // The two extra bytes are the UTF-16 terminator. The result is kept rather than returned at
  // once, because an early return would skip the wipe below.
  auto result = core::require_remaining("Encode string (UTF-16)", c, bytes.size() + 2);
  if (result) {
    c.write_slice(bytes);
    c.write_u16(0);
  }
  // Runs whether or not the text fitted. OPENSSL_cleanse is used since a plain memset on a buffer
  // about to be freed may be optimized away.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return result;
}

// Writes a fixed 64-byte UTF-16 name: cut at a character boundary or zero-padded.
void write_timezone_name(core::WriteCursor& c, const std::string& name) {
  // The limit is 32 UTF-16 units, or 64 bytes, which keeps the subtraction below from wrapping.
  // "UTC" gives 6 bytes and 58 zeros.
  auto bytes = to_utf16_bytes_at_most(name, 32);
  c.write_slice(bytes);
  c.write_zeros(64 - bytes.size());
}

std::string optional_debug(const std::optional<std::uint32_t>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

}  // namespace

std::string Credentials::debug() const {
  return fmt::format("Credentials {{ username: \"{}\", password: {}, domain: {} }}", username, kMask,
                     domain ? fmt::format("Some(\"{}\")", *domain) : std::string("None"));
}

// HMAC-MD5 through OpenSSL's MAC interface.
struct HmacMd5::State {
  // Both handles are owned here. The OpenSSL free functions accept null, so a state that was only
  // partly set up is destroyed without further checks.
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  ~State() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

HmacMd5::HmacMd5(core::Bytes key) : state_(std::make_unique<State>()) {
  state_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  state_->ctx = state_->mac ? EVP_MAC_CTX_new(state_->mac) : nullptr;
  // The parameter constructor takes a non-const char pointer, hence a local array instead of a
  // literal. The length 0 passed below tells OpenSSL to measure the string itself.
  char digest[] = "MD5";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  if (state_->ctx) EVP_MAC_init(state_->ctx, key.data(), key.size(), params);
}

// Defaulted here and not in the header, because unique_ptr can destroy a State only where that
// type is complete.
HmacMd5::HmacMd5(HmacMd5&&) noexcept = default;
HmacMd5::~HmacMd5() = default;

void HmacMd5::update(core::Bytes data) {
  // A moved-from object has a null state_, so the pointer is tested before the context is reached.
  if (state_ && state_->ctx) EVP_MAC_update(state_->ctx, data.data(), data.size());
}

// Callable only on an rvalue: finishing uses up the computation, and a named object has to be
// given up with std::move.
std::array<std::uint8_t, 16> HmacMd5::finalize() && {
  std::array<std::uint8_t, 16> out{};
  std::size_t len = 0;
  if (state_ && state_->ctx) EVP_MAC_final(state_->ctx, out.data(), &len, out.size());
  return out;
}

core::EncodeResult<void> OptionalSystemTime::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::client_info::OptionalSystemTime::encode", c, kSize));
  c.write_u16(0);  // wYear
  // An absent time is still 16 bytes, 2 for the year and 14 zeros. Its month is then 0, a value no
  // Month enumerator has, which tells it apart from a real date.
  if (!time) {
    c.write_zeros(14);
    return {};
  }
  c.write_u16(static_cast<std::uint16_t>(time->month));
  c.write_u16(static_cast<std::uint16_t>(time->day_of_week));
  // This is the occurrence of the weekday within the month, not a calendar day: Sunday with Last
  // is written as 0 and 5.
  c.write_u16(static_cast<std::uint16_t>(time->day));
  c.write_u16(time->hour);
  c.write_u16(time->minute);
  c.write_u16(time->second);
  c.write_u16(time->milliseconds);
  return {};
}

core::EncodeResult<void> TimezoneInfo::encode(core::WriteCursor& c) const {
  // One check covers the whole record: three 4-byte biases, two 64-byte names and two 16-byte
  // dates make 172. The name writer relies on it, having no check of its own.
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::client_info::TimezoneInfo::encode", c, kSize));
  c.write_i32(bias);
  write_timezone_name(c, standard_name);
  TESSEL_TRY(standard_date.encode(c));
  c.write_i32(standard_bias);
  write_timezone_name(c, daylight_name);
  TESSEL_TRY(daylight_date.encode(c));
  c.write_i32(daylight_bias);
  return {};
}

core::DecodeResult<ClientAutoReconnect> ClientAutoReconnect::decode(core::ReadCursor& c) {
  constexpr const char* kCtx = "tessel_pdu::rdp::client_info::ClientAutoReconnect::decode";
  TESSEL_TRY(core::require_remaining(kCtx, c, kSize));
  // The length counts itself: 4 bytes each for length, version and logon id, then 16 for the
  // verifier, make 28. Since all 28 were checked above, the reads need no further tests.
  if (c.read_u32() != 28)
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kCtx, "cbLen", "invalid auto-reconnect packet size", c.pos()));
  if (c.read_u32() != 1)
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kCtx, "Version", "invalid auto-reconnect version", c.pos()));
  ClientAutoReconnect out;
  out.logon_id = c.read_u32();
  out.security_verifier = c.read_array<16>();
  return out;
}

// The inverse of decode: the same constants 28 and 1 go first, so bytes made here pass its two
// checks.
std::array<std::uint8_t, ClientAutoReconnect::kSize> ClientAutoReconnect::to_bytes() const {
  std::array<std::uint8_t, kSize> out{};
  core::WriteCursor c(out);
  c.write_u32(28);
  c.write_u32(1);
  c.write_u32(logon_id);
  c.write_array(security_verifier);
  return out;
}

HmacMd5 ClientAutoReconnect::keyed_hmac(const std::array<std::uint8_t, 16>& random_bits) {
  // The computation is returned unfinished, so a caller may add more data before finalize;
  // from_server_cookie adds none.
  HmacMd5 hmac(random_bits);
  const std::array<std::uint8_t, 32> client_random{};
  hmac.update(client_random);
  return hmac;
}

ClientAutoReconnect ClientAutoReconnect::from_server_cookie(const ServerAutoReconnect& server) {
  return ClientAutoReconnect{server.logon_id, keyed_hmac(server.random_bits).finalize()};
}

std::string ClientAutoReconnect::debug() const {
  return fmt::format("ClientAutoReconnect {{ logon_id: {} }}", logon_id);
}

ExtendedClientOptionalInfoBuilderStateDone ExtendedClientOptionalInfoBuilderStateSetReconnectCookie::reconnect_cookie(
    const std::array<std::uint8_t, 28>& cookie) && {
  info_.reconnect_cookie = cookie;
  core::ReadCursor c(cookie);
  auto decoded = ClientAutoReconnect::decode(c);
  // A cookie that fails to decode is not an error. Its raw bytes stay in reconnect_cookie and are
  // still sent, while auto_reconnect stays empty and only the debug text changes.
  info_.auto_reconnect = decoded ? std::optional(*decoded) : std::nullopt;
  return ExtendedClientOptionalInfoBuilderStateDone(std::move(info_));
}

std::size_t ExtendedClientOptionalInfo::size() const {
  // The cookie costs 30 bytes, a 2-byte length and 28 of data. With all four fields present the
  // total is 172 + 4 + 4 + 30 = 210.
  return (timezone ? TimezoneInfo::kSize : 0) + (session_id ? 4 : 0) + (performance_flags ? 4 : 0) +
         (reconnect_cookie ? 2 + ClientAutoReconnect::kSize : 0);
}

core::EncodeResult<void> ExtendedClientOptionalInfo::encode(core::WriteCursor& c) const {
  TESSEL_TRY(
      core::require_remaining("tessel_pdu::rdp::client_info::ExtendedClientOptionalInfo::encode", c, size()));
  // No marker says which fields are present, so a gap would make later bytes read as an earlier
  // field. Code that fills the struct without the builder must keep the order itself.
  if (timezone) TESSEL_TRY(timezone->encode(c));
  if (session_id) c.write_u32(*session_id);
  if (performance_flags) c.write_u32(performance_flags->bits);
  if (reconnect_cookie) {
    c.write_u16(ClientAutoReconnect::kSize);
    c.write_array(*reconnect_cookie);
  }
  return {};
}

std::string ExtendedClientOptionalInfo::debug() const {
  return fmt::format(
      "ExtendedClientOptionalInfo {{ timezone: {}, session_id: {}, performance_flags: {}, auto_reconnect: {} }}",
      timezone ? "Some(..)" : "None", optional_debug(session_id),
      optional_debug(performance_flags ? std::optional(performance_flags->bits) : std::nullopt),
      auto_reconnect ? "Some(" + auto_reconnect->debug() + ")" : std::string("None"));
}

std::size_t ExtendedClientInfo::size(StringEncoding encoding) const {
  // The 6 bytes are the address family and the two length fields.
  return 6 + encoded_str_len(address, encoding, true) + encoded_str_len(dir, encoding, true) + optional_data.size();
}

core::EncodeResult<void> ExtendedClientInfo::encode(core::WriteCursor& c, StringEncoding encoding) const {
  constexpr const char* kCtx = "tessel_pdu::rdp::client_info::ExtendedClientInfo::encode";
  TESSEL_TRY(core::require_remaining(kCtx, c, size(encoding)));
  // These lengths include the terminator, unlike the five in ClientInfo::encode. Both are narrowed
  // before the first write, so an oversized string fails with nothing of this record written.
  auto cb_address = core::try_narrow<std::uint16_t>(encoded_str_len(address, encoding, true));
  if (!cb_address)
    return core::fail(core::invalid_field_err_with_source<EncodeError>(kCtx, "address length", "too many elements",
                                                                       c.pos(), cb_address.error()));
  auto cb_dir = core::try_narrow<std::uint16_t>(encoded_str_len(dir, encoding, true));
  if (!cb_dir)
    return core::fail(core::invalid_field_err_with_source<EncodeError>(kCtx, "dir length", "too many elements",
                                                                       c.pos(), cb_dir.error()));
  c.write_u16(address_family.value);
  c.write_u16(*cb_address);
  TESSEL_TRY(write_string_to_cursor(c, address, encoding, true));
  c.write_u16(*cb_dir);
  TESSEL_TRY(write_string_to_cursor(c, dir, encoding, true));
  return optional_data.encode(c);
}

std::size_t ClientInfo::size() const {
  StringEncoding enc = string_encoding();
  std::size_t strings = encoded_str_len(credentials.domain.value_or(""), enc, true) +
                        encoded_str_len(credentials.username, enc, true) +
                        encoded_str_len(credentials.password, enc, true) + encoded_str_len(alternate_shell, enc, true) +
                        encoded_str_len(work_dir, enc, true);
  // The 18 bytes are the code page, the flags and five 2-byte lengths. The strings are counted
  // with terminators, although the length fields leave them out.
  return 18 + strings + extra_info.size(enc);
}

core::EncodeResult<void> ClientInfo::encode(core::WriteCursor& c) const {
  constexpr const char* kCtx = "tessel_pdu::rdp::client_info::ClientInfo::encode";
  TESSEL_TRY(core::require_remaining(kCtx, c, 18));
  const StringEncoding enc = string_encoding();
  c.write_u32(code_page);
  // The compression level sits above the low flag bits: Rdp61, value 3, becomes 0x600. It does not
  // set the COMPRESSION flag, which the caller has to put in flags.
  c.write_u32(flags.bits | (static_cast<std::uint32_t>(compression_type) << 9));

  // The conditional yields a temporary string whose life the reference extends to the end of the
  // function, so the reference held in fields stays valid. A missing domain is sent as an empty
  // one.
  const std::string& domain = credentials.domain ? *credentials.domain : std::string();
  struct Field {
    const std::string& text;
    const char* name;
  };
  // All lengths come before all strings, so this order must match the writes below. Holding
  // references also avoids another copy of the password.
  const Field fields[] = {{domain, "domain length"},
                          {credentials.username, "username length"},
                          {credentials.password, "password length"},
                          {alternate_shell, "alternate shell length"},
                          {work_dir, "work dir length"}};
  for (const Field& f : fields) {
    // The terminator is not counted: "abc" in UTF-16 gives length 6 but takes 8 bytes on the wire.
    auto len = core::try_narrow<std::uint16_t>(encoded_str_len(f.text, enc, false));
    if (!len)
      return core::fail(
          core::invalid_field_err_with_source<EncodeError>(kCtx, f.name, "too many elements", c.pos(), len.error()));
    c.write_u16(*len);
  }
  TESSEL_TRY(write_string_to_cursor(c, domain, enc, true));
  TESSEL_TRY(write_string_to_cursor(c, credentials.username, enc, true));
  TESSEL_TRY(write_secret(c, credentials.password, enc));
  TESSEL_TRY(write_string_to_cursor(c, alternate_shell, enc, true));
  TESSEL_TRY(write_string_to_cursor(c, work_dir, enc, true));
  return extra_info.encode(c, enc);
}

std::string ClientInfo::debug() const {
  return fmt::format(
      "ClientInfo {{ credentials: {}, code_page: {}, flags: {:#x}, compression_type: {}, alternate_shell: \"{}\", "
      "work_dir: \"{}\", extra_info: {{ address_family: {:#x}, address: \"{}\", dir: \"{}\", optional_data: {} }} }}",
      credentials.debug(), code_page, flags.bits, static_cast<int>(compression_type), alternate_shell, work_dir,
      extra_info.address_family.value, extra_info.address, extra_info.dir, extra_info.optional_data.debug());
}

core::EncodeResult<void> ClientInfoPdu::encode(core::WriteCursor& c) const {
  // 22 is the 4-byte security header plus the 18 fixed bytes of ClientInfo, which checks its own
  // part again.
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::client_info::ClientInfoPdu::encode", c, 22));
  c.write_u16(security_header.flags.bits);
  c.write_u16(0);  // flagsHi
  return client_info.encode(c);
}

std::string ClientInfoPdu::debug() const {
  return fmt::format("ClientInfoPdu {{ security_header: {:#x}, client_info: {} }}", security_header.flags.bits,
                     client_info.debug());
}

}  // namespace tessel::pdu
