// Client info records.
#pragma once

#include <cstdint>
#include <optional>

namespace tessel::pdu {

// The bulk compression level (PACKET_COMPR_TYPE_*): the low four bits of a packed compression
// byte, and bits 9-12 of the Client Info flags.
enum class CompressionType : std::uint8_t { K8 = 0, K64 = 1, Rdp6 = 2, Rdp61 = 3 };

// 0 to 3 give the four levels; the decoders that read the code refuse anything else themselves.
constexpr std::optional<CompressionType> compression_type_from_code(std::uint8_t code) {
  if (code > 3) return std::nullopt;
  return static_cast<CompressionType>(code);
}

}  // namespace tessel::pdu
