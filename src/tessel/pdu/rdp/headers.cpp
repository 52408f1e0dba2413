/*
 * Reads and writes slow-path PDUs as nested layers: a share control header, for data PDUs a share
 * data header inside it, and then a typed body. Decoding enters through the decode_* functions and
 * passes a single cursor down through ShareControlHeader, ShareDataHeader and
 * ShareDataPdu::decode_body, so each layer depends on the one before it having consumed its own
 * bytes. Encoding nests the same way, but lengths are written from size() before the body exists,
 * so size() and encode() must agree for each type. Compressed bodies stay raw bytes on decode and
 * are refused on encode.
 */
#include "tessel/pdu/rdp/headers.hpp"

#include "tessel/core/int.hpp"

namespace tessel::pdu {
namespace {

using core::DecodeError;
using core::EncodeError;

// These strings become the context of an error. The tests compare some of them word for word, so
// changing the text changes visible behaviour.
constexpr const char* kControlDecode = "tessel_pdu::rdp::headers::ShareControlHeader::decode";
constexpr const char* kControlEncode = "tessel_pdu::rdp::headers::ShareControlHeader::encode";
constexpr const char* kDataDecode = "tessel_pdu::rdp::headers::ShareDataHeader::decode";
constexpr const char* kDataEncode = "tessel_pdu::rdp::headers::ShareDataHeader::encode";
constexpr const char* kPduEncode = "tessel_pdu::rdp::headers::ShareDataPdu::encode";
constexpr const char* kFrameAck = "tessel_pdu::rdp::headers::FrameAcknowledgePdu::decode";
constexpr const char* kDeactivateDecode = "tessel_pdu::rdp::headers::ServerDeactivateAll::decode";
constexpr const char* kDeactivateEncode = "tessel_pdu::rdp::headers::ServerDeactivateAll::encode";

constexpr std::size_t kShareControlHeaderSize = 10;  // totalLength, pduType, pduSource, shareId
// pad1, stream priority, uncompressedLength (2), pduType2, compressedType and compressedLength
// (2). ShareDataHeader::size() repeats this 8 as a literal, so the two must change together.
constexpr std::size_t kShareDataHeaderSize = 8;

// Takes everything up to the end of the cursor, not up to a length field, and copies it so that
// the result does not depend on the receive buffer.
std::vector<std::uint8_t> copy_rest(core::ReadCursor& c) {
  auto rest = c.read_remaining();
  return std::vector<std::uint8_t>(rest.begin(), rest.end());
}

// A type missing both here and from the switch in decode_body would decode to an empty body, with
// its bytes left unread in the cursor.
bool is_byte_string_type(ShareDataPduType type) {
  switch (type) {
    case ShareDataPduType::Update:
    case ShareDataPduType::Pointer:
    case ShareDataPduType::PlaySound:
    case ShareDataPduType::SetKeyboardIndicators:
    case ShareDataPduType::BitmapCachePersistentList:
    case ShareDataPduType::BitmapCacheErrorPdu:
    case ShareDataPduType::SetKeyboardImeStatus:
    case ShareDataPduType::OffscreenCacheErrorPdu:
    case ShareDataPduType::DrawNineGridErrorPdu:
    case ShareDataPduType::DrawGdiPusErrorPdu:
    case ShareDataPduType::ArcStatusPdu:
    case ShareDataPduType::StatusInfoPdu:
      return true;
    default:
      return false;
  }
}

std::size_t share_control_pdu_size(const ShareControlPdu& pdu) {
  return std::visit(
      [](const auto& p) -> std::size_t {
        using T = std::decay_t<decltype(p)>;
        // ServerDeactivateAll has no size(); 3 is the 2-byte descriptor length plus the one zero
        // byte that ShareControlHeader::encode writes.
        if constexpr (std::is_same_v<T, ServerDeactivateAll>)
          return 3;
        else
          return p.size();
      },
      pdu);
}

}  // namespace

// Must list the same codes as ShareDataPduType, because ShareDataHeader::decode casts the raw byte
// to the enum on the strength of this check. Gaps such as 3 or 42 are refused.
bool is_share_data_pdu_type(std::uint8_t code) {
  switch (code) {
    case 2: case 20: case 27: case 28: case 31: case 33: case 34: case 35: case 36: case 37: case 38: case 39:
    case 40: case 41: case 43: case 44: case 45: case 46: case 47: case 48: case 49: case 50: case 54: case 55:
    case 56:
      return true;
    default:
      return false;
  }
}

// Starts from an uncompressed PDU with no body and fills the body in by type. Bytes that a
// structured body leaves over are not an error here; ShareControlHeader::decode settles them
// against the total length.
core::DecodeResult<ShareDataPdu> ShareDataPdu::decode_body(core::ReadCursor& c, ShareDataPduType type) {
  ShareDataPdu out{type, false, std::monostate{}};
  if (is_byte_string_type(type)) {
    out.body = copy_rest(c);
    return out;
  }
  switch (type) {
    case ShareDataPduType::Control:
      out.body = TESSEL_TRY(ControlPdu::decode(c));
      break;
    case ShareDataPduType::Input:
      out.body = TESSEL_TRY(input::InputEventPdu::decode(c));
      break;
    case ShareDataPduType::Synchronize:
      out.body = TESSEL_TRY(SynchronizePdu::decode(c));
      break;
    case ShareDataPduType::RefreshRectangle:
      out.body = TESSEL_TRY(RefreshRectanglePdu::decode(c));
      break;
    case ShareDataPduType::SuppressOutput:
      out.body = TESSEL_TRY(SuppressOutputPdu::decode(c));
      break;
    case ShareDataPduType::SaveSessionInfo:
      out.body = TESSEL_TRY(SaveSessionInfoPdu::decode(c));
      break;
    case ShareDataPduType::FontList:
      out.body = TESSEL_TRY(FontPdu::decode(c));
      break;
    case ShareDataPduType::FontMap:
      // Only the Font Map may be empty; a Font List goes to FontPdu::decode whatever its length.
      // Emptiness is judged by the cursor, since the total length is not known at this level.
      out.body = c.is_empty() ? FontPdu::default_font_map() : TESSEL_TRY(FontPdu::decode(c));
      break;
    case ShareDataPduType::SetErrorInfoPdu:
      out.body = TESSEL_TRY(ServerSetErrorInfoPdu::decode(c));
      break;
    case ShareDataPduType::MonitorLayoutPdu:
      out.body = TESSEL_TRY(MonitorLayoutPdu::decode(c));
      break;
    case ShareDataPduType::FrameAcknowledgePdu:
      // FrameAcknowledgePdu has no decode() of its own, so the length check for its single field
      // is made here, before the read.
      TESSEL_TRY(core::require_remaining(kFrameAck, c, 4));
      out.body = FrameAcknowledgePdu{c.read_u32()};
      break;
    // The body stays std::monostate, and any bytes that follow are left for the padding logic in
    // ShareControlHeader::decode.
    default:  // shutdown request and denied have no body
      break;
  }
  return out;
}

// Gives the bytes a cursor of their own, so byte-string types and the empty Font Map test see
// exactly this buffer and nothing after it. The result has `compressed` false.
core::DecodeResult<ShareDataPdu> ShareDataPdu::decode_with_type(core::Bytes bytes, ShareDataPduType type) {
  core::ReadCursor c(bytes);
  return decode_body(c, type);
}

std::size_t ShareDataPdu::size() const {
  return std::visit(
      [](const auto& b) -> std::size_t {
        using T = std::decay_t<decltype(b)>;
        // The branches cover the bodies without a size() member. Raw bytes fall into the last
        // branch, where size() is the vector's, so a compressed PDU counts its compressed length.
        if constexpr (std::is_same_v<T, std::monostate>)
          return 0;
        else if constexpr (std::is_same_v<T, SynchronizePdu> || std::is_same_v<T, FrameAcknowledgePdu>)
          return 4;
        else
          return b.size();
      },
      body);
}

core::EncodeResult<void> ShareDataPdu::encode(core::WriteCursor& c) const {
  if (compressed)
    return core::fail(core::other_err<EncodeError>(kPduEncode, "Encoding compressed Share Data PDU is not implemented"));
  return std::visit(
      [&](const auto& b) -> core::EncodeResult<void> {
        using T = std::decay_t<decltype(b)>;
        // Chosen by the body held, not by `type`: a PDU with no body writes nothing, whatever its
        // type says.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, SynchronizePdu>) {
          TESSEL_TRY(core::require_remaining(kPduEncode, c, 4));
          c.write_u16(1);  // SYNCMSGTYPE_SYNC
          c.write_u16(b.target_user_id);
          return {};
        } else if constexpr (std::is_same_v<T, FrameAcknowledgePdu>) {
          TESSEL_TRY(core::require_remaining(kPduEncode, c, 4));
          c.write_u32(b.frame_id);
          return {};
        } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
          // size() does count these bytes, so the refusal comes only here, after the enclosing
          // headers have already gone into the cursor. Output left by a failed encode is not a
          // complete PDU.
          return core::fail(core::other_err<EncodeError>(kPduEncode, "Encoding not implemented"));
        } else {
          return b.encode(c);
        }
      },
      body);
}

