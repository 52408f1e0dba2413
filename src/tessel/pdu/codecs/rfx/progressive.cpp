/*
 * Decodes a progressive RemoteFX stream into a list of blocks. decode_progressive_stream reads a
 * block header, checks the length, cuts the body out as its own cursor and hands it to the decoder
 * for that type. A region body holds rectangles, two lists of quantisation values and then tile
 * blocks, which are framed the same way by decode_tile_block; tile blocks are refused elsewhere.
 * The overload that takes a vector reuses its blocks and the lists inside kept regions from call
 * to call. Tile data are slices of the input, so the input must outlive the blocks.
 */
#include "tessel/pdu/codecs/rfx/progressive.hpp"

#include <optional>

namespace tessel::pdu::rfx {
namespace {

constexpr const char* kStreamContext = "tessel_pdu::codecs::rfx::progressive::decode_progressive_stream";
constexpr const char* kRegionContext = "tessel_pdu::codecs::rfx::progressive::ProgressiveRegion::decode";
constexpr const char* kRegionRoomContext = "ProgressiveRegion";
constexpr std::uint32_t kSyncMagic = 0xCACCACCA;
constexpr std::uint16_t kSyncVersion = 0x0100;
constexpr std::uint16_t kTileSize = 64;

// The smallest tile block that decodes: its header and a simple tile's fixed part.
constexpr std::size_t kMinTileBlockSize = ProgressiveBlockHeader::kSize + TileSimple::kFixedSize;

core::DecodeError invalid_at(const char* context, const char* field, const char* reason, const core::ReadCursor& cursor,
                             core::Loc loc = core::Loc::current()) {
  return core::invalid_field_err<core::DecodeError>(context, field, reason, cursor.pos(), loc);
}

// Stream-level errors carry no position, unlike those made by invalid_at.
core::DecodeError invalid_stream(const char* field, const char* reason, core::Loc loc = core::Loc::current()) {
  return core::invalid_field_err<core::DecodeError>(kStreamContext, field, reason, std::nullopt, loc);
}

// Splits five bytes into ten nibbles, low nibble first.
template <class Q, std::uint8_t Q::*... Fields>
Q read_nibbles(core::ReadCursor& cursor) {
  Q q;
  // The order of the template arguments is the wire order, so one loop serves any layout. The loop
  // writes ten entries, so exactly ten fields must be given, and the caller must have checked that
  // five bytes remain. A first byte of 0x76 puts 6 in the first field and 7 in the second.
  std::uint8_t* const out[] = {&(q.*Fields)...};
  for (std::size_t i = 0; i < 10; i += 2) {
    const std::uint8_t b = cursor.read_u8();
    *out[i] = b & 0x0F;
    *out[i + 1] = b >> 4;
  }
  return q;
}

std::size_t sum(std::initializer_list<std::size_t> lengths) {
  std::size_t total = 0;
  for (std::size_t n : lengths) total += n;  // at most six u16 lengths: no overflow
  return total;
}

core::DecodeResult<ProgressiveTile> decode_tile_block(core::ReadCursor& cursor) {
  const ProgressiveBlockHeader header = TESSEL_TRY(ProgressiveBlockHeader::decode(cursor));
  // A length below the 6 header bytes would make the unsigned subtraction below wrap. A length of
  // 6 means an empty body, which is left to the tile decoder.
  if (header.block_len <= 5) {
    return core::fail(invalid_at(kRegionContext, "blockLen", "tile block length too small", cursor));
  }
  const std::size_t body_len = header.block_len - ProgressiveBlockHeader::kSize;
  TESSEL_TRY(core::require_remaining(kRegionRoomContext, cursor, body_len));
  // Taking the slice moves the outer cursor past the whole block, so the next tile block starts at
  // the right place even if a tile decoder leaves bytes unread.
  core::ReadCursor body(cursor.read_slice(body_len));
  switch (header.type) {
    case ProgressiveBlockType::TileSimple:
      return ProgressiveTile{TESSEL_TRY(TileSimple::decode(body))};
    case ProgressiveBlockType::TileFirst:
      return ProgressiveTile{TESSEL_TRY(TileFirst::decode(body))};
    case ProgressiveBlockType::TileUpgrade:
      return ProgressiveTile{TESSEL_TRY(TileUpgrade::decode(body))};
    default:
      // Reached by known types that are not tiles. A region inside a region ends here too, so
      // regions cannot recurse.
      return core::fail(invalid_at(kRegionContext, "blockType", "expected tile block inside region", cursor));
  }
}

bool quant_indices_below(const ProgressiveTile& tile, std::size_t count) {
  // The three tile kinds name these fields alike, so one lambda serves them all. The comparison is
  // strict: a count of 3 allows indices 0 to 2, and a count of 0 refuses any tile.
  return std::visit(
      [count](const auto& t) {
        return t.y_quant_index < count && t.cb_quant_index < count && t.cr_quant_index < count;
      },
      tile.value);
}

}  // namespace

core::DecodeResult<ProgressiveBlockHeader> ProgressiveBlockHeader::decode(core::ReadCursor& cursor) {
  static constexpr const char* kContext = "tessel_pdu::codecs::rfx::progressive::ProgressiveBlockHeader::decode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, kSize));
  const std::uint16_t type = cursor.read_u16();
  // Compares with the two end values only, so the enumerators must fill the range from Sync to
  // TileUpgrade without gaps for the cast below to give a named type. A new type outside that
  // range needs this test changed.
  if (type < static_cast<std::uint16_t>(ProgressiveBlockType::Sync) ||
      type > static_cast<std::uint16_t>(ProgressiveBlockType::TileUpgrade)) {
    return core::fail(invalid_at(kContext, "blockType", "unknown progressive block type", cursor));
  }
  return ProgressiveBlockHeader{static_cast<ProgressiveBlockType>(type), cursor.read_u32()};
}

core::DecodeResult<ProgressiveSyncPdu> ProgressiveSyncPdu::decode(core::ReadCursor& cursor) {
  static constexpr const char* kContext = "tessel_pdu::codecs::rfx::progressive::ProgressiveSyncPdu::decode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, kSize));
  if (cursor.read_u32() != kSyncMagic) {
    return core::fail(invalid_at(kContext, "magic", "invalid progressive sync magic", cursor));
  }
  if (cursor.read_u16() != kSyncVersion) {
    return core::fail(invalid_at(kContext, "version", "unsupported progressive version", cursor));
  }
  return ProgressiveSyncPdu{};
}

core::DecodeResult<ProgressiveContextPdu> ProgressiveContextPdu::decode(core::ReadCursor& cursor) {
  static constexpr const char* kContext = "tessel_pdu::codecs::rfx::progressive::ProgressiveContextPdu::decode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, kSize));
  ProgressiveContextPdu pdu;
  // Any context id is accepted and kept, whereas ContextPdu::decode insists on 0.
  pdu.ctx_id = cursor.read_u8();
  pdu.tile_size = cursor.read_u16();
  if (pdu.tile_size != kTileSize) {
    return core::fail(invalid_at(kContext, "tileSize", "only 64x64 tiles supported", cursor));
  }
  pdu.flags = cursor.read_u8();
  return pdu;
}

core::DecodeResult<ComponentCodecQuant> ComponentCodecQuant::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(
      core::require_remaining("tessel_pdu::codecs::rfx::progressive::ComponentCodecQuant::decode", cursor, kSize));
  using Q = ComponentCodecQuant;
  // HL comes before LH at each level, the reverse of Quant::decode, so the two layouts are not
  // interchangeable: a first byte of 0x76 gives ll3 6 and hl3 7 here, but lh3 7 there.
  return read_nibbles<Q, &Q::ll3, &Q::hl3, &Q::lh3, &Q::hh3, &Q::hl2, &Q::lh2, &Q::hh2, &Q::hl1, &Q::lh1, &Q::hh1>(
      cursor);
}

