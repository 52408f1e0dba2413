/*
 * Works out how long the next PDU is from its first few bytes, without consuming them. The free
 * function picks the framing from the two low bits and reads the length by that framing's rule.
 * The X224Hint method calls it and turns the framing into a match flag, passing errors and the
 * need for more bytes straight through.
 */
#include "tessel/pdu/pdu.hpp"

#include "tessel/pdu/tpkt.hpp"

namespace tessel::pdu {

core::DecodeResult<std::optional<PduInfo>> find_size(core::Bytes bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::uint8_t action = bytes[0] & 0x03;
  if (action == static_cast<std::uint8_t>(PduFraming::FastPath)) {
    if (bytes.size() < 2) return std::nullopt;
    const std::uint8_t b1 = bytes[1];
    std::size_t length = b1;
    std::size_t header = 2;
    if (b1 & 0x80) {
      if (bytes.size() < 3) return std::nullopt;
      // The high bit marks a two-byte, 15-bit big-endian length: 0x81 0x2C gives 0x012C, 300
      // bytes.
      length = (std::size_t{b1 & 0x7Fu} << 8) | bytes[2];
      header = 3;
    }
    // The length counts the header too, so a smaller one could not advance a reader to the next
    // PDU boundary.
    if (length < header)
      return core::fail(core::invalid_field_err<core::DecodeError>("tessel_pdu::find_size", "fastPathLength",
                                                                   "length is smaller than the Fast-Path header", 1));
    return PduInfo{PduFraming::FastPath, length};
  }
  if (action == static_cast<std::uint8_t>(PduFraming::X224)) {
    if (bytes.size() < TpktHeader::kSize) return std::nullopt;
    core::ReadCursor c(bytes);
    const TpktHeader tpkt = TESSEL_TRY(TpktHeader::read(c));
    return PduInfo{PduFraming::X224, tpkt.packet_length};
  }
  return core::fail(core::unexpected_message_type_err<core::DecodeError>("fpOutputHeader", action, 0));
}

core::DecodeResult<std::optional<HintMatch>> X224Hint::find_size(core::Bytes bytes) const {
  const std::optional<PduInfo> info = TESSEL_TRY(pdu::find_size(bytes));
  if (!info) return std::nullopt;
  return HintMatch{info->framing == PduFraming::X224, info->length};
}

}  // namespace tessel::pdu