std::string ShareDataPdu::describe() const {
  if (compressed) return "Compressed Share Data PDU";
  // No default label, so compilers that check enum switches can point out an enumerator without a
  // name. The return after the switch serves values outside the enum.
  switch (type) {
    case ShareDataPduType::Synchronize: return "Synchronize PDU";
    case ShareDataPduType::Control: return "Control PDU";
    case ShareDataPduType::FontList: return "FontList PDU";
    case ShareDataPduType::FontMap: return "Font Map PDU";
    case ShareDataPduType::MonitorLayoutPdu: return "Monitor Layout PDU";
    case ShareDataPduType::SaveSessionInfo: return "Save session info PDU";
    case ShareDataPduType::FrameAcknowledgePdu: return "Frame Acknowledge PDU";
    case ShareDataPduType::SetErrorInfoPdu:
      // `type` and `body` are set independently, so the type alone does not prove that error info
      // is present; without it the plain name is returned.
      if (const auto* e = get<ServerSetErrorInfoPdu>())
        return "Server Set Error Info PDU (" + e->error_info.description() + ")";
      return "Server Set Error Info PDU";
    case ShareDataPduType::Input: return "Server Input PDU";
    case ShareDataPduType::ShutdownRequest: return "Shutdown Request PDU";
    case ShareDataPduType::ShutdownDenied: return "Shutdown Denied PDU";
    case ShareDataPduType::SuppressOutput: return "Suppress Output PDU";
    case ShareDataPduType::RefreshRectangle: return "Refresh Rectangle PDU";
    case ShareDataPduType::Update: return "Update PDU";
    case ShareDataPduType::Pointer: return "Pointer PDU";
    case ShareDataPduType::PlaySound: return "Play Sound PDU";
    case ShareDataPduType::SetKeyboardIndicators: return "Set Keyboard Indicators PDU";
    case ShareDataPduType::BitmapCachePersistentList: return "Bitmap Cache Persistent List PDU";
    case ShareDataPduType::BitmapCacheErrorPdu: return "Bitmap Cache Error PDU";
    case ShareDataPduType::SetKeyboardImeStatus: return "Set Keyboard IME Status PDU";
    case ShareDataPduType::OffscreenCacheErrorPdu: return "Offscreen Cache Error PDU";
    case ShareDataPduType::DrawNineGridErrorPdu: return "Draw Nine Grid Error PDU";
    case ShareDataPduType::DrawGdiPusErrorPdu: return "Draw GDI PUS Error PDU";
    case ShareDataPduType::ArcStatusPdu: return "Arc Status PDU";
    case ShareDataPduType::StatusInfoPdu: return "Status Info PDU";
  }
  return "Unknown PDU";
}

