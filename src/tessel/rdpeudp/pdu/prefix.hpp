// The framing of version-2 packets on the wire: one prefix byte before the packet, zero padding
// up to 8 bytes, then bytes 0 and 7 swapped.
//
// Prefix byte: bit 0 reserved (written 0, not checked), bits 1-4 the packet type index (0 data, 8
// dummy), bits 5-7 the packet's length when it is below 7 bytes, else 7. Unframing works in place:
// it swaps the two bytes back in the caller's buffer and hands out the packet as a span of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/error/error.hpp"
#include "tessel/rdpeudp/pdu/v2.hpp"

namespace tessel::rdpeudp {

enum class PacketType : std::uint8_t { Data = 0, Dummy = 8 };

// The smallest framed packet.
inline constexpr std::size_t kMinFramedSize = 8;

struct PayloadTooShort {
  std::size_t len;
  bool operator==(const PayloadTooShort&) const = default;
};

struct InvalidPacketType {
  std::uint8_t got;
  bool operator==(const InvalidPacketType&) const = default;
};

struct PrefixError {
  std::variant<PayloadTooShort, InvalidPacketType> value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const PrefixError&) const = default;

  void write_text(std::string& out, bool alternate = false) const;
  void write_debug(std::string& out) const;
  const tessel::error::Source* source() const { return nullptr; }
  std::string to_string() const {
    std::string out;
    write_text(out);
    return out;
  }
};

// Frames `packet` into `out`, which is cleared first and reused (keep its capacity to avoid an
// allocation per packet). Returns the framed length: the packet's plus one, at least 8. It cannot
// fail at present; the result keeps the framing's error type. An empty packet cannot be framed
// faithfully (short length 0 reads as "the rest of the datagram"); packets are at least 2 bytes.
std::expected<std::size_t, PrefixError> encode_with_prefix(core::Bytes packet, PacketType type,
                                                           std::vector<std::uint8_t>& out);

// Encodes `packet` straight into `out` and frames it there, the same bytes as encoding it and then
// calling encode_with_prefix but without the intermediate copy. Errors: the packet's encode errors.
EncodeResult<std::size_t> encode_packet_with_prefix(const V2Packet& packet, PacketType type,
                                                    std::vector<std::uint8_t>& out);

// A packet cut out of a framed datagram; `packet` borrows from the datagram.
struct UnframedPacket {
  PacketType type = PacketType::Data;
  core::Bytes packet;
};

// Undoes the framing of a received datagram in place: swaps bytes 0 and 7 of `datagram` and
// returns the packet that follows the prefix byte, without its padding.
// Errors: PayloadTooShort below 8 bytes (nothing is swapped); InvalidPacketType for a type index
// other than 0 and 8 (the bytes stay swapped).
std::expected<UnframedPacket, PrefixError> unframe(core::MutBytes datagram);

}  // namespace tessel::rdpeudp
