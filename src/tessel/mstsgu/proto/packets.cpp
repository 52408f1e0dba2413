/*
 * Turns gateway packets into bytes and back, one record at a time, through cursors that move
 * forward as fields are read or written. Decoders expect the cursor just past the 8-byte header
 * that PktHdr::decode reads; its type tells the caller which record to decode. Each decoder checks
 * the room before every group of fields, so a short body ends in an error instead of a read past
 * the end. Encoders compute the whole packet size first, because the header carrying it is written
 * before the body. Size functions and encoders must therefore agree byte for byte.
 */
#include "tessel/mstsgu/proto/packets.hpp"

#include <charconv>
#include <limits>
#include <string_view>

#include "tessel/core/utf.hpp"

namespace tessel::mstsgu {

using core::DecodeError;
using core::DecodeResult;
using core::EncodeError;
using core::EncodeResult;
using core::ReadCursor;
using core::WriteCursor;

namespace {

constexpr const char* kOutOfRange = "out of range integral type conversion";

// Builds the error for a length too large for its wire field. The location is a default argument,
// so it is evaluated anew for each call and handed on to the error.
std::unexpected<EncodeError> out_of_range(const char* context, const char* field, core::Offset offset,
                                          core::Loc loc = core::Loc::current()) {
  return std::unexpected(core::invalid_field_err_with_source<EncodeError>(context, field, kOutOfRange, offset,
                                                                          tessel::error::IntConversionError{}, loc));
}

// Reads a 16-bit length and then that many bytes into an owned vector. The length is at most
// 65535 and is checked against the bytes present before anything is allocated.
DecodeResult<std::vector<std::uint8_t>> read_u16_prefixed(const char* context, ReadCursor& cursor) {
  // The prefix and the content need separate checks, since the second size is known only after the
  // first read. With 03 00 AA BB the length is 3 but two bytes remain, so it fails with the cursor
  // already past the prefix. A length of 0 gives an empty vector.
  TESSEL_TRY(core::require_remaining(context, cursor, 2));
  const std::uint16_t len = cursor.read_u16();
  TESSEL_TRY(core::require_remaining(context, cursor, len));
  core::Bytes bytes = cursor.read_slice(len);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// ---- UTF-16 for the client and resource names (texts inside the client are UTF-8)

// Bytes of the name field: the UTF-16 units and a 16-bit NUL.
std::size_t utf16z_len(std::string_view text) { return 2 * (core::utf16_units(text) + 1); }

// Writes the text as UTF-16LE followed by a 16-bit NUL; the caller has checked the room.
void write_utf16z(WriteCursor& cursor, std::string_view text) {
  // The terminator makes this write exactly utf16z_len(text) bytes: "ab" takes 4 bytes plus 2 for
  // the NUL, 6 in all. Callers rely on that equality for both the room check and the length field.
  core::write_utf16(cursor, text);
  cursor.write_u16(0);
}

// Little-endian UTF-16 to UTF-8, leniently: an odd last byte is dropped, an unpaired surrogate
// becomes U+FFFD.
std::string utf16_lossy(core::Bytes bytes) {
  std::string out;
  core::utf16_to_utf8(bytes, false, out);
  return out;
}

// Writes the header of a packet whose whole size is `length`; the caller has checked the room.
void write_header(WriteCursor& cursor, PktTy ty, std::uint32_t length) {
  // Same layout as PktHdr::encode, with the reserved field fixed at 0 and no check of its own.
  cursor.write_u16(static_cast<std::uint16_t>(ty));
  cursor.write_u16(0);
  cursor.write_u32(length);
}

}  // namespace

// ---- Types and header

const char* pkt_ty_name(PktTy ty) {
  // No default case, so compilers that warn about unhandled enumerators can point here when a type
  // is added.
  switch (ty) {
    case PktTy::Invalid:
      return "Invalid";
    case PktTy::HandshakeReq:
      return "HandshakeReq";
    case PktTy::HandshakeResp:
      return "HandshakeResp";
    case PktTy::ExtendedAuth:
      return "ExtendedAuth";
    case PktTy::TunnelCreate:
      return "TunnelCreate";
    case PktTy::TunnelResp:
      return "TunnelResp";
    case PktTy::TunnelAuth:
      return "TunnelAuth";
    case PktTy::TunnelAuthResponse:
      return "TunnelAuthResponse";
    case PktTy::ChannelCreate:
      return "ChannelCreate";
    case PktTy::ChannelResp:
      return "ChannelResp";
    case PktTy::Data:
      return "Data";
    case PktTy::ServiceMessage:
      return "ServiceMessage";
    case PktTy::ReauthMessage:
      return "ReauthMessage";
    case PktTy::Keepalive:
      return "Keepalive";
    case PktTy::ChannelClose:
      return "ChannelClose";
    case PktTy::ChannelCloseResponse:
      return "ChannelCloseResponse";
  }
  // Reached by values without an enumerator, such as 14: the enum has a fixed 16-bit underlying
  // type and can hold them.
  return "Invalid";
}

std::optional<PktTy> pkt_ty_from_wire(std::uint16_t value) {
  // The gap at 14 and 15 is refused along with 0, so the cast yields only named enumerators. A new
  // packet type has to be admitted here as well as in the enum.
  if ((value >= 1 && value <= 13) || value == 16 || value == 17) return static_cast<PktTy>(value);
  return std::nullopt;
}

DecodeResult<PktHdr> PktHdr::decode(ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("PktHdr::decode", cursor, kSize));
  const std::uint16_t raw = cursor.read_u16();
  const auto ty = pkt_ty_from_wire(raw);
  if (!ty) {
    // Four hex digits hold any 16-bit value (ffff at most), so the conversion cannot run out of
    // room. It writes no NUL, which is why the string is built from the range up to `end`; 20
    // becomes "14" and is reported as "0x14".
    char digits[4];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, raw, 16);
    (void)ec;
    // Only the type has been consumed here, so the reported offset is 2 bytes past the start of
    // the header.
    return std::unexpected(
        core::unsupported_value_err<DecodeError>("PktHdr::ty", "ty", "0x" + std::string(digits, end), cursor.pos()));
  }
  PktHdr hdr;
  hdr.ty = *ty;
  hdr.reserved = cursor.read_u16();
  // Stored as it arrives, without comparing it to the bytes present; a caller that frames packets
  // by it has to do so itself.
  hdr.length = cursor.read_u32();
  return hdr;
}