core::DecodeResult<ShareDataHeader> ShareDataHeader::decode(core::ReadCursor& c) {
  // One check for all 8 bytes covers each fixed-field read and skip below.
  TESSEL_TRY(core::require_remaining(kDataDecode, c, kShareDataHeaderSize));
  c.advance(1);  // pad1
  std::uint8_t stream = c.read_u8();
  // Leaves 0, 1, 2 and 4, exactly the StreamPriority enumerators, which makes the later cast
  // valid.
  if (stream == 3 || stream > 4)
    return core::fail(
        core::invalid_field_err<DecodeError>(kDataDecode, "streamPriority", "Invalid stream priority", c.pos()));
  // Skipped without being compared to the body; the only length that gets checked is the total in
  // the share control header.
  c.advance(2);  // uncompressedLength
  std::uint8_t type = c.read_u8();
  if (!is_share_data_pdu_type(type))
    return core::fail(core::invalid_field_err<DecodeError>(kDataDecode, "pduType", "Invalid pdu type", c.pos()));
  std::uint8_t compressed_type = c.read_u8();
  // The low four bits are the compression type and the high four the flags: 0x10 means type 0 with
  // flag 0x10, while 0x04 means type 4, which is refused.
  auto compression_type = compression_type_from_code(compressed_type & 0x0F);
  if (!compression_type)
    return core::fail(
        core::invalid_field_err<DecodeError>(kDataDecode, "compressionType", "Invalid compression type", c.pos()));
  c.advance(2);  // compressedLength
  ShareDataHeader out;
  out.stream_priority = static_cast<StreamPriority>(stream);
  out.compression_type = *compression_type;
  out.compression_flags = CompressionFlags(compressed_type & 0xF0);
  const auto pdu_type = static_cast<ShareDataPduType>(type);
  // Below 0x10 no flag bit is set and the body can be parsed now. With any flag set the rest is
  // kept as opaque bytes, because its layout is known only after decompression.
  if (compressed_type < 0x10)
    out.share_data_pdu = TESSEL_TRY(ShareDataPdu::decode_body(c, pdu_type));
  else
    out.share_data_pdu = ShareDataPdu{pdu_type, true, copy_rest(c)};
  return out;
}

