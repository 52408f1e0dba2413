/*
 * Converts the session notifications between structs and their wire bytes. A leading 4-byte type
 * selects one of four bodies, and the matching body type does the rest. Decoders first check that
 * a fixed-size part is present and then read it without further checks, so each size constant has
 * to equal the sum of the reads that follow it. Encoders mirror this by checking room before they
 * write. Names are held as strings and are UTF-16 on the wire.
 */
#include "tessel/pdu/rdp/session_info.hpp"

#include <fmt/format.h>

#include "tessel/core/int.hpp"
#include "tessel/pdu/utils.hpp"

namespace tessel::pdu {
namespace {

using core::DecodeError;
using core::EncodeError;

// Both name sizes are in bytes and include the 2-byte terminator, so a domain has at most 25
// UTF-16 units of text and a user name 255.
constexpr std::size_t kDomainField = 52;
constexpr std::size_t kUserField = 512;
// Fills the fixed part of version 2: its fields take 2 + 4 + 4 + 4 + 4 = 18 bytes, and 18 + 558 =
// 576.
constexpr std::size_t kV2Pad = 558;

// A whole fixed-size UTF-16 field, trailing NULs dropped.
core::DecodeResult<std::string> read_utf16_field(core::ReadCursor& c, std::size_t n) {
  // The caller must have checked that `n` bytes remain. All of them are consumed however short the
  // name is, which keeps the following field aligned.
  core::ReadCursor field(c.read_slice(n));
  return read_string_from_cursor(field, StringEncoding::Utf16, false);
}

// The name cut at a character boundary to `max_bytes`, zero-padded to it, then a terminator.
// Returns the UTF-16 size of the name as written.
std::size_t write_fixed_utf16(core::WriteCursor& c, const std::string& text, std::size_t max_bytes) {
  // The limit is passed in UTF-16 units, hence the halving.
  auto bytes = to_utf16_bytes_at_most(text, max_bytes / 2);
  c.write_slice(bytes);
  // The total written is `max_bytes` + 2 for a name of any length: "user" with a limit of 510
  // gives 8 bytes of text and 504 zeros, 512 in all.
  c.write_zeros(max_bytes - bytes.size() + 2);
  return bytes.size();
}

}  // namespace

core::DecodeResult<LogonInfoVersion1> LogonInfoVersion1::decode(core::ReadCursor& c) {
  constexpr const char* kCtx = "tessel_pdu::rdp::session_info::LogonInfoVersion1::decode";
  // Covers all reads below, since the layout has no variable part.
  TESSEL_TRY(core::require_remaining(kCtx, c, kSize));
  LogonInfoVersion1 out;
  // The size is only held against the field width and then dropped; the name comes from the full
  // 52 bytes. So 52 passes, 53 fails, and a size smaller than the real name does not shorten it.
  if (c.read_u32() > kDomainField)
    return core::fail(core::invalid_field_err<DecodeError>(kCtx, "domainNameSize", "invalid domain name size", c.pos()));
  out.logon_info.domain_name = TESSEL_TRY(read_utf16_field(c, kDomainField));
  if (c.read_u32() > kUserField)
    return core::fail(core::invalid_field_err<DecodeError>(kCtx, "userNameSize", "invalid user name size", c.pos()));
  out.logon_info.user_name = TESSEL_TRY(read_utf16_field(c, kUserField));
  out.logon_info.session_id = c.read_u32();
  return out;
}

core::EncodeResult<void> LogonInfoVersion1::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::session_info::LogonInfoVersion1::encode", c, kSize));
  // The size goes in front of the name, so the cut is computed here first. `write_fixed_utf16`
  // repeats it with the same limit, and the two limits must stay equal for the size to match the
  // text. A 30-letter domain is cut to 25 letters, 50 bytes, and announced as 52.
  auto domain = to_utf16_bytes_at_most(logon_info.domain_name, (kDomainField - 2) / 2);
  c.write_u32(static_cast<std::uint32_t>(domain.size() + 2));
  write_fixed_utf16(c, logon_info.domain_name, kDomainField - 2);
  auto user = to_utf16_bytes_at_most(logon_info.user_name, (kUserField - 2) / 2);
  c.write_u32(static_cast<std::uint32_t>(user.size() + 2));
  write_fixed_utf16(c, logon_info.user_name, kUserField - 2);
  c.write_u32(logon_info.session_id);
  return {};
}

