// The capability exchange: the bodies of the server's Demand Active and the client's Confirm
// Active PDUs (after the share-control header), and the framing of each capability set in them.
//
// Sets this client understands are decoded into their records; the others are kept as raw bodies
// and written back unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/rdp/capability_sets/bitmap.hpp"
#include "tessel/pdu/rdp/capability_sets/bitmap_cache.hpp"
#include "tessel/pdu/rdp/capability_sets/bitmap_codecs.hpp"
#include "tessel/pdu/rdp/capability_sets/brush.hpp"
#include "tessel/pdu/rdp/capability_sets/frame_acknowledge.hpp"
#include "tessel/pdu/rdp/capability_sets/general.hpp"
#include "tessel/pdu/rdp/capability_sets/glyph_cache.hpp"
#include "tessel/pdu/rdp/capability_sets/input.hpp"
#include "tessel/pdu/rdp/capability_sets/large_pointer.hpp"
#include "tessel/pdu/rdp/capability_sets/multifragment_update.hpp"
#include "tessel/pdu/rdp/capability_sets/offscreen_bitmap_cache.hpp"
#include "tessel/pdu/rdp/capability_sets/order.hpp"
#include "tessel/pdu/rdp/capability_sets/pointer.hpp"
#include "tessel/pdu/rdp/capability_sets/rail.hpp"
#include "tessel/pdu/rdp/capability_sets/sound.hpp"
#include "tessel/pdu/rdp/capability_sets/surface_commands.hpp"
#include "tessel/pdu/rdp/capability_sets/virtual_channel.hpp"
#include "tessel/pdu/rdp/capability_sets/window_list.hpp"

namespace tessel::pdu {

namespace capability_sets {

// A set of the given type code whose body (after the 4-byte header) is kept as received.
template <std::uint16_t Type>
struct RawCapabilitySet {
  static constexpr std::uint16_t kType = Type;

  std::vector<std::uint8_t> body;

  bool operator==(const RawCapabilitySet&) const = default;
};

}  // namespace capability_sets

// TS_CAPS_SET: one capability set with its type code and total length. The type code is derived
// from the alternative held.
struct CapabilitySet {
  static constexpr std::size_t kHeaderSize = 4;

  using Control = capability_sets::RawCapabilitySet<5>;
  using BitmapCacheV3 = capability_sets::RawCapabilitySet<6>;
  using WindowActivation = capability_sets::RawCapabilitySet<7>;
  using Share = capability_sets::RawCapabilitySet<9>;
  using ColorCache = capability_sets::RawCapabilitySet<10>;
  using Font = capability_sets::RawCapabilitySet<14>;
  using BitmapCacheHostSupport = capability_sets::RawCapabilitySet<18>;
  using DrawNineGridCache = capability_sets::RawCapabilitySet<21>;
  using DrawGdiPlus = capability_sets::RawCapabilitySet<22>;
  using DesktopComposition = capability_sets::RawCapabilitySet<25>;

  using Value =
      std::variant<capability_sets::General, capability_sets::Bitmap, capability_sets::Order,
                   capability_sets::BitmapCache, capability_sets::BitmapCacheRev2, capability_sets::Pointer,
                   capability_sets::Sound, capability_sets::Input, capability_sets::Brush, capability_sets::GlyphCache,
                   capability_sets::OffscreenBitmapCache, capability_sets::VirtualChannel, Control, WindowActivation,
                   Share, Font, BitmapCacheHostSupport, DesktopComposition, capability_sets::MultifragmentUpdate,
                   capability_sets::LargePointer, capability_sets::SurfaceCommands, capability_sets::BitmapCodecs,
                   capability_sets::FrameAcknowledge, ColorCache, DrawNineGridCache, DrawGdiPlus, capability_sets::Rail,
                   capability_sets::WindowList, BitmapCacheV3>;

  Value value;

  // capabilitySetType of the alternative held.
  std::uint16_t type() const;

  static core::DecodeResult<CapabilitySet> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "CapabilitySet"; }
  std::size_t size() const;
  std::string debug() const;
  bool operator==(const CapabilitySet&) const = default;
};

// The part shared by Demand Active and Confirm Active: a source descriptor and the sets, in wire
// order with duplicates kept.
struct DemandActive {
  static constexpr std::size_t kFixedSize = 9;  // the two lengths, the NUL, count and padding

  std::string source_descriptor;
  std::vector<CapabilitySet> capability_sets;

  static core::DecodeResult<DemandActive> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "DemandActive"; }
  std::size_t size() const;
  std::string debug() const;
  bool operator==(const DemandActive&) const = default;
};

// TS_DEMAND_ACTIVE_PDU body. The trailing sessionId is skipped when read and written as 0.
struct ServerDemandActive {
  DemandActive pdu;

  static core::DecodeResult<ServerDemandActive> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "ServerDemandActive"; }
  std::size_t size() const { return pdu.size() + 4; }
  std::string debug() const;
  bool operator==(const ServerDemandActive&) const = default;
};

// TS_CONFIRM_ACTIVE_PDU body.
struct ClientConfirmActive {
  std::uint16_t originator_id = 0;
  DemandActive pdu;

  static core::DecodeResult<ClientConfirmActive> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "ClientConfirmActive"; }
  std::size_t size() const { return pdu.size() + 2; }
  std::string debug() const;
  bool operator==(const ClientConfirmActive&) const = default;
};

}  // namespace tessel::pdu