core::EncodeResult<void> ShareDataHeader::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining(kDataEncode, c, size()));
  // Only the flags decide the refusal; a compression type without flags passes and is written as
  // it stands.
  if (!compression_flags.is_empty())
    return core::fail(core::other_err<EncodeError>(kDataEncode, "Compression is not implemented"));
  c.write_u8(0);
  c.write_u8(static_cast<std::uint8_t>(stream_priority));
  // The field counts the body without the 8 header bytes and is 16 bits wide, so a body of 65536
  // bytes fails here instead of being silently cut to 0.
  auto uncompressed = core::try_narrow<std::uint16_t>(share_data_pdu.size());
  if (!uncompressed)
    return core::fail(core::invalid_field_err_with_source<EncodeError>(kDataEncode, "uncompressedLength",
                                                                       "too many elements", c.pos(),
                                                                       uncompressed.error()));
  c.write_u16(*uncompressed);
  c.write_u8(static_cast<std::uint8_t>(share_data_pdu.type));
  c.write_u8(static_cast<std::uint8_t>(compression_type));
  // compressedLength is zero because the body that follows is uncompressed.
  c.write_u16(0);
  return share_data_pdu.encode(c);
}

std::size_t ShareControlHeader::size() const {
  return kShareControlHeaderSize + share_control_pdu_size(share_control_pdu);
}