core::DecodeResult<LogonInfoVersion2> LogonInfoVersion2::decode(core::ReadCursor& c) {
  constexpr const char* kCtx = "tessel_pdu::rdp::session_info::LogonInfoVersion2::decode";
  TESSEL_TRY(core::require_remaining(kCtx, c, kFixedSize));
  // Remembered so that the padding can be skipped relative to the start of this record, which need
  // not be the start of the buffer.
  std::size_t start = c.pos();
  if (c.read_u16() != 1)
    return core::fail(core::invalid_field_err<DecodeError>(kCtx, "version", "invalid logon version 2", c.pos()));
  if (c.read_u32() != 18)
    return core::fail(core::invalid_field_err<DecodeError>(kCtx, "size", "invalid logon info size", c.pos()));
  LogonInfoVersion2 out;
  out.logon_info.session_id = c.read_u32();
  // Unlike in version 1, this size decides how many bytes are read. The names themselves come only
  // after the padding, so both sizes are kept until then.
  std::uint32_t cb_domain = c.read_u32();
  if (cb_domain > kDomainField)
    return core::fail(core::invalid_field_err<DecodeError>(kCtx, "domainNameSize", "invalid domain name size", c.pos()));
  std::uint32_t cb_user = c.read_u32();
  if (cb_user > kUserField)
    return core::fail(core::invalid_field_err<DecodeError>(kCtx, "userNameSize", "invalid user name size", c.pos()));
  // 18 bytes have been read at this point, so this skips 558 and lands on the domain name.
  c.advance(kFixedSize - (c.pos() - start));
  // The check at the top covered only the fixed part, so each name needs its own. The user name
  // starts right where the announced domain bytes end.
  TESSEL_TRY(core::require_remaining(kCtx, c, cb_domain));
  out.logon_info.domain_name = TESSEL_TRY(decode_string(c.read_slice(cb_domain), StringEncoding::Utf16, false));
  TESSEL_TRY(core::require_remaining(kCtx, c, cb_user));
  out.logon_info.user_name = TESSEL_TRY(decode_string(c.read_slice(cb_user), StringEncoding::Utf16, false));
  return out;
}

std::size_t LogonInfoVersion2::size() const {
  // Both names are counted with their terminators: "DOM" adds 8 bytes.
  return kFixedSize + encoded_str_len(logon_info.domain_name, StringEncoding::Utf16, true) +
         encoded_str_len(logon_info.user_name, StringEncoding::Utf16, true);
}

core::EncodeResult<void> LogonInfoVersion2::encode(core::WriteCursor& c) const {
  constexpr const char* kCtx = "tessel_pdu::rdp::session_info::LogonInfoVersion2::encode";
  TESSEL_TRY(core::require_remaining(kCtx, c, size()));
  // Both sizes are narrowed before the first write, so a name too long for a 32-bit size fails
  // with nothing written.
  auto cb_domain = core::try_narrow<std::uint32_t>(encoded_str_len(logon_info.domain_name, StringEncoding::Utf16, true));
  if (!cb_domain)
    return core::fail(core::invalid_field_err_with_source<EncodeError>(kCtx, "domainNameSize", "too many elements",
                                                                       c.pos(), cb_domain.error()));
  auto cb_user = core::try_narrow<std::uint32_t>(encoded_str_len(logon_info.user_name, StringEncoding::Utf16, true));
  if (!cb_user)
    return core::fail(core::invalid_field_err_with_source<EncodeError>(kCtx, "userNameSize", "too many elements",
                                                                       c.pos(), cb_user.error()));
  c.write_u16(1);
  // 18 is the length of the fields before the padding; the decoder accepts no other value.
  c.write_u32(18);
  c.write_u32(logon_info.session_id);
  c.write_u32(*cb_domain);
  c.write_u32(*cb_user);
  // The padding has to come before the names, because the decoder looks for them at offset 576.
  c.write_zeros(kV2Pad);
  TESSEL_TRY(encode_string(c, logon_info.domain_name, StringEncoding::Utf16, true));
  TESSEL_TRY(encode_string(c, logon_info.user_name, StringEncoding::Utf16, true));
  return {};
}