core::DecodeResult<ProgressiveCodecQuant> ProgressiveCodecQuant::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(
      core::require_remaining("tessel_pdu::codecs::rfx::progressive::ProgressiveCodecQuant::decode", cursor, kSize));
  ProgressiveCodecQuant quant;
  quant.quality = cursor.read_u8();
  quant.y = TESSEL_TRY(ComponentCodecQuant::decode(cursor));
  quant.cb = TESSEL_TRY(ComponentCodecQuant::decode(cursor));
  quant.cr = TESSEL_TRY(ComponentCodecQuant::decode(cursor));
  return quant;
}

namespace {

// The fields that open every tile: the three quantisation indices and the tile position.
template <class Tile>
void read_tile_position(core::ReadCursor& cursor, Tile& tile) {
  // Reads 7 bytes without a check of its own; the tile decoders call it after checking their fixed
  // size, which must include them.
  tile.y_quant_index = cursor.read_u8();
  tile.cb_quant_index = cursor.read_u8();
  tile.cr_quant_index = cursor.read_u8();
  tile.x_index = cursor.read_u16();
  tile.y_index = cursor.read_u16();
}

// The four lengths and data of a simple or first-pass tile.
template <class Tile>
core::DecodeResult<void> read_tile_data(core::ReadCursor& cursor, const char* context, Tile& tile) {
  const std::size_t y_len = cursor.read_u16();
  const std::size_t cb_len = cursor.read_u16();
  const std::size_t cr_len = cursor.read_u16();
  const std::size_t tail_len = cursor.read_u16();
  // One check for the sum covers the four slices, which follow in the order of their lengths.
  // Lengths of 10, 4, 4 and 0 need 18 bytes and leave the tail empty.
  TESSEL_TRY(core::require_remaining(context, cursor, sum({y_len, cb_len, cr_len, tail_len})));
  tile.y_data = cursor.read_slice(y_len);
  tile.cb_data = cursor.read_slice(cb_len);
  tile.cr_data = cursor.read_slice(cr_len);
  tile.tail_data = cursor.read_slice(tail_len);
  return {};
}

}  // namespace