core::DecodeResult<ShareControlHeader> ShareControlHeader::decode(core::ReadCursor& c) {
  // Only the first three fields are mandatory, as a Deactivate All may end before the share id.
  TESSEL_TRY(core::require_remaining(kControlDecode, c, 6));
  const std::uint16_t total_length = c.read_u16();
  const std::uint16_t pdu_type = c.read_u16();
  ShareControlHeader out;
  out.pdu_source = c.read_u16();
  // A missing share id reads as 0. With 6 to 9 bytes in total, the ones after pduSource stay
  // unread in the cursor.
  out.share_id = c.remaining() >= 4 ? c.read_u32() : 0;
  // The low four bits are the type and the rest the version: 0x0017 is type 7 with version 0x10.
  // The type is checked first, so 0x15 is reported as "pdu_type" and 0x27, whose type is valid, as
  // "pdu_version".
  const std::uint16_t type = pdu_type & 0xF;
  if (type != 1 && type != 3 && type != 6 && type != 7 && type != 10)
    return core::fail(core::invalid_field_err<DecodeError>(kControlDecode, "pdu_type", "invalid pdu type", c.pos()));
  if ((pdu_type & 0xFFF0) != 0x10)
    return core::fail(
        core::invalid_field_err<DecodeError>(kControlDecode, "pdu_version", "invalid PDU version", c.pos()));
  switch (type) {
    case 1:
      out.share_control_pdu = TESSEL_TRY(ServerDemandActive::decode(c));
      return out;
    case 3:
      out.share_control_pdu = TESSEL_TRY(ClientConfirmActive::decode(c));
      return out;
    case 6:
      // Reads the descriptor only when something follows its 2-byte length, so a PDU that stops
      // after that length, or before it, is still accepted. A length of 5 with 3 bytes left fails.
      if (c.remaining() > 2) {
        std::uint16_t len = c.read_u16();
        TESSEL_TRY(core::require_remaining(kDeactivateDecode, c, len));
        c.advance(len);
      }
      out.share_control_pdu = ServerDeactivateAll{};
      return out;
    // Type 10 passes the type check above so that it gets its own "share_type" error once the
    // version has been checked.
    case 10:
      return core::fail(core::invalid_field_err<DecodeError>(kControlDecode, "share_type",
                                                             "unexpected share control PDU type", c.pos()));
    default:
      break;
  }
  // Only type 7 gets here. The other types returned or failed above, without total_length being
  // compared to anything.
  ShareDataHeader data = TESSEL_TRY(ShareDataHeader::decode(c));
  // The length implied by what was decoded, for example 10 + 8 + 4 = 22 for a Synchronize.
  const std::size_t header_length = kShareControlHeaderSize + data.size();
  const ShareDataPdu& pdu = data.share_data_pdu;
  // An empty Font Map has a total of 10 + 8 = 18, but the default body put in its place reports 8
  // bytes, giving 26. Without this exemption the PDU would be refused as too short.
  const bool empty_font_map = total_length == 18 && !pdu.compressed && pdu.type == ShareDataPduType::FontMap;
  // Updates and pointers with no body may carry a total length of 0, which would otherwise be less
  // than the 18 header bytes and fail.
  const bool empty_bytes = total_length == 0 && !pdu.compressed &&
                           (pdu.type == ShareDataPduType::Update || pdu.type == ShareDataPduType::Pointer) &&
                           pdu.bytes() && pdu.bytes()->empty();
  if (total_length > header_length) {
    // A total of 22 on a Shutdown Request, which needs 18, means 4 bytes of padding. They must
    // really be there, or decoding fails.
    const std::size_t padding = total_length - header_length;
    TESSEL_TRY(core::require_remaining(kControlDecode, c, padding));
    c.advance(padding);
  } else if (total_length < header_length && !empty_font_map && !empty_bytes) {
    return core::fail(core::not_enough_bytes_err<DecodeError>(kControlDecode, total_length, header_length, std::nullopt));
  }
  // `pdu` refers into `data`, so this move has to come after its last use.
  out.share_control_pdu = std::move(data);
  return out;
}

core::EncodeResult<void> ShareControlHeader::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining(kControlEncode, c, size()));
  // The total includes both headers, which makes this the tighter limit for data PDUs: with 18
  // header bytes the largest body is 65517.
  auto total = core::try_narrow<std::uint16_t>(size());
  if (!total)
    return core::fail(
        core::invalid_field_err_with_source<EncodeError>(kControlEncode, "len", "too many elements", c.pos(), total.error()));
  // Indexed by the alternative's position in ShareControlPdu, hence 7 before 6. Reordering or
  // extending that variant means changing this table as well.
  static constexpr std::uint16_t kTypes[] = {1, 3, 7, 6};
  c.write_u16(*total);
  c.write_u16(kTypes[share_control_pdu.index()] | 0x10);
  c.write_u16(pdu_source);
  c.write_u32(share_id);
  return std::visit(
      [&](const auto& p) -> core::EncodeResult<void> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ServerDeactivateAll>) {
          TESSEL_TRY(core::require_remaining(kDeactivateEncode, c, 3));
          // A descriptor length of 1 followed by one zero byte, so a whole Deactivate All takes 13
          // bytes.
          c.write_u16(1);
          c.write_u8(0);
          return {};
        } else {
          return p.encode(c);
        }
      },
      share_control_pdu);
}

std::string describe_unexpected_share_control_pdu(const ShareControlPdu& pdu) {
  // Also tied to the order of the variant. The default branch expects a ShareDataHeader, and
  // std::get would throw for a new alternative that had no case of its own.
  switch (pdu.index()) {
    case 0:
      return "Server Demand Active PDU";
    case 1:
      return "Client Confirm Active PDU";
    case 3:
      return "Server Deactivate All PDU";
    default:
      return "Data PDU wrapping " + std::get<ShareDataHeader>(pdu).share_data_pdu.describe();
  }
}

