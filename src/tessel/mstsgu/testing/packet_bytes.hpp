// Gateway packets written byte by byte for tests, independent of the client's encoders: the
// gateway's answers of the connect sequence and the packets of a running tunnel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessel::mstsgu::testing {

using PacketBytes = std::vector<std::uint8_t>;

// Little-endian builder.
struct Body {
  // Grows in call order. The helpers below return a copy of it, so the result outlives their
  // temporary `Body`.
  PacketBytes bytes;
  Body& u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  // Low byte first: 0x0D3D becomes 3D 0D. The wider writers split their value in halves and end up
  // here.
  Body& u16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  Body& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Body& u64(std::uint64_t v) { return u32(v & 0xFFFFFFFF).u32(v >> 32); }
  Body& raw(const PacketBytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
};

// `length` replaces the computed 8 + body size, which lets a test announce a length that does not
// match the bytes.
inline PacketBytes packet(std::uint16_t type, const PacketBytes& body,
                          std::optional<std::uint32_t> length = std::nullopt) {
  Body b;
  b.u16(type).u16(0).u32(length.value_or(static_cast<std::uint32_t>(8 + body.size()))).raw(body);
  return b.bytes;
}

// Gives the body alone; `packet` has to put the header in front.
inline PacketBytes handshake_resp(std::uint32_t error = 0, std::uint16_t server_version = 0, std::uint16_t ext = 0) {
  return Body().u32(error).u8(1).u8(0).u16(server_version).u16(ext).bytes;
}
inline PacketBytes tunnel_resp(std::uint32_t status = 0, const PacketBytes& consent = {}) {
  Body b;
  // The consent bit and the length field written below must appear together, or a decoder would
  // misread what follows.
  b.u16(1).u32(status).u16(consent.empty() ? 0 : 0x10).u16(0);
  if (!consent.empty()) b.u16(static_cast<std::uint16_t>(consent.size())).raw(consent);
  return b.bytes;
}
inline PacketBytes tunnel_auth_resp(std::uint32_t error = 0, std::uint32_t redir = 0x40000000,
                                    std::uint32_t idle = 30) {
  // Mask 0x3 announces exactly the two values written after it.
  return Body().u32(error).u16(0x3).u16(0).u32(redir).u32(idle).bytes;
}
inline PacketBytes channel_resp(std::uint32_t error = 0) { return Body().u32(error).u16(0x1).u16(0).u32(7).bytes; }
inline PacketBytes ext_auth(const std::string& blob, std::uint32_t error = 0) {
  return Body()
      .u32(error)
      .u16(static_cast<std::uint16_t>(blob.size()))
      .raw(PacketBytes(blob.begin(), blob.end()))
      .bytes;
}
// Returns a whole packet with its header, unlike the body helpers above.
inline PacketBytes data_packet(const PacketBytes& data) {
  return packet(10, Body().u16(static_cast<std::uint16_t>(data.size())).raw(data).bytes);
}
// `at` throws if the packet has fewer than two bytes.
inline std::uint16_t packet_type(const PacketBytes& p) { return static_cast<std::uint16_t>(p.at(0) | p.at(1) << 8); }

}  // namespace tessel::mstsgu::testing
