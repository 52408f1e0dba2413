// The block stream of progressive RemoteFX: synchronisation, context, frame begin and end, and
// regions with their rectangles, quantization tables and tiles (simple, first pass, upgrade
// pass). The progressive decoder keeps the tile state between passes; this only splits the
// stream. Tile data are borrowed from the input.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/decode.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/codecs/rfx/data_messages.hpp"

namespace tessel::pdu::rfx {

enum class ProgressiveBlockType : std::uint16_t {
  Sync = 0xCCC0,
  FrameBegin = 0xCCC1,
  FrameEnd = 0xCCC2,
  Context = 0xCCC3,
  Region = 0xCCC4,
  TileSimple = 0xCCC5,
  TileFirst = 0xCCC6,
  TileUpgrade = 0xCCC7,
};

// RFX_PROGRESSIVE_BLOCK_HEADER. block_len counts the header itself.
struct ProgressiveBlockHeader {
  static constexpr std::size_t kSize = 6;

  ProgressiveBlockType type = ProgressiveBlockType::Sync;
  std::uint32_t block_len = 0;

  static core::DecodeResult<ProgressiveBlockHeader> decode(core::ReadCursor& cursor);
  const char* name() const { return "RFX_PROGRESSIVE_BLOCK_HEADER"; }
  bool operator==(const ProgressiveBlockHeader&) const = default;
};

// RFX_PROGRESSIVE_SYNC: checked and kept without content.
struct ProgressiveSyncPdu {
  static constexpr std::size_t kSize = 6;

  static core::DecodeResult<ProgressiveSyncPdu> decode(core::ReadCursor& cursor);
  const char* name() const { return "RFX_PROGRESSIVE_SYNC"; }
  bool operator==(const ProgressiveSyncPdu&) const = default;
};

// RFX_PROGRESSIVE_FRAME_BEGIN
struct ProgressiveFrameBeginPdu {
  static constexpr std::size_t kSize = 6;

  std::uint32_t frame_index = 0;
  std::uint16_t region_count = 0;

  bool operator==(const ProgressiveFrameBeginPdu&) const = default;
};

// RFX_PROGRESSIVE_CONTEXT
struct ProgressiveContextPdu {
  static constexpr std::size_t kSize = 4;

  std::uint8_t ctx_id = 0;
  std::uint16_t tile_size = 64;
  std::uint8_t flags = 0;  // as received

  static core::DecodeResult<ProgressiveContextPdu> decode(core::ReadCursor& cursor);
  const char* name() const { return "RFX_PROGRESSIVE_CONTEXT"; }
  bool operator==(const ProgressiveContextPdu&) const = default;
};

// RFX_COMPONENT_CODEC_QUANT: ten 4-bit factors in the order of the wire, which puts each HL
// factor before the LH factor of its level (unlike the RemoteFX `Quant`).
struct ComponentCodecQuant {
  static constexpr std::size_t kSize = 5;

  std::uint8_t ll3 = 0;
  std::uint8_t hl3 = 0;
  std::uint8_t lh3 = 0;
  std::uint8_t hh3 = 0;
  std::uint8_t hl2 = 0;
  std::uint8_t lh2 = 0;
  std::uint8_t hh2 = 0;
  std::uint8_t hl1 = 0;
  std::uint8_t lh1 = 0;
  std::uint8_t hh1 = 0;

  static core::DecodeResult<ComponentCodecQuant> decode(core::ReadCursor& cursor);
  const char* name() const { return "RFX_COMPONENT_CODEC_QUANT"; }
  bool operator==(const ComponentCodecQuant&) const = default;
};

// RFX_PROGRESSIVE_CODEC_QUANT
struct ProgressiveCodecQuant {
  static constexpr std::size_t kSize = 16;

  std::uint8_t quality = 0;
  ComponentCodecQuant y;
  ComponentCodecQuant cb;
  ComponentCodecQuant cr;

  static core::DecodeResult<ProgressiveCodecQuant> decode(core::ReadCursor& cursor);
  const char* name() const { return "RFX_PROGRESSIVE_CODEC_QUANT"; }
  bool operator==(const ProgressiveCodecQuant&) const = default;
};

namespace detail {
inline bool same_bytes(core::Bytes a, core::Bytes b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }
}  // namespace detail

// RFX_PROGRESSIVE_TILE_SIMPLE; the data are borrowed from the input.
struct TileSimple {
  static constexpr std::size_t kFixedSize = 16;

  std::uint8_t y_quant_index = 0;
  std::uint8_t cb_quant_index = 0;
  std::uint8_t cr_quant_index = 0;
  std::uint16_t x_index = 0;  // in tiles
  std::uint16_t y_index = 0;  // in tiles
  std::uint8_t flags = 0;
  core::Bytes y_data;
  core::Bytes cb_data;
  core::Bytes cr_data;
  core::Bytes tail_data;

  static core::DecodeResult<TileSimple> decode(core::ReadCursor& cursor);
  const char* name() const { return "RFX_PROGRESSIVE_TILE_SIMPLE"; }
  bool operator==(const TileSimple& o) const {
    return y_quant_index == o.y_quant_index && cb_quant_index == o.cb_quant_index &&
           cr_quant_index == o.cr_quant_index && x_index == o.x_index && y_index == o.y_index && flags == o.flags &&
           detail::same_bytes(y_data, o.y_data) && detail::same_bytes(cb_data, o.cb_data) &&
           detail::same_bytes(cr_data, o.cr_data) && detail::same_bytes(tail_data, o.tail_data);
  }
};

// RFX_PROGRESSIVE_TILE_FIRST: a simple tile with the quality of its first pass.
struct TileFirst {
  static constexpr std::size_t kFixedSize = 17;