EncodeResult<void> PktHdr::encode(WriteCursor& cursor) const {
  // Writes the reserved field as held, not as 0, so a decoded header encodes back to the same 8
  // bytes.
  TESSEL_TRY(core::require_remaining("PktHdr::encode", cursor, kSize));
  cursor.write_u16(static_cast<std::uint16_t>(ty));
  cursor.write_u16(reserved);
  cursor.write_u32(length);
  return {};
}

// ---- Handshake

EncodeResult<void> HandshakeReqPkt::encode(WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining("HandshakeReqPkt::encode", cursor, size()));
  write_header(cursor, PktTy::HandshakeReq, static_cast<std::uint32_t>(size()));
  cursor.write_u8(ver_major);
  cursor.write_u8(ver_minor);
  cursor.write_u16(client_version);
  cursor.write_u16(extended_auth);
  return {};
}

DecodeResult<HandshakeRespPkt> HandshakeRespPkt::decode(ReadCursor& cursor) {
  // 4 for the error code, 1 and 1 for the version, 2 and 2 for the last fields. A nonzero error
  // code still decodes successfully; judging it is left to the caller.
  TESSEL_TRY(core::require_remaining("HandshakeRespPkt::decode", cursor, 10));
  HandshakeRespPkt pkt;
  pkt.error_code = cursor.read_u32();
  pkt.ver_major = cursor.read_u8();
  pkt.ver_minor = cursor.read_u8();
  pkt.server_version = cursor.read_u16();
  pkt.extended_auth = cursor.read_u16();
  return pkt;
}

DecodeResult<ExtendedAuthPkt> ExtendedAuthPkt::decode(ReadCursor& cursor) {
  constexpr const char* context = "ExtendedAuthPkt::decode";
  // Covers the error code and the blob's length prefix together, so a body without both fails
  // before anything is read. The helper then checks the blob itself.
  TESSEL_TRY(core::require_remaining(context, cursor, 6));
  ExtendedAuthPkt pkt;
  pkt.error_code = cursor.read_u32();
  pkt.blob = TESSEL_TRY(read_u16_prefixed(context, cursor));
  return pkt;
}