core::DecodeResult<ServerAutoReconnect> ServerAutoReconnect::decode(core::ReadCursor& c) {
  constexpr const char* kCtx = "tessel_pdu::rdp::session_info::ServerAutoReconnect::decode";
  TESSEL_TRY(core::require_remaining(kCtx, c, kSize));
  // Skipped without a check; the inner packet length below is the one that is verified.
  c.advance(4);  // cbFieldData
  // The packet length counts itself: 4 + 4 + 4 + 16 = 28. With the skipped field in front this
  // makes the 32 of `kSize`.
  if (c.read_u32() != 28)
    return core::fail(
        core::invalid_field_err<DecodeError>(kCtx, "packetLen", "invalid auto-reconnect packet size", c.pos()));
  if (c.read_u32() != 1)
    return core::fail(core::invalid_field_err<DecodeError>(kCtx, "version", "invalid auto-reconnect version", c.pos()));
  ServerAutoReconnect out;
  out.logon_id = c.read_u32();
  out.random_bits = c.read_array<16>();
  return out;
}

core::EncodeResult<void> ServerAutoReconnect::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::session_info::ServerAutoReconnect::encode", c, kSize));
  // The same number is written twice: first as the size of the data that follows, then as the
  // packet's own length, which includes its 4 bytes.
  c.write_u32(28);  // cbFieldData
  c.write_u32(28);
  c.write_u32(1);
  c.write_u32(logon_id);
  c.write_array(random_bits);
  return {};
}

std::string ServerAutoReconnect::debug() const {
  // Doubled braces print as single ones, giving `ServerAutoReconnect { logon_id: 42 }`. Keep
  // `random_bits` out of this string.
  return fmt::format("ServerAutoReconnect {{ logon_id: {} }}", logon_id);
}

core::DecodeResult<LogonErrorsInfo> LogonErrorsInfo::decode(core::ReadCursor& c) {
  constexpr const char* kCtx = "tessel_pdu::rdp::session_info::LogonErrorsInfo::decode";
  TESSEL_TRY(core::require_remaining(kCtx, c, kSize));
  c.advance(4);  // cbFieldData
  std::uint32_t type = c.read_u32();
  // One lower bound is enough for the cast below: the eight values from 0xFFFFFFF8 to 0xFFFFFFFF
  // are all enumerators.
  if (type < 0xFFFFFFF8)
    return core::fail(core::invalid_field_err<DecodeError>(kCtx, "errorType", "invalid logon error type", c.pos()));
  std::uint32_t data = c.read_u32();
  LogonErrorsInfo out;
  out.error_type = static_cast<LogonErrorNotificationType>(type);
  // The wire has no tag for the kind of data, so the value decides: 0 to 3 become an error code, 7
  // becomes `SessionId{7}`. A session id of 0 to 3 therefore reads back as a code.
  if (data <= 3)
    out.error_data.value = static_cast<LogonErrorCode>(data);
  else
    out.error_data.value = LogonErrorNotificationData::SessionId{data};
  return out;
}

core::EncodeResult<void> LogonErrorsInfo::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::session_info::LogonErrorsInfo::encode", c, kSize));
  // Counts the error type and the data, 4 bytes each.
  c.write_u32(8);  // cbFieldData
  c.write_u32(static_cast<std::uint32_t>(error_type));
  std::visit(
      [&](const auto& v) {
        // The alternatives need different access, an enum cast or a member, so the branch is
        // chosen at compile time for each type.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, LogonErrorCode>)
          c.write_u32(static_cast<std::uint32_t>(v));
        else
          c.write_u32(v.value);
      },
      error_data.value);
  return {};
}

std::size_t LogonInfoExtended::length() const {
  // 6 is the 2-byte length plus the 4-byte flags. With both optional parts it comes to 6 + 32 + 12
  // = 50.
  return 6 + (auto_reconnect ? ServerAutoReconnect::kSize : 0) + (errors_info ? LogonErrorsInfo::kSize : 0);
}

