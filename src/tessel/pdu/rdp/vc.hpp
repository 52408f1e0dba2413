// The static virtual channel PDU header (CHANNEL_PDU_HEADER) ahead of every chunk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu {

// The constants are declared without initialisers here and defined below the struct because
// ChannelFlags is still incomplete inside its own body. Flags combine by OR: a message that fits
// in one chunk carries FIRST and LAST, which is 0x3.
struct ChannelFlags : core::Flags<ChannelFlags, std::uint32_t> {
  using Flags::Flags;
  static const ChannelFlags FIRST, LAST, SHOW_PROTOCOL, SUSPEND, RESUME, SHADOW_PERSISTENT, COMPRESSED, AT_FRONT,
      FLUSHED;
};
inline constexpr ChannelFlags ChannelFlags::FIRST{0x1};
inline constexpr ChannelFlags ChannelFlags::LAST{0x2};
inline constexpr ChannelFlags ChannelFlags::SHOW_PROTOCOL{0x10};
inline constexpr ChannelFlags ChannelFlags::SUSPEND{0x20};
inline constexpr ChannelFlags ChannelFlags::RESUME{0x40};
inline constexpr ChannelFlags ChannelFlags::SHADOW_PERSISTENT{0x80};
inline constexpr ChannelFlags ChannelFlags::COMPRESSED{0x200000};
inline constexpr ChannelFlags ChannelFlags::AT_FRONT{0x400000};
inline constexpr ChannelFlags ChannelFlags::FLUSHED{0x800000};

// Two 32-bit fields, length and then flags, make up the 8 bytes of kSize. When a message is split
// into chunks, each chunk repeats the same length, so it cannot be used to find where a chunk
// ends.
struct ChannelPduHeader {
  static constexpr std::size_t kSize = 8;

  // Length of the whole message, not of this chunk.
  std::uint32_t length = 0;
  ChannelFlags flags;

  static core::DecodeResult<ChannelPduHeader> decode(core::ReadCursor& c) {
    // One check covers both reads below, so a header cut short fails before either field is taken
    // from the cursor.
    TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::vc::ChannelPduHeader::decode", c, kSize));
    ChannelPduHeader h;
    h.length = c.read_u32();
    h.flags = ChannelFlags(c.read_u32());
    return h;
  }
  core::EncodeResult<void> encode(core::WriteCursor& c) const {
    TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::vc::ChannelPduHeader::encode", c, kSize));
    c.write_u32(length);
    c.write_u32(flags.bits);
    return {};
  }
  const char* name() const { return "CHANNEL_PDU_HEADER"; }
  std::size_t size() const { return kSize; }
  bool operator==(const ChannelPduHeader&) const = default;
};

}  // namespace tessel::pdu