core::DecodeResult<TileSimple> TileSimple::decode(core::ReadCursor& cursor) {
  static constexpr const char* kContext = "TileSimple";
  TESSEL_TRY(core::require_remaining(kContext, cursor, kFixedSize));
  TileSimple tile;
  read_tile_position(cursor, tile);
  tile.flags = cursor.read_u8();
  TESSEL_TRY(read_tile_data(cursor, kContext, tile));
  return tile;
}

core::DecodeResult<TileFirst> TileFirst::decode(core::ReadCursor& cursor) {
  static constexpr const char* kContext = "TileFirst";
  TESSEL_TRY(core::require_remaining(kContext, cursor, kFixedSize));
  TileFirst tile;
  read_tile_position(cursor, tile);
  tile.flags = cursor.read_u8();
  // The quality byte, absent from a simple tile, is kept as read; the region decoder compares only
  // the quantisation indices with its lists.
  tile.quality = cursor.read_u8();
  TESSEL_TRY(read_tile_data(cursor, kContext, tile));
  return tile;
}

core::DecodeResult<TileUpgrade> TileUpgrade::decode(core::ReadCursor& cursor) {
  static constexpr const char* kContext = "TileUpgrade";
  TESSEL_TRY(core::require_remaining(kContext, cursor, kFixedSize));
  TileUpgrade tile;
  read_tile_position(cursor, tile);
  tile.quality = cursor.read_u8();
  // Each component has an SRL and a raw length, and the data follow in the same alternating order.
  // Unlike the other two kinds, this tile has neither a flags byte nor a tail.
  const std::size_t y_srl_len = cursor.read_u16();
  const std::size_t y_raw_len = cursor.read_u16();
  const std::size_t cb_srl_len = cursor.read_u16();
  const std::size_t cb_raw_len = cursor.read_u16();
  const std::size_t cr_srl_len = cursor.read_u16();
  const std::size_t cr_raw_len = cursor.read_u16();
  TESSEL_TRY(core::require_remaining(kContext, cursor,
                                     sum({y_srl_len, y_raw_len, cb_srl_len, cb_raw_len, cr_srl_len, cr_raw_len})));
  tile.y_srl_data = cursor.read_slice(y_srl_len);
  tile.y_raw_data = cursor.read_slice(y_raw_len);
  tile.cb_srl_data = cursor.read_slice(cb_srl_len);
  tile.cb_raw_data = cursor.read_slice(cb_raw_len);
  tile.cr_srl_data = cursor.read_slice(cr_srl_len);
  tile.cr_raw_data = cursor.read_slice(cr_raw_len);
  return tile;
}

core::DecodeResult<ProgressiveRegion> ProgressiveRegion::decode(core::ReadCursor& cursor) {
  ProgressiveRegion region;
  TESSEL_TRY(decode_into(cursor, region));
  return region;
}

