/*
 * Builds framed packets, takes them apart and words the errors of doing so. Both encoders share
 * the prefix computation and the final swap; one copies a finished packet, the other encodes
 * straight into the output. The swap is its own inverse, so the receiving side repeats it before
 * reading the prefix.
 */
#include "tessel/rdpeudp/pdu/prefix.hpp"

#include <algorithm>
#include <utility>

namespace tessel::rdpeudp {

namespace {

// For 3 bytes of data this gives 3 << 5 = 0x60, for a 3-byte dummy 0x60 | 8 << 1 = 0x70.
std::uint8_t prefix_byte(std::size_t packet_len, PacketType type) {
  const std::size_t short_len = std::min<std::size_t>(packet_len, 7);
  return static_cast<std::uint8_t>((short_len << 5) | (static_cast<std::uint8_t>(type) << 1));
}

}  // namespace

void PrefixError::write_text(std::string& out, bool) const {
  if (const auto* e = get<PayloadTooShort>()) {
    out += "wire payload too short for prefix swap: ";
    out += std::to_string(e->len);
    out += " bytes";
  } else if (const auto* e = get<InvalidPacketType>()) {
    out += "invalid packet_type_index: ";
    out += std::to_string(e->got);
    out += ", expected 0 or 8";
  }
}

void PrefixError::write_debug(std::string& out) const {
  if (const auto* e = get<PayloadTooShort>()) {
    out += "PayloadTooShort { len: " + std::to_string(e->len) + " }";
  } else if (const auto* e = get<InvalidPacketType>()) {
    out += "InvalidPacketType { got: " + std::to_string(e->got) + " }";
  }
}

std::expected<std::size_t, PrefixError> encode_with_prefix(core::Bytes packet, PacketType type,
                                                           std::vector<std::uint8_t>& out) {
  out.clear();
  out.push_back(prefix_byte(packet.size(), type));
  out.insert(out.end(), packet.begin(), packet.end());
  // Padding precedes the swap because byte 7 must exist: 3 bytes and the prefix make 4, padded to
  // 8.
  if (out.size() < kMinFramedSize) out.resize(kMinFramedSize, 0);
  std::swap(out[0], out[7]);
  return out.size();
}

EncodeResult<std::size_t> encode_packet_with_prefix(const V2Packet& packet, PacketType type,
                                                    std::vector<std::uint8_t>& out) {
  const std::size_t len = packet.size();
  out.clear();
  // The zero fill doubles as the padding, and the cursor sees just the packet's own bytes after
  // the prefix slot.
  out.resize(std::max(len + 1, kMinFramedSize), 0);
  core::WriteCursor cursor(core::MutBytes(out).subspan(1, len));
  TESSEL_TRY(packet.encode(cursor));
  out[0] = prefix_byte(len, type);
  std::swap(out[0], out[7]);
  return out.size();
}

std::expected<UnframedPacket, PrefixError> unframe(core::MutBytes datagram) {
  const std::size_t n = datagram.size();
  if (n < kMinFramedSize) return std::unexpected(PrefixError{PayloadTooShort{n}});
  std::swap(datagram[0], datagram[7]);
  const std::uint8_t prefix = datagram[0];
  const std::uint8_t index = (prefix >> 1) & 0x0F;
  // Of the 16 index values only 0 and 8 have the low three bits clear, so the cast below yields a
  // named type.
  if ((index & 0x07) != 0) return std::unexpected(PrefixError{InvalidPacketType{index}});
  const std::size_t short_len = prefix >> 5;
  // Here n - 1 is at least 7, so a short length of 1 to 6 stays inside the datagram.
  const std::size_t len = short_len >= 1 && short_len <= 6 ? short_len : n - 1;
  return UnframedPacket{static_cast<PacketType>(index), core::Bytes(datagram.subspan(1, len))};
}

}  // namespace tessel::rdpeudp