core::DecodeResult<LogonInfoExtended> LogonInfoExtended::decode(core::ReadCursor& c) {
  constexpr const char* kCtx = "tessel_pdu::rdp::session_info::LogonInfoExtended::decode";
  TESSEL_TRY(core::require_remaining(kCtx, c, 6));
  // The length is not used: the flags alone tell which parts follow.
  c.advance(2);  // Length
  LogonInfoExtended out;
  // The flags are stored whole, so bits with no part of their own survive a decode and encode.
  out.present_fields_flags = LogonExFlags(c.read_u32());
  // The order is fixed by the wire: the cookie comes before the errors when both are present.
  if (out.present_fields_flags.contains(LogonExFlags::AUTO_RECONNECT_COOKIE))
    out.auto_reconnect = TESSEL_TRY(ServerAutoReconnect::decode(c));
  if (out.present_fields_flags.contains(LogonExFlags::LOGON_ERRORS))
    out.errors_info = TESSEL_TRY(LogonErrorsInfo::decode(c));
  // The padding is required even though its content is ignored; a record without it is refused.
  TESSEL_TRY(core::require_remaining(kCtx, c, kPadSize));
  c.advance(kPadSize);
  return out;
}

core::EncodeResult<void> LogonInfoExtended::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::session_info::LogonInfoExtended::encode", c, size()));
  // The cast cannot lose anything, as the length is at most 50.
  c.write_u16(static_cast<std::uint16_t>(length()));
  // The flags are written as stored, while the optionals decide which parts follow. Whoever fills
  // the struct keeps the two in step: a cookie needs bit 0x1, errors need bit 0x2.
  c.write_u32(present_fields_flags.bits);
  if (auto_reconnect) TESSEL_TRY(auto_reconnect->encode(c));
  if (errors_info) TESSEL_TRY(errors_info->encode(c));
  c.write_zeros(kPadSize);
  return {};
}

core::DecodeResult<SaveSessionInfoPdu> SaveSessionInfoPdu::decode(core::ReadCursor& c) {
  constexpr const char* kCtx = "tessel_pdu::rdp::session_info::SaveSessionInfoPdu::decode";
  TESSEL_TRY(core::require_remaining(kCtx, c, 4));
  std::uint32_t type = c.read_u32();
  SaveSessionInfoPdu out;
  // Each case stores the alternative that belongs to its type number, so after a decode the type
  // and the data agree.
  switch (type) {
    case 0:
      out.info_data.value = TESSEL_TRY(LogonInfoVersion1::decode(c));
      break;
    case 1:
      out.info_data.value = TESSEL_TRY(LogonInfoVersion2::decode(c));
      break;
    case 2:
      // This body has no decoder of its own, so its 576 bytes are checked and skipped here.
      TESSEL_TRY(core::require_remaining(kCtx, c, kPlainNotifyPad));
      c.advance(kPlainNotifyPad);
      out.info_data.value = SaveSessionInfoData::PlainNotify{};
      break;
    case 3:
      out.info_data.value = TESSEL_TRY(LogonInfoExtended::decode(c));
      break;
    default:
      return core::fail(
          core::invalid_field_err<DecodeError>(kCtx, "infoType", "invalid save session info type", c.pos()));
  }
  // The switch has refused everything above 3, so the cast yields a named enumerator.
  out.info_type = static_cast<InfoType>(type);
  return out;
}

std::size_t SaveSessionInfoPdu::size() const {
  return 4 + std::visit(
                 [](const auto& d) -> std::size_t {
                   // `PlainNotify` is an empty tag without a `size()`, so it has to be split off
                   // at compile time.
                   if constexpr (std::is_same_v<std::decay_t<decltype(d)>, SaveSessionInfoData::PlainNotify>)
                     return kPlainNotifyPad;
                   else
                     return d.size();
                 },
                 info_data.value);
}

core::EncodeResult<void> SaveSessionInfoPdu::encode(core::WriteCursor& c) const {
  constexpr const char* kCtx = "tessel_pdu::rdp::session_info::SaveSessionInfoPdu::encode";
  // Only the type is checked here; the body checks its own room. In a buffer that is too small the
  // type may be written before the error comes back.
  TESSEL_TRY(core::require_remaining(kCtx, c, 4));
  // The type comes from its own field, not from the variant, so the two must be set together.
  c.write_u32(static_cast<std::uint32_t>(info_type));
  return std::visit(
      [&](const auto& d) -> core::EncodeResult<void> {
        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, SaveSessionInfoData::PlainNotify>) {
          TESSEL_TRY(core::require_remaining(kCtx, c, kPlainNotifyPad));
          c.write_zeros(kPlainNotifyPad);
          return {};
        } else {
          return d.encode(c);
        }
      },
      info_data.value);
}

}  // namespace tessel::pdu