EncodeResult<void> ExtendedAuthPkt::encode(WriteCursor& cursor) const {
  constexpr const char* context = "ExtendedAuthPkt::encode";
  const std::size_t length = size();
  // Has to precede the narrowing cast below, which would otherwise silently cut the length to its
  // low 32 bits.
  if (length > std::numeric_limits<std::uint32_t>::max()) return out_of_range(context, "packet length", cursor.pos());
  TESSEL_TRY(core::require_remaining(context, cursor, length));
  write_header(cursor, PktTy::ExtendedAuth, static_cast<std::uint32_t>(length));
  cursor.write_u32(error_code);
  // The room check comes first and includes the blob: 70000 bytes in a smaller buffer report
  // missing room, while with 70014 bytes available 12 are written before this error.
  if (blob.size() > std::numeric_limits<std::uint16_t>::max())
    return out_of_range(context, "auth blob length", cursor.pos());
  cursor.write_u16(static_cast<std::uint16_t>(blob.size()));
  cursor.write_slice(blob);
  return {};
}

// ---- Tunnel

EncodeResult<void> TunnelReqPkt::encode(WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining("TunnelReqPkt::encode", cursor, size()));
  write_header(cursor, PktTy::TunnelCreate, static_cast<std::uint32_t>(size()));
  cursor.write_u32(caps_flags);
  // The bit follows the optional, so the flags cannot disagree with the bytes sent. Without a
  // context 0x0003 goes out as 0x0001; with one, 0x0001 goes out as 0x0003.
  const std::uint16_t fields =
      reauth_tunnel_context ? fields_present | kFieldReauthContext : fields_present & ~kFieldReauthContext;
  cursor.write_u16(fields);
  cursor.write_u16(0);
  if (reauth_tunnel_context) cursor.write_u64(*reauth_tunnel_context);
  return {};
}

DecodeResult<TunnelRespPkt> TunnelRespPkt::decode(ReadCursor& cursor) {
  constexpr const char* context = "TunnelRespPkt::decode";
  // Fixed part: 2 + 4 + 2 + 2. The optional fields follow in the order tested below and take no
  // bytes when their bit is clear, so these tests must not be reordered. Flags 0x05, for example,
  // put the nonce right after the tunnel id. Unknown bits are kept in fields_present but nothing
  // is read for them.
  TESSEL_TRY(core::require_remaining(context, cursor, 10));
  TunnelRespPkt pkt;
  pkt.server_version = cursor.read_u16();
  pkt.status_code = cursor.read_u32();
  pkt.fields_present = cursor.read_u16();
  pkt.reserved = cursor.read_u16();
  if (pkt.fields_present & kFieldTunnelId) {
    TESSEL_TRY(core::require_remaining(context, cursor, 4));
    pkt.tunnel_id = cursor.read_u32();
  }
  if (pkt.fields_present & kFieldCapabilities) {
    TESSEL_TRY(core::require_remaining(context, cursor, 4));
    pkt.caps_flags = cursor.read_u32();
  }
  if (pkt.fields_present & kFieldNonceAndCertificate) {
    // The nonce and the certificate length share one bit and are checked as a pair; the
    // certificate needs its own check once its length is known.
    TESSEL_TRY(core::require_remaining(context, cursor, 4));
    pkt.nonce = cursor.read_u16();
    const std::uint16_t cert_len = cursor.read_u16();
    TESSEL_TRY(core::require_remaining(context, cursor, cert_len));
    core::Bytes cert = cursor.read_slice(cert_len);
    pkt.server_cert.assign(cert.begin(), cert.end());
  }
  // A zero-length message leaves the vector empty, just like an absent one; only fields_present
  // tells them apart.
  if (pkt.fields_present & kFieldConsentMessage) pkt.consent_message = TESSEL_TRY(read_u16_prefixed(context, cursor));
  return pkt;
}

// 12 is the header (8), the flags (2) and the name length (2). An empty name still costs its NUL,
// giving 14 bytes.
std::size_t TunnelAuthPkt::size() const { return 12 + utf16z_len(client_name); }

