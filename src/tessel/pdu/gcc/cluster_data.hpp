// The client cluster data block (TS_UD_CS_CLUSTER): redirection support and the session to return to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu {

// Encodes the 8-byte body of the cluster block: one 32-bit word that packs the flags together with
// the redirection version, then the session id.
struct RedirectionFlags : core::Flags<RedirectionFlags, std::uint32_t> {
  using Flags::Flags;
  // Only declared here, because the struct is still incomplete inside its own body; the constexpr
  // definitions follow it.
  static const RedirectionFlags REDIRECTION_SUPPORTED, REDIRECTED_SESSION_FIELD_VALID, REDIRECTED_SMARTCARD;
};
inline constexpr RedirectionFlags RedirectionFlags::REDIRECTION_SUPPORTED{0x1};
inline constexpr RedirectionFlags RedirectionFlags::REDIRECTED_SESSION_FIELD_VALID{0x2};
inline constexpr RedirectionFlags RedirectionFlags::REDIRECTED_SMARTCARD{0x40};

// Placed in bits 2 to 5 of the flags word.
enum class RedirectionVersion : std::uint8_t { V1 = 0, V2 = 1, V3 = 2, V4 = 3, V5 = 4, V6 = 5 };

struct ClientClusterData {
  RedirectionFlags flags;
  RedirectionVersion redirection_version = RedirectionVersion::V1;
  // Written even when REDIRECTED_SESSION_FIELD_VALID is not set, since the body has a fixed size.
  std::uint32_t redirected_session_id = 0;

  core::EncodeResult<void> encode(core::WriteCursor& c) const {
    TESSEL_TRY(core::require_remaining("tessel_pdu::gcc::cluster_data::ClientClusterData::encode", c, size()));
    // V4 has the value 3 and becomes 0xC; with REDIRECTION_SUPPORTED the word is 0xD. The named
    // flags stay clear of the version's bits.
    c.write_u32(flags.bits | (static_cast<std::uint32_t>(redirection_version) << 2));
    c.write_u32(redirected_session_id);
    return {};
  }
  const char* name() const { return "ClientClusterData"; }
  std::size_t size() const { return 8; }
};

}  // namespace tessel::pdu
