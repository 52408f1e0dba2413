// The RDPGFX PDUs of the graphics pipeline channel, in both directions, and the capability sets
// exchanged when the channel starts.
//
// A PDU is an 8-byte header (command id, flags, total length) and a body. `GfxPdu::decode` reads
// one header and decodes the body within the length the header gives: a body needing more bytes
// fails with NotEnoughBytes, bytes the body leaves over are skipped, so the next PDU of a message
// always starts where the header says. Records own their bytes (bitmap data, capability data) and
// keep every field as read; they hold no state and draw nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/egfx/pdu/common.hpp"
#include "tessel/pdu/gcc/monitor_data.hpp"
#include "tessel/pdu/geometry.hpp"

namespace tessel::egfx {

using Rectangle = pdu::ExclusiveRectangle;
using Monitor = pdu::Monitor;

// Command ids of the RDPGFX header. 0x0014 is not a command.
namespace cmd_id {
inline constexpr std::uint16_t WIRE_TO_SURFACE_1 = 0x0001;
inline constexpr std::uint16_t WIRE_TO_SURFACE_2 = 0x0002;
inline constexpr std::uint16_t DELETE_ENCODING_CONTEXT = 0x0003;
inline constexpr std::uint16_t SOLID_FILL = 0x0004;
inline constexpr std::uint16_t SURFACE_TO_SURFACE = 0x0005;
inline constexpr std::uint16_t SURFACE_TO_CACHE = 0x0006;
inline constexpr std::uint16_t CACHE_TO_SURFACE = 0x0007;
inline constexpr std::uint16_t EVICT_CACHE_ENTRY = 0x0008;
inline constexpr std::uint16_t CREATE_SURFACE = 0x0009;
inline constexpr std::uint16_t DELETE_SURFACE = 0x000A;
inline constexpr std::uint16_t START_FRAME = 0x000B;
inline constexpr std::uint16_t END_FRAME = 0x000C;
inline constexpr std::uint16_t FRAME_ACKNOWLEDGE = 0x000D;
inline constexpr std::uint16_t RESET_GRAPHICS = 0x000E;
inline constexpr std::uint16_t MAP_SURFACE_TO_OUTPUT = 0x000F;
inline constexpr std::uint16_t CACHE_IMPORT_OFFER = 0x0010;
inline constexpr std::uint16_t CACHE_IMPORT_REPLY = 0x0011;
inline constexpr std::uint16_t CAPABILITIES_ADVERTISE = 0x0012;
inline constexpr std::uint16_t CAPABILITIES_CONFIRM = 0x0013;
inline constexpr std::uint16_t MAP_SURFACE_TO_WINDOW = 0x0015;
inline constexpr std::uint16_t QOE_FRAME_ACKNOWLEDGE = 0x0016;
inline constexpr std::uint16_t MAP_SURFACE_TO_SCALED_OUTPUT = 0x0017;
inline constexpr std::uint16_t MAP_SURFACE_TO_SCALED_WINDOW = 0x0018;
}  // namespace cmd_id

// Codecs of WireToSurface1.
enum class Codec1Type : std::uint16_t {
  Uncompressed = 0x0000,
  RemoteFx = 0x0003,
  ClearCodec = 0x0008,
  Planar = 0x000A,
  Avc420 = 0x000B,
  Alpha = 0x000C,
  Avc444 = 0x000E,
  Avc444v2 = 0x000F,
};
// Fails with InvalidField "Codec1Type" / "invalid codec type" on any other code.
core::DecodeResult<Codec1Type> codec1_type_from_u16(std::uint16_t value, const char* context, core::Offset offset);

// Codecs of WireToSurface2: progressive RemoteFX only.
enum class Codec2Type : std::uint16_t {
  RemoteFxProgressive = 0x0009,
};
// Fails with InvalidField "Codec2Type" / "invalid codec type" on any other code.
core::DecodeResult<Codec2Type> codec2_type_from_u16(std::uint16_t value, const char* context, core::Offset offset);

// Each body record: decodes and encodes its body (no header), `size` is the body length.
#define TESSEL_EGFX_BODY(Type, id)                             \
  static constexpr std::uint16_t CMD_ID = id;                  \
  static core::DecodeResult<Type> decode(core::ReadCursor& c); \
  core::EncodeResult<void> encode(core::WriteCursor& c) const; \
  std::size_t size() const;                                    \
  const char* name() const { return #Type; }                   \
  bool operator==(const Type&) const = default

struct WireToSurface1Pdu {
  std::uint16_t surface_id = 0;
  Codec1Type codec_id = Codec1Type::Uncompressed;
  PixelFormat pixel_format = PixelFormat::XRgb;
  Rectangle destination_rectangle;
  std::vector<std::uint8_t> bitmap_data;
  // As `decode`, into `out`, reusing the storage of its lists.
  static core::DecodeResult<void> decode_into(core::ReadCursor& c, WireToSurface1Pdu& out);
  // As `decode_into`, but the bitmap data stays where it is: `out.bitmap_data` is left empty and
  // `bitmap` views the bytes in the cursor's input.
  static core::DecodeResult<void> decode_borrowing(core::ReadCursor& c, WireToSurface1Pdu& out, core::Bytes& bitmap);
  TESSEL_EGFX_BODY(WireToSurface1Pdu, cmd_id::WIRE_TO_SURFACE_1);
};

struct WireToSurface2Pdu {
  std::uint16_t surface_id = 0;
  Codec2Type codec_id = Codec2Type::RemoteFxProgressive;
  std::uint32_t codec_context_id = 0;
  PixelFormat pixel_format = PixelFormat::XRgb;
  std::vector<std::uint8_t> bitmap_data;
  // As `decode`, into `out`, reusing the storage of its lists.
  static core::DecodeResult<void> decode_into(core::ReadCursor& c, WireToSurface2Pdu& out);
  TESSEL_EGFX_BODY(WireToSurface2Pdu, cmd_id::WIRE_TO_SURFACE_2);
};

struct DeleteEncodingContextPdu {
  std::uint16_t surface_id = 0;
  std::uint32_t codec_context_id = 0;
  TESSEL_EGFX_BODY(DeleteEncodingContextPdu, cmd_id::DELETE_ENCODING_CONTEXT);
};

struct SolidFillPdu {
  std::uint16_t surface_id = 0;
  Color fill_pixel;
  std::vector<Rectangle> rectangles;
  // As `decode`, into `out`, reusing the storage of its lists.
  static core::DecodeResult<void> decode_into(core::ReadCursor& c, SolidFillPdu& out);
  TESSEL_EGFX_BODY(SolidFillPdu, cmd_id::SOLID_FILL);
};

struct SurfaceToSurfacePdu {
  std::uint16_t source_surface_id = 0;
  std::uint16_t destination_surface_id = 0;
  Rectangle source_rectangle;
  std::vector<Point> destination_points;
  // As `decode`, into `out`, reusing the storage of its lists.
  static core::DecodeResult<void> decode_into(core::ReadCursor& c, SurfaceToSurfacePdu& out);
  TESSEL_EGFX_BODY(SurfaceToSurfacePdu, cmd_id::SURFACE_TO_SURFACE);
};

struct SurfaceToCachePdu {
  std::uint16_t surface_id = 0;
  std::uint64_t cache_key = 0;
  std::uint16_t cache_slot = 0;
  Rectangle source_rectangle;
  TESSEL_EGFX_BODY(SurfaceToCachePdu, cmd_id::SURFACE_TO_CACHE);
};

struct CacheToSurfacePdu {
  std::uint16_t cache_slot = 0;
  std::uint16_t surface_id = 0;
  std::vector<Point> destination_points;
  // As `decode`, into `out`, reusing the storage of its lists.
  static core::DecodeResult<void> decode_into(core::ReadCursor& c, CacheToSurfacePdu& out);
  TESSEL_EGFX_BODY(CacheToSurfacePdu, cmd_id::CACHE_TO_SURFACE);
};

struct EvictCacheEntryPdu {
  std::uint16_t cache_slot = 0;
  TESSEL_EGFX_BODY(EvictCacheEntryPdu, cmd_id::EVICT_CACHE_ENTRY);
};

// Width and height are not checked here; the pipeline decides what a zero size means.
struct CreateSurfacePdu {
  std::uint16_t surface_id = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  PixelFormat pixel_format = PixelFormat::XRgb;
  TESSEL_EGFX_BODY(CreateSurfacePdu, cmd_id::CREATE_SURFACE);
};

struct DeleteSurfacePdu {
  std::uint16_t surface_id = 0;
  TESSEL_EGFX_BODY(DeleteSurfacePdu, cmd_id::DELETE_SURFACE);
};

struct StartFramePdu {
  Timestamp timestamp;
  std::uint32_t frame_id = 0;
  TESSEL_EGFX_BODY(StartFramePdu, cmd_id::START_FRAME);
};

struct EndFramePdu {
  std::uint32_t frame_id = 0;
  TESSEL_EGFX_BODY(EndFramePdu, cmd_id::END_FRAME);
};

struct FrameAcknowledgePdu {
  QueueDepth queue_depth = QueueDepth::unavailable();
  std::uint32_t frame_id = 0;
  std::uint32_t total_frames_decoded = 0;
  TESSEL_EGFX_BODY(FrameAcknowledgePdu, cmd_id::FRAME_ACKNOWLEDGE);
};

// Always 332 body bytes: the monitors are followed by zero padding up to 16 monitors' worth.
// Decoding refuses a width or height above 32766 and more than 16 monitors.
struct ResetGraphicsPdu {
  static constexpr std::uint32_t kMaxSide = 32766;
  static constexpr std::uint32_t kMaxMonitors = 16;
  static constexpr std::size_t kBodySize = 332;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<Monitor> monitors;
  TESSEL_EGFX_BODY(ResetGraphicsPdu, cmd_id::RESET_GRAPHICS);
};

struct MapSurfaceToOutputPdu {
  std::uint16_t surface_id = 0;
  std::uint32_t origin_x = 0;
  std::uint32_t origin_y = 0;
  TESSEL_EGFX_BODY(MapSurfaceToOutputPdu, cmd_id::MAP_SURFACE_TO_OUTPUT);
};

struct CacheImportOfferPdu {
  std::vector<CacheEntryMetadata> cache_entries;
  TESSEL_EGFX_BODY(CacheImportOfferPdu, cmd_id::CACHE_IMPORT_OFFER);
};

struct CacheImportReplyPdu {
  std::vector<std::uint16_t> cache_slots;
  TESSEL_EGFX_BODY(CacheImportReplyPdu, cmd_id::CACHE_IMPORT_REPLY);
};

// Capability sets by version. Every version but 10.1 carries a flags word, read by the pipeline.
template <std::uint32_t Version>
struct CapabilitySetWithFlags {
  static constexpr std::uint32_t VERSION = Version;
  std::uint32_t flags = 0;
  bool operator==(const CapabilitySetWithFlags&) const = default;
};

// Version 10.1 carries 16 reserved bytes and no flags.
struct CapabilitySetV10_1 {
  static constexpr std::uint32_t VERSION = 0x000A0100;
  static constexpr std::size_t kDataSize = 16;
  bool operator==(const CapabilitySetV10_1&) const = default;
};

using CapabilitySetV8 = CapabilitySetWithFlags<0x00080004>;
using CapabilitySetV8_1 = CapabilitySetWithFlags<0x00080105>;
using CapabilitySetV10 = CapabilitySetWithFlags<0x000A0002>;
using CapabilitySetV10_2 = CapabilitySetWithFlags<0x000A0200>;
using CapabilitySetV10_3 = CapabilitySetWithFlags<0x000A0301>;
using CapabilitySetV10_4 = CapabilitySetWithFlags<0x000A0400>;
using CapabilitySetV10_5 = CapabilitySetWithFlags<0x000A0502>;
using CapabilitySetV10_6 = CapabilitySetWithFlags<0x000A0600>;
using CapabilitySetV10_6Err = CapabilitySetWithFlags<0x000A0601>;
using CapabilitySetV10_7 = CapabilitySetWithFlags<0x000A0701>;

// The typed form of a capability set of a known version.
struct CapabilitySet {
  using Variant = std::variant<CapabilitySetV8, CapabilitySetV8_1, CapabilitySetV10, CapabilitySetV10_1,
                               CapabilitySetV10_2, CapabilitySetV10_3, CapabilitySetV10_4, CapabilitySetV10_5,
                               CapabilitySetV10_6, CapabilitySetV10_6Err, CapabilitySetV10_7>;
  Variant value;

  std::uint32_t version() const;
  // The flags word; none for version 10.1.
  std::optional<std::uint32_t> flags() const;
  bool operator==(const CapabilitySet&) const = default;
};

// A capability set as the wire carries it: a version and its data bytes, unchecked.
struct RawCapabilitySet {
  std::uint32_t version = 0;
  std::vector<std::uint8_t> data;

  static RawCapabilitySet from(const CapabilitySet& set);
  // The typed form. No value for an unknown version; NotEnoughBytes when the data is shorter
  // than the version needs (16 bytes for 10.1, 4 for the others). Surplus data is ignored.
  core::DecodeResult<std::optional<CapabilitySet>> parsed() const;

  static core::DecodeResult<RawCapabilitySet> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  std::size_t size() const { return 8 + data.size(); }
  const char* name() const { return "RawCapabilitySet"; }
  bool operator==(const RawCapabilitySet&) const = default;
};

struct CapabilitiesAdvertisePdu {
  std::vector<RawCapabilitySet> capability_sets;
  TESSEL_EGFX_BODY(CapabilitiesAdvertisePdu, cmd_id::CAPABILITIES_ADVERTISE);
};

struct CapabilitiesConfirmPdu {
  RawCapabilitySet capability_set;
  TESSEL_EGFX_BODY(CapabilitiesConfirmPdu, cmd_id::CAPABILITIES_CONFIRM);
};

struct MapSurfaceToWindowPdu {
  std::uint16_t surface_id = 0;
  std::uint64_t window_id = 0;
  std::uint32_t mapped_width = 0;
  std::uint32_t mapped_height = 0;
  TESSEL_EGFX_BODY(MapSurfaceToWindowPdu, cmd_id::MAP_SURFACE_TO_WINDOW);
};

struct QoeFrameAcknowledgePdu {
  std::uint32_t frame_id = 0;
  std::uint32_t timestamp = 0;
  std::uint16_t time_diff_se = 0;
  std::uint16_t time_diff_edr = 0;
  TESSEL_EGFX_BODY(QoeFrameAcknowledgePdu, cmd_id::QOE_FRAME_ACKNOWLEDGE);
};

struct MapSurfaceToScaledOutputPdu {
  std::uint16_t surface_id = 0;
  std::uint32_t origin_x = 0;
  std::uint32_t origin_y = 0;
  std::uint32_t target_width = 0;
  std::uint32_t target_height = 0;
  TESSEL_EGFX_BODY(MapSurfaceToScaledOutputPdu, cmd_id::MAP_SURFACE_TO_SCALED_OUTPUT);
};

struct MapSurfaceToScaledWindowPdu {
  std::uint16_t surface_id = 0;
  std::uint64_t window_id = 0;
  std::uint32_t mapped_width = 0;
  std::uint32_t mapped_height = 0;
  std::uint32_t target_width = 0;
  std::uint32_t target_height = 0;
  TESSEL_EGFX_BODY(MapSurfaceToScaledWindowPdu, cmd_id::MAP_SURFACE_TO_SCALED_WINDOW);
};

#undef TESSEL_EGFX_BODY

// One RDPGFX PDU. The header is not stored: the command id comes from the record's type and the
// length from its size.
struct GfxPdu {
  static constexpr std::size_t kHeaderSize = 8;

  using Variant = std::variant<WireToSurface1Pdu, WireToSurface2Pdu, DeleteEncodingContextPdu, SolidFillPdu,
                               SurfaceToSurfacePdu, SurfaceToCachePdu, CacheToSurfacePdu, EvictCacheEntryPdu,
                               CreateSurfacePdu, DeleteSurfacePdu, StartFramePdu, EndFramePdu, FrameAcknowledgePdu,
                               ResetGraphicsPdu, MapSurfaceToOutputPdu, CacheImportOfferPdu, CacheImportReplyPdu,
                               CapabilitiesAdvertisePdu, CapabilitiesConfirmPdu, MapSurfaceToWindowPdu,
                               QoeFrameAcknowledgePdu, MapSurfaceToScaledOutputPdu, MapSurfaceToScaledWindowPdu>;
  Variant value;

  // Reads one header and its body; the cursor ends after the header's pduLength bytes.
  // Errors (DecodeError):
  //  - NotEnoughBytes: fewer than 8 header bytes; a pduLength beyond the input; a body that needs
  //    more than the pduLength − 8 bytes the header gives it;
  //  - InvalidField "Length": pduLength below 8; "Type": an unknown command id;
  //  - the body's own errors (codec ids, pixel formats, ResetGraphics limits).
  // A non-zero flags word is logged ("invalid GFX flag") and decoding goes on.
  static core::DecodeResult<GfxPdu> decode(core::ReadCursor& c);
  // As `decode`, into `out`. A record of the same command reuses the storage of `out`'s lists and
  // bitmap data, so a message decoded into the PDUs of the one before allocates nothing when its
  // commands come in the same order. On an error `out` holds an unspecified record.
  static core::DecodeResult<void> decode_into(core::ReadCursor& c, GfxPdu& out);
  // As `decode_into`, except that the bitmap data of a WireToSurface1 PDU is not copied: the
  // record's `bitmap_data` is left empty and `bitmap` views the bytes in the cursor's input (it is
  // empty for every other command). The same errors.
  static core::DecodeResult<void> decode_borrowing(core::ReadCursor& c, GfxPdu& out, core::Bytes& bitmap);
  // Writes the header and the body. Errors (EncodeError): NotEnoughBytes when the cursor lacks
  // room; InvalidField "too many elements" when a list does not fit its count field.
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  std::size_t size() const;
  const char* name() const { return "RDPGFX_HEADER"; }
  std::uint16_t cmd_id() const;
  bool operator==(const GfxPdu&) const = default;

 private:
  static core::DecodeResult<void> decode_borrowing(core::ReadCursor& c, GfxPdu& out, core::Bytes& bitmap, bool borrow);
};

}  // namespace tessel::egfx