  std::uint8_t y_quant_index = 0;
  std::uint8_t cb_quant_index = 0;
  std::uint8_t cr_quant_index = 0;
  std::uint16_t x_index = 0;
  std::uint16_t y_index = 0;
  std::uint8_t flags = 0;
  std::uint8_t quality = 0;
  core::Bytes y_data;
  core::Bytes cb_data;
  core::Bytes cr_data;
  core::Bytes tail_data;

  static core::DecodeResult<TileFirst> decode(core::ReadCursor& cursor);
  const char* name() const { return "RFX_PROGRESSIVE_TILE_FIRST"; }
  bool operator==(const TileFirst& o) const {
    return y_quant_index == o.y_quant_index && cb_quant_index == o.cb_quant_index &&
           cr_quant_index == o.cr_quant_index && x_index == o.x_index && y_index == o.y_index && flags == o.flags &&
           quality == o.quality && detail::same_bytes(y_data, o.y_data) && detail::same_bytes(cb_data, o.cb_data) &&
           detail::same_bytes(cr_data, o.cr_data) && detail::same_bytes(tail_data, o.tail_data);
  }
};

// RFX_PROGRESSIVE_TILE_UPGRADE: sign-refinement and raw bits of a later pass.
struct TileUpgrade {
  static constexpr std::size_t kFixedSize = 20;

  std::uint8_t y_quant_index = 0;
  std::uint8_t cb_quant_index = 0;
  std::uint8_t cr_quant_index = 0;
  std::uint16_t x_index = 0;
  std::uint16_t y_index = 0;
  std::uint8_t quality = 0;
  core::Bytes y_srl_data;
  core::Bytes y_raw_data;
  core::Bytes cb_srl_data;
  core::Bytes cb_raw_data;
  core::Bytes cr_srl_data;
  core::Bytes cr_raw_data;

  static core::DecodeResult<TileUpgrade> decode(core::ReadCursor& cursor);
  const char* name() const { return "RFX_PROGRESSIVE_TILE_UPGRADE"; }
  bool operator==(const TileUpgrade& o) const {
    return y_quant_index == o.y_quant_index && cb_quant_index == o.cb_quant_index &&
           cr_quant_index == o.cr_quant_index && x_index == o.x_index && y_index == o.y_index && quality == o.quality &&
           detail::same_bytes(y_srl_data, o.y_srl_data) && detail::same_bytes(y_raw_data, o.y_raw_data) &&
           detail::same_bytes(cb_srl_data, o.cb_srl_data) && detail::same_bytes(cb_raw_data, o.cb_raw_data) &&
           detail::same_bytes(cr_srl_data, o.cr_srl_data) && detail::same_bytes(cr_raw_data, o.cr_raw_data);
  }
};

struct ProgressiveTile {
  std::variant<TileSimple, TileFirst, TileUpgrade> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const ProgressiveTile&) const = default;
};

// RFX_PROGRESSIVE_REGION. Every tile's quantization indices are below the quant count; the
// quality index is the decoder's to check.
struct ProgressiveRegion {
  static constexpr std::size_t kFixedSize = 12;
  static constexpr std::size_t kMaxQuant = 7;

  std::vector<RfxRectangle> rectangles;
  std::vector<ComponentCodecQuant> quant_vals;
  std::vector<ProgressiveCodecQuant> quant_prog_vals;
  std::vector<ProgressiveTile> tiles;
  std::uint8_t tile_size = 64;
  std::uint8_t flags = 0;  // as received

  static core::DecodeResult<ProgressiveRegion> decode(core::ReadCursor& cursor);
  // As `decode`, into `out`, reusing the storage of its lists.
  static core::DecodeResult<void> decode_into(core::ReadCursor& cursor, ProgressiveRegion& out);
  const char* name() const { return "RFX_PROGRESSIVE_REGION"; }
  bool operator==(const ProgressiveRegion&) const = default;
};

// One block of the stream.
struct ProgressiveBlock {
  struct Sync {
    bool operator==(const Sync&) const = default;
  };
  struct FrameEnd {
    bool operator==(const FrameEnd&) const = default;
  };
  std::variant<Sync, ProgressiveFrameBeginPdu, FrameEnd, ProgressiveContextPdu, ProgressiveRegion> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const ProgressiveBlock&) const = default;
};

// Every block of a progressive stream, in order. Fewer than 6 bytes at the end (or in all) are
// not a block and are ignored.
core::DecodeResult<std::vector<ProgressiveBlock>> decode_progressive_stream(core::Bytes data);
// The same, decoded into the front of `storage`: the blocks are the first ones it holds, and the
// rest stay for later calls. A region decoded where `storage` holds a region reuses its lists, so
// that a stream of frames of the same shape allocates nothing once warm. On an error `storage`
// holds unspecified blocks.
core::DecodeResult<std::span<const ProgressiveBlock>> decode_progressive_stream(core::Bytes data,
                                                                                std::vector<ProgressiveBlock>& storage);

}  // namespace tessel::pdu::rfx