EncodeResult<void> TunnelAuthPkt::encode(WriteCursor& cursor) const {
  constexpr const char* context = "TunnelAuthPkt::encode";
  const std::size_t name_len = utf16z_len(client_name);
  const std::size_t length = 12 + name_len;
  if (length > std::numeric_limits<std::uint32_t>::max()) return out_of_range(context, "packet length", cursor.pos());
  // The limit counts UTF-16 bytes with the NUL: 32766 units give 65534 and pass, 32767 give 65536
  // and fail. Both limits are tested before the first write, so a refused name leaves the buffer
  // untouched.
  if (name_len > std::numeric_limits<std::uint16_t>::max())
    return out_of_range(context, "client name length", cursor.pos());
  TESSEL_TRY(core::require_remaining(context, cursor, length));
  write_header(cursor, PktTy::TunnelAuth, static_cast<std::uint32_t>(length));
  cursor.write_u16(fields_present);
  cursor.write_u16(static_cast<std::uint16_t>(name_len));
  write_utf16z(cursor, client_name);
  return {};
}

DecodeResult<TunnelAuthRespPkt> TunnelAuthRespPkt::decode(ReadCursor& cursor) {
  constexpr const char* context = "TunnelAuthRespPkt::decode";
  TESSEL_TRY(core::require_remaining(context, cursor, 8));
  TunnelAuthRespPkt pkt;
  pkt.error_code = cursor.read_u32();
  pkt.fields_present = cursor.read_u16();
  pkt.reserved = cursor.read_u16();
  if (pkt.fields_present & kFieldRedirFlags) {
    TESSEL_TRY(core::require_remaining(context, cursor, 4));
    pkt.redir_flags = cursor.read_u32();
  }
  if (pkt.fields_present & kFieldIdleTimeout) {
    TESSEL_TRY(core::require_remaining(context, cursor, 4));
    pkt.idle_timeout = cursor.read_u32();
  }
  // Assigning engages the optional even for a length of 0, so an empty response stays distinct
  // from a missing one.
  if (pkt.fields_present & kFieldSohResponse) pkt.soh_response = TESSEL_TRY(read_u16_prefixed(context, cursor));
  return pkt;
}

// ---- Channel

std::size_t ChannelPkt::size() const {
  // 14 is the header (8), the count (1), a zero byte (1), the port (2) and the protocol (2). A
  // single resource "ab" adds 2 + 6, for 22 bytes.
  std::size_t length = 14;
  for (const std::string& resource : resources) length += 2 + utf16z_len(resource);
  return length;
}

EncodeResult<void> ChannelPkt::encode(WriteCursor& cursor) const {
  constexpr const char* context = "ChannelPkt::encode";
  const std::size_t length = size();
  if (length > std::numeric_limits<std::uint32_t>::max()) return out_of_range(context, "packet length", cursor.pos());
  // The count travels in one byte, so 256 names would wrap to 0 without this test.
  if (resources.size() > std::numeric_limits<std::uint8_t>::max())
    return std::unexpected(
        core::invalid_field_err<EncodeError>(context, "resources count", "too many elements", cursor.pos()));
  TESSEL_TRY(core::require_remaining(context, cursor, length));
  write_header(cursor, PktTy::ChannelCreate, static_cast<std::uint32_t>(length));
  cursor.write_u8(static_cast<std::uint8_t>(resources.size()));
  cursor.write_u8(0);
  cursor.write_u16(port);
  cursor.write_u16(protocol);
  for (const std::string& resource : resources) {
    const std::size_t name_len = utf16z_len(resource);
    // Tested per name inside the loop, so the header and the earlier names are already written
    // when a later name fails.
    if (name_len > std::numeric_limits<std::uint16_t>::max())
      return out_of_range(context, "resource name UTF-16 length", std::nullopt);
    cursor.write_u16(static_cast<std::uint16_t>(name_len));
    write_utf16z(cursor, resource);
  }
  return {};
}

DecodeResult<ChannelResp> ChannelResp::decode(ReadCursor& cursor) {
  constexpr const char* context = "ChannelResp::decode";
  TESSEL_TRY(core::require_remaining(context, cursor, 8));
  ChannelResp pkt;
  pkt.error_code = cursor.read_u32();
  pkt.fields_present = cursor.read_u16();
  pkt.reserved = cursor.read_u16();
  // As in the tunnel response, the fields are packed in this order: with only bit 0x2 set, the
  // port directly follows the 8 fixed bytes.
  if (pkt.fields_present & kFieldChannelId) {
    TESSEL_TRY(core::require_remaining(context, cursor, 4));
    pkt.channel_id = cursor.read_u32();
  }
  if (pkt.fields_present & kFieldUdpPort) {
    TESSEL_TRY(core::require_remaining(context, cursor, 2));
    pkt.udp_port = cursor.read_u16();
  }
  if (pkt.fields_present & kFieldBlob) pkt.blob = TESSEL_TRY(read_u16_prefixed(context, cursor));
  return pkt;
}