// Joins the decoded header with the ids of the indication that carried it. User data beyond what
// the header consumed is not reported.
core::DecodeResult<ShareControlMessage> decode_share_control(const SendDataIndication& indication) {
  core::ReadCursor c(indication.user_data.bytes());
  ShareControlHeader header = TESSEL_TRY(ShareControlHeader::decode(c));
  return ShareControlMessage{std::move(header.share_control_pdu), header.share_id, indication.initiator_id,
                             indication.channel_id, header.pdu_source};
}

namespace {

// The caller must have checked that the message holds a ShareDataHeader, otherwise std::get
// throws. The PDU is moved out of `m`, which should not be used afterwards.
ShareDataMessage to_data_message(ShareControlMessage&& m) {
  ShareDataHeader& data = std::get<ShareDataHeader>(m.pdu);
  return ShareDataMessage{std::move(data.share_data_pdu), m.share_id,
                          m.initiator_id, m.channel_id,
                          m.pdu_source, data.compression_type,
                          data.compression_flags};
}

}  // namespace

core::DecodeResult<ShareDataMessage> decode_share_data(const SendDataIndication& indication) {
  ShareControlMessage m = TESSEL_TRY(decode_share_control(indication));
  // The error names the PDU that did arrive, which is why the control message is kept until this
  // check is done.
  if (!std::holds_alternative<ShareDataHeader>(m.pdu))
    return core::fail(core::unsupported_value_err<DecodeError>("decode_share_data",
                                                               "Share Control PDU (expected Data PDU)",
                                                               describe_unexpected_share_control_pdu(m.pdu), std::nullopt));
  return to_data_message(std::move(m));
}

core::DecodeResult<IoChannelPdu> decode_io_channel(const SendDataIndication& indication) {
  core::Bytes data = indication.user_data.bytes();
  // Bytes 2 and 3 are pduType in a share control header, and a valid one is never zero there
  // because the version bits must be 0x10. The probe therefore cannot claim a PDU that the share
  // control path would accept.
  if (data.size() >= 4 && data[2] == 0 && data[3] == 0 && (data[0] & 0x02) != 0) {
    core::ReadCursor c(data);
    // A failed attempt is dropped and the data is decoded again from its start as share control,
    // so the caller sees the share control error.
    if (auto request = MultitransportRequestPdu::decode(c)) return IoChannelPdu{*request};
  }
  ShareControlMessage m = TESSEL_TRY(decode_share_control(indication));
  if (std::holds_alternative<ShareDataHeader>(m.pdu)) return IoChannelPdu{to_data_message(std::move(m))};
  // Demand Active and Confirm Active also decode successfully, but they have no place in
  // IoChannelPdu and end in the error below.
  if (std::holds_alternative<ServerDeactivateAll>(m.pdu)) return IoChannelPdu{ServerDeactivateAll{}};
  return core::fail(core::unsupported_value_err<DecodeError>(
      "decode_io_channel", "Share Control PDU (expected Data PDU or Server Deactivate All PDU)",
      describe_unexpected_share_control_pdu(m.pdu), std::nullopt));
}

core::EncodeResult<std::size_t> encode_share_control(std::uint16_t initiator_id, std::uint16_t channel_id,
                                                     std::uint32_t share_id, ShareControlPdu pdu, core::WriteBuf& buf) {
  // The initiator id is used twice, as pduSource in this header and as the sender of the Send Data
  // Request.
  ShareControlHeader header{std::move(pdu), initiator_id, share_id};
  return encode_send_data_request(initiator_id, channel_id, header, buf);
}

core::EncodeResult<std::size_t> encode_share_data(std::uint16_t initiator_id, std::uint16_t channel_id,
                                                  std::uint32_t share_id, ShareDataPdu pdu, core::WriteBuf& buf) {
  // The empty flags are what lets ShareDataHeader::encode accept the PDU; K8 without flags gives a
  // compressedType byte of 0.
  ShareDataHeader header{std::move(pdu), StreamPriority::Medium, CompressionFlags(), CompressionType::K8};
  return encode_share_control(initiator_id, channel_id, share_id, std::move(header), buf);
}

}  // namespace tessel::pdu
