/*
 * Consumes the 16 bytes in front of a call body, 8 per header, leaving the cursor on the body's
 * first byte. The stream header has to be read first, as it holds the byte-order mark that decides
 * whether the little-endian reads after it make sense.
 */
#include "tessel/rdpdr/pdu/esc/rpce.hpp"

namespace tessel::rdpdr::rpce {

core::DecodeResult<StreamHeader> StreamHeader::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::esc::rpce::StreamHeader::decode", cursor, 8));
  StreamHeader header;
  header.version = cursor.read_u8();
  const std::uint8_t endianness = cursor.read_u8();
  header.common_header_length = cursor.read_u16();
  header.filler = cursor.read_u32();
  // The mark is judged after all 8 bytes are taken, so the reported position is the header's end.
  if (endianness == static_cast<std::uint8_t>(RpceEndianness::Big))
    return core::fail(core::invalid_field_err<core::DecodeError>(
        "decode", "StreamHeader", "server returned big-endian data, parsing not implemented", cursor.pos()));
  if (endianness != static_cast<std::uint8_t>(RpceEndianness::Little))
    return core::fail(
        core::invalid_field_err<core::DecodeError>("try_from", "RpceEndianness", "unsupported value", std::nullopt));
  header.endianness = RpceEndianness::Little;
  return header;
}

core::DecodeResult<TypeHeader> TypeHeader::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::esc::rpce::TypeHeader::decode", cursor, 8));
  TypeHeader header;
  header.object_buffer_length = cursor.read_u32();
  header.filler = cursor.read_u32();
  return header;
}

}  // namespace tessel::rdpdr::rpce