// ---- Data and messages

DecodeResult<DataPkt> DataPkt::decode(ReadCursor& cursor) {
  constexpr const char* context = "DataPkt::decode";
  TESSEL_TRY(core::require_remaining(context, cursor, 2));
  const std::uint16_t len = cursor.read_u16();
  TESSEL_TRY(core::require_remaining(context, cursor, len));
  // Nothing is copied, so the received buffer must outlive the returned packet and stay unchanged
  // while it is in use.
  return DataPkt{cursor.read_slice(len)};
}

namespace {

// Shared by encode and encode_head so both produce the same first 10 bytes. The header always
// announces the whole packet: for 100 bytes of data it says 110 even when only the head is
// written, and the caller must then send exactly those 100 bytes.
EncodeResult<void> encode_data(const DataPkt& pkt, WriteCursor& cursor, bool with_payload) {
  constexpr const char* context = "DataPkt::encode";
  const std::size_t length = pkt.size();
  if (length > std::numeric_limits<std::uint32_t>::max()) return out_of_range(context, "packet length", cursor.pos());
  TESSEL_TRY(core::require_remaining(context, cursor, with_payload ? length : DataPkt::kHeadSize));
  write_header(cursor, PktTy::Data, static_cast<std::uint32_t>(length));
  // Comes after the header write, so an oversized payload leaves 8 bytes behind in the buffer.
  if (pkt.data.size() > std::numeric_limits<std::uint16_t>::max())
    return out_of_range(context, "data payload length", cursor.pos());
  cursor.write_u16(static_cast<std::uint16_t>(pkt.data.size()));
  if (with_payload) cursor.write_slice(pkt.data);
  return {};
}

}  // namespace

EncodeResult<void> DataPkt::encode(WriteCursor& cursor) const { return encode_data(*this, cursor, true); }

EncodeResult<void> DataPkt::encode_head(WriteCursor& cursor) const { return encode_data(*this, cursor, false); }

DecodeResult<ServiceMessagePkt> ServiceMessagePkt::decode(ReadCursor& cursor) {
  constexpr const char* context = "ServiceMessagePkt::decode";
  TESSEL_TRY(core::require_remaining(context, cursor, 2));
  const std::uint16_t len = cursor.read_u16();
  TESSEL_TRY(core::require_remaining(context, cursor, len));
  ServiceMessagePkt pkt;
  // The prefix counts bytes, not UTF-16 units. Trailing NULs are stripped after conversion, so a
  // message of nothing but NULs becomes empty, while a NUL in the middle stays.
  pkt.message = utf16_lossy(cursor.read_slice(len));
  while (!pkt.message.empty() && pkt.message.back() == '\0') pkt.message.pop_back();
  return pkt;
}

DecodeResult<ReauthMessagePkt> ReauthMessagePkt::decode(ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("ReauthMessagePkt::decode", cursor, 8));
  return ReauthMessagePkt{cursor.read_u64()};
}

EncodeResult<void> KeepalivePkt::encode(WriteCursor& cursor) const {
  // The packet has no body, so its length is the header's own size and the header's room check is
  // enough.
  return PktHdr{PktTy::Keepalive, 0, static_cast<std::uint32_t>(PktHdr::kSize)}.encode(cursor);
}

DecodeResult<ChannelClosePkt> ChannelClosePkt::decode(ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("ChannelClosePkt::decode", cursor, 4));
  return ChannelClosePkt{cursor.read_u32()};
}

// The type is written as given, without a check, because the same 12-byte layout (header and
// status) serves both the close and its response; the caller must pass one of those two.
EncodeResult<void> ChannelClosePkt::encode_as(PktTy ty, WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining("ChannelClosePkt::encode_as", cursor, size()));
  write_header(cursor, ty, static_cast<std::uint32_t>(size()));
  cursor.write_u32(status);
  return {};
}

}  // namespace tessel::mstsgu
