// The Clipboard Capabilities PDU and its general capability set, and the negotiation of the
// client's set against the server's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessel/cliprdr/pdu/header.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::cliprdr {

// V1 (1), V2 (2) or any other value, kept as read.
struct ClipboardProtocolVersion {
  std::uint32_t value = 1;

  static const ClipboardProtocolVersion V1;
  static const ClipboardProtocolVersion V2;

  bool operator==(const ClipboardProtocolVersion&) const = default;
};
inline constexpr ClipboardProtocolVersion ClipboardProtocolVersion::V1{1};
inline constexpr ClipboardProtocolVersion ClipboardProtocolVersion::V2{2};

struct ClipboardGeneralCapabilityFlags : core::Flags<ClipboardGeneralCapabilityFlags, std::uint32_t> {
  using Flags::Flags;
  static const ClipboardGeneralCapabilityFlags USE_LONG_FORMAT_NAMES;
  static const ClipboardGeneralCapabilityFlags STREAM_FILECLIP_ENABLED;
  static const ClipboardGeneralCapabilityFlags FILECLIP_NO_FILE_PATHS;
  static const ClipboardGeneralCapabilityFlags CAN_LOCK_CLIPDATA;
  static const ClipboardGeneralCapabilityFlags HUGE_FILE_SUPPORT_ENABLED;
  std::string debug() const;
};
inline constexpr ClipboardGeneralCapabilityFlags ClipboardGeneralCapabilityFlags::USE_LONG_FORMAT_NAMES{0x02};
inline constexpr ClipboardGeneralCapabilityFlags ClipboardGeneralCapabilityFlags::STREAM_FILECLIP_ENABLED{0x04};
inline constexpr ClipboardGeneralCapabilityFlags ClipboardGeneralCapabilityFlags::FILECLIP_NO_FILE_PATHS{0x08};
inline constexpr ClipboardGeneralCapabilityFlags ClipboardGeneralCapabilityFlags::CAN_LOCK_CLIPDATA{0x10};
inline constexpr ClipboardGeneralCapabilityFlags ClipboardGeneralCapabilityFlags::HUGE_FILE_SUPPORT_ENABLED{0x20};

struct GeneralCapabilitySet {
  ClipboardProtocolVersion version;
  ClipboardGeneralCapabilityFlags general_flags;
  bool operator==(const GeneralCapabilitySet&) const = default;
};

// CLIPRDR_CAPS_SET: the general set is the only kind (capabilitySetType 1, 12 bytes).
struct CapabilitySet {
  static constexpr std::size_t kSize = 12;

  GeneralCapabilitySet general;

  // Errors: NotEnoughBytes (4, then 8 for the general set); InvalidField "capabilitySetType" for a
  // type other than 1 (lengthCapability is not checked).
  static DecodeResult<CapabilitySet> decode(core::ReadCursor& cursor);
  // Errors: NotEnoughBytes (12).
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  bool operator==(const CapabilitySet&) const = default;
};

// CLIPRDR_CAPS.
struct Capabilities {
  std::vector<CapabilitySet> capabilities;

  // One general set.
  static Capabilities new_(ClipboardProtocolVersion version, ClipboardGeneralCapabilityFlags flags);

  // Replaces the own sets (the client's) by the one set negotiated with `server`'s: the flags both
  // first sets have, the client's version when both versions are equal, else V1; V1 without flags
  // when either side has no set. Sets after the first are not looked at.
  void downgrade(const Capabilities& server);
  // The first set's flags, none without a set.
  ClipboardGeneralCapabilityFlags flags() const;

  // From the byte after msgType. Errors: NotEnoughBytes (6, then 4), a set's errors. Sets are read
  // one by one as the message holds them, never reserved from cCapabilitiesSets.
  static DecodeResult<Capabilities> decode(core::ReadCursor& cursor);
  // Errors: InvalidField "dataLen"; InvalidField "cCapabilitiesSets" (context "CLIPRDR_CAPS") for
  // more than 65535 sets; NotEnoughBytes.
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "CLIPRDR_CAPS"; }
  std::size_t size() const { return PartialHeader::kSize + 4 + CapabilitySet::kSize * capabilities.size(); }
  std::string debug() const;
  bool operator==(const Capabilities&) const = default;
};

}  // namespace tessel::cliprdr