core::DecodeResult<void> ProgressiveRegion::decode_into(core::ReadCursor& cursor, ProgressiveRegion& region) {
  // Covers the reads up to and including the 4 skipped bytes; the lists after them are checked one
  // by one as their counts apply.
  TESSEL_TRY(core::require_remaining(kRegionRoomContext, cursor, kFixedSize));
  region.tile_size = cursor.read_u8();
  if (region.tile_size != kTileSize) {
    return core::fail(invalid_at(kRegionContext, "tileSize", "only 64x64 tiles supported", cursor));
  }
  const std::uint16_t rect_count = cursor.read_u16();
  const std::uint8_t quant_count = cursor.read_u8();
  const std::uint8_t prog_quant_count = cursor.read_u8();
  // Stricter than RegionPdu, which accepts an empty rectangle list.
  if (rect_count == 0) {
    return core::fail(invalid_at(kRegionContext, "numRects", "region must contain at least one rectangle", cursor));
  }
  if (quant_count > kMaxQuant) {
    return core::fail(invalid_at(kRegionContext, "numQuant", "quant count exceeds maximum of 7", cursor));
  }
  region.flags = cursor.read_u8();
  const std::uint16_t tile_count = cursor.read_u16();
  cursor.advance(4);  // tileDataSize: the tile blocks carry their own lengths

  // The full length of a list is checked before its storage is reserved, here and for both
  // quantisation lists, so a count cannot reserve more than the input backs. Three rectangles, for
  // example, need 24 bytes.
  TESSEL_TRY(core::require_remaining(kRegionRoomContext, cursor, std::size_t{rect_count} * RfxRectangle::kSize));
  region.rectangles.clear();
  region.rectangles.reserve(rect_count);
  for (std::uint16_t i = 0; i < rect_count; ++i) region.rectangles.push_back(TESSEL_TRY(RfxRectangle::decode(cursor)));

  TESSEL_TRY(
      core::require_remaining(kRegionRoomContext, cursor, std::size_t{quant_count} * ComponentCodecQuant::kSize));
  region.quant_vals.clear();
  region.quant_vals.reserve(quant_count);
  for (std::uint8_t i = 0; i < quant_count; ++i) {
    region.quant_vals.push_back(TESSEL_TRY(ComponentCodecQuant::decode(cursor)));
  }

  TESSEL_TRY(core::require_remaining(kRegionRoomContext, cursor,
                                     std::size_t{prog_quant_count} * ProgressiveCodecQuant::kSize));
  region.quant_prog_vals.clear();
  region.quant_prog_vals.reserve(prog_quant_count);
  for (std::uint8_t i = 0; i < prog_quant_count; ++i) {
    region.quant_prog_vals.push_back(TESSEL_TRY(ProgressiveCodecQuant::decode(cursor)));
  }

  // The tile list grows at most once, bounded by what the remaining bytes can hold.
  region.tiles.clear();
  region.tiles.reserve(std::min<std::size_t>(tile_count, cursor.remaining() / kMinTileBlockSize));
  for (std::uint16_t i = 0; i < tile_count; ++i) region.tiles.push_back(TESSEL_TRY(decode_tile_block(cursor)));
  // Runs after the whole list is decoded, so a damaged tile block is reported ahead of a bad
  // index. The position given is therefore the end of the tile list, not the tile at fault.
  for (const ProgressiveTile& tile : region.tiles) {
    if (!quant_indices_below(tile, quant_count)) {
      return core::fail(invalid_at(kRegionContext, "quantIdx", "tile quant index out of range", cursor));
    }
  }
  return {};
}

core::DecodeResult<std::vector<ProgressiveBlock>> decode_progressive_stream(core::Bytes data) {
  std::vector<ProgressiveBlock> blocks;
  const std::size_t count = TESSEL_TRY(decode_progressive_stream(data, blocks)).size();
  blocks.resize(count);
  return blocks;
}

