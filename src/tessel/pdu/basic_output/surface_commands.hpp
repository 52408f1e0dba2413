// Surface commands of a fast-path surface-commands update: set and stream surface bits with their
// extended bitmap data, and frame markers. Bitmap data points into the decoded input.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/geometry.hpp"

namespace tessel::pdu {

// TS_COMPRESSED_BITMAP_HEADER_EX.
struct BitmapDataHeader {
  static constexpr std::size_t ENCODED_SIZE = 24;

  std::uint32_t high_unique_id = 0;
  std::uint32_t low_unique_id = 0;
  std::uint64_t tm_milliseconds = 0;
  std::uint64_t tm_seconds = 0;

  bool operator==(const BitmapDataHeader&) const = default;
  static core::DecodeResult<BitmapDataHeader> decode(core::ReadCursor& c);
};

// TS_BITMAP_DATA_EX; `data` points into the decoded input.
struct ExtendedBitmapDataPdu {
  static constexpr std::size_t FIXED_PART_SIZE = 12;

  std::uint8_t bpp = 0;
  std::uint8_t codec_id = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::optional<BitmapDataHeader> header;
  core::Bytes data;

  static core::DecodeResult<ExtendedBitmapDataPdu> decode(core::ReadCursor& c);
};

// The body shared by the set and stream surface bits commands.
struct SurfaceBits {
  ExclusiveRectangle destination;
  ExtendedBitmapDataPdu extended_bitmap_data;
};

struct SetSurfaceBits : SurfaceBits {};
struct StreamSurfaceBits : SurfaceBits {};

enum class FrameAction : std::uint16_t { Begin = 0, End = 1 };

// TS_FRAME_MARKER.
struct FrameMarkerPdu {
  FrameAction frame_action = FrameAction::Begin;
  std::optional<std::uint32_t> frame_id;

  bool operator==(const FrameMarkerPdu&) const = default;
  static core::DecodeResult<FrameMarkerPdu> decode(core::ReadCursor& c);
};

// One surface command. No length field frames it: it ends where its parts end.
struct SurfaceCommand {
  std::variant<SetSurfaceBits, FrameMarkerPdu, StreamSurfaceBits> value;

  static core::DecodeResult<SurfaceCommand> decode(core::ReadCursor& c);
};

}  // namespace tessel::pdu
