// RemoteFX data messages: context, frame begin, region, tile set with its quantization values and
// tiles. The tiles' component data are borrowed from the input, so a decoded tile set lives no
// longer than the bytes it was decoded from.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/decode.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu::rfx {

// The low three bits of the context properties, kept as received.
struct OperatingMode : core::Flags<OperatingMode, std::uint16_t> {
  using Flags::Flags;
  static const OperatingMode IMAGE_MODE;
  // "OperatingMode(IMAGE_MODE | 0x1)": named flags, then the other bits in hexadecimal.
  std::string debug() const;
};
inline constexpr OperatingMode OperatingMode::IMAGE_MODE{0x02};

enum class EntropyAlgorithm : std::uint8_t { Rlgr1 = 1, Rlgr3 = 4 };

// TS_RFX_CONTEXT. The other properties have one allowed value each and are only checked.
struct ContextPdu {
  static constexpr std::size_t kSize = 5;

  OperatingMode flags;
  EntropyAlgorithm entropy_algorithm = EntropyAlgorithm::Rlgr1;

  static core::DecodeResult<ContextPdu> decode(core::ReadCursor& cursor);
  const char* name() const { return "TS_RFX_CONTEXT"; }
  bool operator==(const ContextPdu&) const = default;
};

// TS_RFX_FRAME_BEGIN
struct FrameBeginPdu {
  static constexpr std::size_t kSize = 6;

  std::uint32_t index = 0;
  std::uint16_t number_of_regions = 0;  // as received

  static core::DecodeResult<FrameBeginPdu> decode(core::ReadCursor& cursor);
  const char* name() const { return "TS_RFX_FRAME_BEGIN"; }
  bool operator==(const FrameBeginPdu&) const = default;
};

// TS_RFX_RECT
struct RfxRectangle {
  static constexpr std::size_t kSize = 8;

  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  static core::DecodeResult<RfxRectangle> decode(core::ReadCursor& cursor);
  const char* name() const { return "TS_RFX_RECT"; }
  bool operator==(const RfxRectangle&) const = default;
};

// TS_RFX_REGION
struct RegionPdu {
  static constexpr std::size_t kFixedSize = 7;

  std::vector<RfxRectangle> rectangles;

  static core::DecodeResult<RegionPdu> decode(core::ReadCursor& cursor);
  // The same into `out`, reusing its storage; on failure `out` holds an unspecified part.
  static core::DecodeResult<void> decode_into(core::ReadCursor& cursor, RegionPdu& out);
  const char* name() const { return "TS_RFX_REGION"; }
  bool operator==(const RegionPdu&) const = default;
};

// TS_RFX_CODEC_QUANT: ten 4-bit factors, in the order of the wire.
struct Quant {
  static constexpr std::size_t kSize = 5;

  std::uint8_t ll3 = 0;
  std::uint8_t lh3 = 0;
  std::uint8_t hl3 = 0;
  std::uint8_t hh3 = 0;
  std::uint8_t lh2 = 0;
  std::uint8_t hl2 = 0;
  std::uint8_t hh2 = 0;
  std::uint8_t lh1 = 0;
  std::uint8_t hl1 = 0;
  std::uint8_t hh1 = 0;

  static core::DecodeResult<Quant> decode(core::ReadCursor& cursor);
  const char* name() const { return "TS_RFX_CODEC_QUANT"; }
  bool operator==(const Quant&) const = default;
};

// TS_RFX_TILE body. The component data are borrowed from the input.
struct Tile {
  static constexpr std::size_t kFixedSize = 13;

  std::uint8_t y_quant_index = 0;
  std::uint8_t cb_quant_index = 0;
  std::uint8_t cr_quant_index = 0;
  std::uint16_t x_index = 0;  // in tiles
  std::uint16_t y_index = 0;  // in tiles
  core::Bytes y_data;
  core::Bytes cb_data;
  core::Bytes cr_data;

  static core::DecodeResult<Tile> decode(core::ReadCursor& cursor);
  const char* name() const { return "TS_RFX_TILE"; }
  // Same quantisation indices and same bytes (not the same storage), wherever the tiles lie: two
  // such tiles of one tile set decode to the same pixels.
  bool same_content(const Tile& o) const {
    auto same = [](core::Bytes a, core::Bytes b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); };
    return y_quant_index == o.y_quant_index && cb_quant_index == o.cb_quant_index &&
           cr_quant_index == o.cr_quant_index && same(y_data, o.y_data) && same(cb_data, o.cb_data) &&
           same(cr_data, o.cr_data);
  }
  // Same fields and same bytes.
  bool operator==(const Tile& o) const { return x_index == o.x_index && y_index == o.y_index && same_content(o); }
};

// TS_RFX_TILESET. Quantization indices of the tiles are not compared with the quant list here.
struct TileSetPdu {
  static constexpr std::size_t kFixedSize = 14;

  EntropyAlgorithm entropy_algorithm = EntropyAlgorithm::Rlgr1;
  std::vector<Quant> quants;
  std::vector<Tile> tiles;

  static core::DecodeResult<TileSetPdu> decode(core::ReadCursor& cursor);
  // The same into `out`, reusing its storage; on failure `out` holds an unspecified part.
  static core::DecodeResult<void> decode_into(core::ReadCursor& cursor, TileSetPdu& out);
  const char* name() const { return "TS_RFX_TILESET"; }
  bool operator==(const TileSetPdu&) const = default;
};

}  // namespace tessel::pdu::rfx