core::DecodeResult<std::span<const ProgressiveBlock>> decode_progressive_stream(core::Bytes data,
                                                                                std::vector<ProgressiveBlock>& blocks) {
  core::ReadCursor cursor(data);
  std::size_t count = 0;
  // Hands out the next slot, appending one when the kept blocks are used up. The slot still holds
  // its old value, which the caller must replace, and the reference lasts only until a later
  // append moves the storage.
  auto next = [&]() -> ProgressiveBlock& {
    if (count == blocks.size()) blocks.emplace_back();
    return blocks[count++];
  };
  // Stops when less than a header is left, so 1 to 5 trailing bytes are ignored and empty input
  // gives an empty result.
  while (cursor.remaining() >= ProgressiveBlockHeader::kSize) {
    const ProgressiveBlockHeader header = TESSEL_TRY(ProgressiveBlockHeader::decode(cursor));
    // Must precede the subtraction, which is unsigned: a length of 4 would wrap to a huge body.
    if (header.block_len < ProgressiveBlockHeader::kSize) {
      return core::fail(invalid_stream("blockLen", "block length too small"));
    }
    const std::size_t body_len = header.block_len - ProgressiveBlockHeader::kSize;
    TESSEL_TRY(core::require_remaining("ProgressiveStream", cursor, body_len));

    // Stays empty for types without a fixed size. An optional is needed because 0 is a real length
    // here: that of a frame end.
    std::optional<std::size_t> fixed_len;
    switch (header.type) {
      case ProgressiveBlockType::Sync:
        fixed_len = ProgressiveSyncPdu::kSize;
        break;
      case ProgressiveBlockType::FrameBegin:
        fixed_len = ProgressiveFrameBeginPdu::kSize;
        break;
      case ProgressiveBlockType::FrameEnd:
        fixed_len = 0;
        break;
      case ProgressiveBlockType::Context:
        fixed_len = ProgressiveContextPdu::kSize;
        break;
      default:
        break;
    }
    // The match must be exact, so a frame end with a block length of 7 is refused. The frame begin
    // case below relies on this, as it reads its fields without a check of its own.
    if (fixed_len && body_len != *fixed_len) {
      return core::fail(invalid_stream("blockLen", "unexpected size for fixed-size block"));
    }

    core::ReadCursor body(cursor.read_slice(body_len));
    switch (header.type) {
      case ProgressiveBlockType::Sync:
        TESSEL_TRY(ProgressiveSyncPdu::decode(body));
        next().value = ProgressiveBlock::Sync{};
        break;
      case ProgressiveBlockType::FrameBegin: {
        ProgressiveFrameBeginPdu begin;
        begin.frame_index = body.read_u32();
        begin.region_count = body.read_u16();
        next().value = begin;
        break;
      }
      case ProgressiveBlockType::FrameEnd:
        next().value = ProgressiveBlock::FrameEnd{};
        break;
      case ProgressiveBlockType::Context:
        next().value = TESSEL_TRY(ProgressiveContextPdu::decode(body));
        break;
      case ProgressiveBlockType::Region: {
        // A region kept further on moves here (no allocation), so that streams whose regions
        // sit at other places (a first frame's context before them) still reuse its lists.
        if (count < blocks.size() && !blocks[count].is<ProgressiveRegion>()) {
          // The search starts after the current slot, since earlier slots already belong to this
          // stream. If the vector kept frame begin, context, region and the new stream is frame
          // begin, region, then count is 1 and the region in slot 2 trades places with the context
          // in slot 1.
          const auto kept = std::find_if(blocks.begin() + static_cast<std::ptrdiff_t>(count) + 1, blocks.end(),
                                         [](const ProgressiveBlock& b) { return b.is<ProgressiveRegion>(); });
          if (kept != blocks.end()) std::swap(blocks[count], *kept);
        }
        ProgressiveBlock& block = next();
        // A region already in the slot is refilled in place, which keeps the capacity of its
        // lists; emplace would discard them, so it is used just for a slot of another kind.
        auto* region = std::get_if<ProgressiveRegion>(&block.value);
        if (region == nullptr) region = &block.value.emplace<ProgressiveRegion>();
        TESSEL_TRY(ProgressiveRegion::decode_into(body, *region));
        break;
      }
      case ProgressiveBlockType::TileSimple:
      case ProgressiveBlockType::TileFirst:
      case ProgressiveBlockType::TileUpgrade:
        return core::fail(invalid_stream("blockType", "tile block outside of region"));
    }
  }
  // The vector may be longer than count, and what lies beyond is left from earlier calls, with
  // tile slices that may point into older input. Callers must go by the span, which is valid until
  // the vector is next changed.
  return std::span<const ProgressiveBlock>(blocks.data(), count);
}

}  // namespace tessel::pdu::rfx
