// Bitmap updates: the rectangles of a bitmap update, each with its optional compressed-data header.
// Decoded records borrow their pixel data from the input.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"
#include "tessel/pdu/geometry.hpp"

namespace tessel::pdu {

// TS_BITMAP_DATA flags.
struct Compression : core::Flags<Compression, std::uint16_t> {
  using Flags::Flags;
  static const Compression BITMAP_COMPRESSION, NO_BITMAP_COMPRESSION_HDR;
};
inline constexpr Compression Compression::BITMAP_COMPRESSION{0x0001};
inline constexpr Compression Compression::NO_BITMAP_COMPRESSION_HDR{0x0400};

// TS_CD_HEADER.
struct CompressedDataHeader {
  static constexpr std::size_t ENCODED_SIZE = 8;

  std::uint16_t main_body_size = 0;
  std::uint16_t scan_width = 0;
  std::uint16_t uncompressed_size = 0;

  bool operator==(const CompressedDataHeader&) const = default;
  static core::DecodeResult<CompressedDataHeader> decode(core::ReadCursor& c);
};

// TS_BITMAP_DATA: one rectangle. `bitmap_data` points into the decoded input.
struct BitmapData {
  static constexpr std::size_t FIXED_PART_SIZE = 18;

  InclusiveRectangle rectangle;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t bits_per_pixel = 0;
  Compression compression_flags;
  std::optional<CompressedDataHeader> compressed_data_header;
  core::Bytes bitmap_data;

  static core::DecodeResult<BitmapData> decode(core::ReadCursor& c);
};

// TS_UPDATE_BITMAP_DATA; its rectangles borrow from the decoded input.
struct BitmapUpdateData {
  std::vector<BitmapData> rectangles;

  static core::DecodeResult<BitmapUpdateData> decode(core::ReadCursor& c);
  // The same into `out` (replacing what it held), reusing its storage.
  static core::DecodeResult<void> decode_into(core::ReadCursor& c, BitmapUpdateData& out);
};

// Decodes `count` rectangles in order (shared with the slow-path bitmap update).
core::DecodeResult<std::vector<BitmapData>> decode_bitmap_rectangles(core::ReadCursor& c, std::uint16_t count);

}  // namespace tessel::pdu
