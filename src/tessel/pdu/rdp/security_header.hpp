// The basic security header and the bulk compression flags shared by many session-layer PDUs.
#pragma once

#include <cstdint>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu {

// Passing itself to the base as a template argument gives this flag set its own base class,
// separate from the one CompressionFlags gets.
struct BasicSecurityHeaderFlags : core::Flags<BasicSecurityHeaderFlags, std::uint16_t> {
  using Flags::Flags;
  // Only declared here because the type is incomplete inside its own body; the inline constexpr
  // definitions below supply the values and may appear in every source file that includes this
  // header.
  static const BasicSecurityHeaderFlags EXCHANGE_PKT, TRANSPORT_REQ, TRANSPORT_RSP, ENCRYPT, RESET_SEQNO,
      IGNORE_SEQNO, INFO_PKT, LICENSE_PKT, LICENSE_ENCRYPT_CS, LICENSE_ENCRYPT_SC, REDIRECTION_PKT,
      SECURE_CHECKSUM, AUTODETECT_REQ, AUTODETECT_RSP, HEARTBEAT, FLAGSHI_VALID;
};
inline constexpr BasicSecurityHeaderFlags BasicSecurityHeaderFlags::EXCHANGE_PKT{0x0001};
inline constexpr BasicSecurityHeaderFlags BasicSecurityHeaderFlags::TRANSPORT_REQ{0x0002};
inline constexpr BasicSecurityHeaderFlags BasicSecurityHeaderFlags::TRANSPORT_RSP{0x0004};
inline constexpr BasicSecurityHeaderFlags BasicSecurityHeaderFlags::ENCRYPT{0x0008};
// This bit and IGNORE_SEQNO are the two that the heartbeat and multitransport decoders mask off
// before comparing the PDU type.
inline constexpr BasicSecurityHeaderFlags BasicSecurityHeaderFlags::RESET_SEQNO{0x0010};
inline constexpr BasicSecurityHeaderFlags BasicSecurityHeaderFlags::IGNORE_SEQNO{0x0020};
inline constexpr BasicSecurityHeaderFlags BasicSecurityHeaderFlags::INFO_PKT{0x0040};
inline constexpr BasicSecurityHeaderFlags BasicSecurityHeaderFlags::LICENSE_PKT{0x0080};
inline constexpr BasicSecurityHeaderFlags BasicSecurityHeaderFlags::LICENSE_ENCRYPT_CS{0x0100};
inline constexpr BasicSecurityHeaderFlags BasicSecurityHeaderFlags::LICENSE_ENCRYPT_SC{0x0200};
inline constexpr BasicSecurityHeaderFlags BasicSecurityHeaderFlags::REDIRECTION_PKT{0x0400};
inline constexpr BasicSecurityHeaderFlags BasicSecurityHeaderFlags::SECURE_CHECKSUM{0x0800};
inline constexpr BasicSecurityHeaderFlags BasicSecurityHeaderFlags::AUTODETECT_REQ{0x1000};
inline constexpr BasicSecurityHeaderFlags BasicSecurityHeaderFlags::AUTODETECT_RSP{0x2000};
inline constexpr BasicSecurityHeaderFlags BasicSecurityHeaderFlags::HEARTBEAT{0x4000};
inline constexpr BasicSecurityHeaderFlags BasicSecurityHeaderFlags::FLAGSHI_VALID{0x8000};

// TS_SECURITY_HEADER: flags, then flagsHi, which is skipped unread. Records that start with it
// write flags and a zero flagsHi themselves.
struct BasicSecurityHeader {
  static constexpr std::size_t kSize = 4;
  BasicSecurityHeaderFlags flags;

  // Accepts any bit pattern in flags; testing for a particular PDU type is left to the caller.
  // Fewer than 4 bytes is an error.
  static core::DecodeResult<BasicSecurityHeader> decode(core::ReadCursor& c) {
    TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::headers::BasicSecurityHeader::decode", c, kSize));
    BasicSecurityHeader h{BasicSecurityHeaderFlags(c.read_u16())};
    // Moves past the second half of the header, so the cursor ends on the first byte after it.
    c.advance(2);  // flagsHi
    return h;
  }
};

// PACKET_COMPRESSED, PACKET_AT_FRONT, PACKET_FLUSHED: the high four bits of a packed compression byte.
struct CompressionFlags : core::Flags<CompressionFlags, std::uint8_t> {
  using Flags::Flags;
  static const CompressionFlags COMPRESSED, AT_FRONT, FLUSHED;
};
// The values sit at their place in the packed byte rather than shifted down, so a byte of 0x61
// carries COMPRESSED and AT_FRONT (0x60), with 1 left in the low four bits.
inline constexpr CompressionFlags CompressionFlags::COMPRESSED{0x20};
inline constexpr CompressionFlags CompressionFlags::AT_FRONT{0x40};
inline constexpr CompressionFlags CompressionFlags::FLUSHED{0x80};

}  // namespace tessel::pdu
