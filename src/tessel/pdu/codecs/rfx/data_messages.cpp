/*
 * Decodes the bodies of the RemoteFX data messages. A decoder first checks that its fixed part is
 * present, then reads the fields in wire order and refuses values it does not support; properties
 * with one allowed value are checked and dropped. For regions and tile sets the work is in
 * decode_into, which refills the caller's vectors, and decode wraps it with a fresh object. A tile
 * set passes the entries of its tile list to detail::decode_tile_set_entry, so block framing stays
 * out of this code. Tile data are slices of the input, not copies.
 */
#include "tessel/pdu/codecs/rfx/data_messages.hpp"

#include <fmt/format.h>

#include "tessel/pdu/codecs/rfx.hpp"

namespace tessel::pdu::rfx {
namespace {

constexpr std::uint16_t kTileSize = 64;
constexpr std::uint16_t kRegionType = 0xCAC1;   // CBT_REGION
constexpr std::uint16_t kTileSetType = 0xCAC2;  // CBT_TILESET

// The position is taken after the read, so an error points just past the refused field.
core::DecodeError invalid(const char* context, const char* field, const char* reason, const core::ReadCursor& cursor,
                          core::Loc loc = core::Loc::current()) {
  return core::invalid_field_err<core::DecodeError>(context, field, reason, cursor.pos(), loc);
}

// The context and the tile set keep these four bits at different offsets, so the caller shifts
// them down first. Values other than 1 and 4, zero included, give nullopt, which the caller turns
// into its own error.
std::optional<EntropyAlgorithm> entropy_from_bits(unsigned bits) {
  switch (bits) {
    case 1:
      return EntropyAlgorithm::Rlgr1;
    case 4:
      return EntropyAlgorithm::Rlgr3;
    default:
      return std::nullopt;
  }
}

// The smallest tile block: block header and the fixed part of the tile.
constexpr std::size_t kMinTileBlockSize = 6 + Tile::kFixedSize;

}  // namespace

std::string OperatingMode::debug() const {
  std::string names;
  std::uint16_t rest = bits;
  if (contains(IMAGE_MODE)) {
    names = "IMAGE_MODE";
    rest = static_cast<std::uint16_t>(rest & ~IMAGE_MODE.bits);
  }
  // The second condition makes an empty set print as OperatingMode(0x0) rather than with empty
  // parentheses; 0x2 alone prints as OperatingMode(IMAGE_MODE).
  if (rest != 0 || names.empty()) {
    if (!names.empty()) names += " | ";
    names += fmt::format("{:#x}", rest);
  }
  return "OperatingMode(" + names + ")";
}

// The three reads add up to the 5 bytes checked first. A properties word of 0x282A, for instance,
// splits into flags 2, cct 1, xft 1, et 4 (Rlgr3) and qt 1, and is accepted.
core::DecodeResult<ContextPdu> ContextPdu::decode(core::ReadCursor& cursor) {
  static constexpr const char* kContext = "tessel_pdu::codecs::rfx::data_messages::ContextPdu::decode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, kSize));
  if (cursor.read_u8() != 0) return core::fail(invalid(kContext, "ctxId", "Invalid context ID", cursor));
  if (cursor.read_u16() != kTileSize) return core::fail(invalid(kContext, "tileSize", "Invalid tile size", cursor));
  // flags:3 cct:2 xft:4 et:4 qt:2, and one unused bit.
  const std::uint16_t properties = cursor.read_u16();
  if (((properties >> 3) & 0x3) != 1) {
    return core::fail(invalid(kContext, "cct", "Invalid color conversion transform", cursor));
  }
  if (((properties >> 5) & 0xF) != 1) return core::fail(invalid(kContext, "dwt", "Invalid DWT", cursor));
  const auto entropy = entropy_from_bits((properties >> 9) & 0xF);
  if (!entropy) return core::fail(invalid(kContext, "entropy_algorithm", "Invalid entropy algorithm", cursor));
  if (((properties >> 13) & 0x3) != 1) {
    return core::fail(invalid(kContext, "qt", "Invalid quantization type", cursor));
  }
  return ContextPdu{OperatingMode(properties & 0x7), *entropy};
}

core::DecodeResult<FrameBeginPdu> FrameBeginPdu::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::codecs::rfx::data_messages::FrameBeginPdu::decode", cursor, kSize));
  FrameBeginPdu pdu;
  pdu.index = cursor.read_u32();
  pdu.number_of_regions = cursor.read_u16();
  return pdu;
}

core::DecodeResult<RfxRectangle> RfxRectangle::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::codecs::rfx::data_messages::RfxRectangle::decode", cursor, kSize));
  RfxRectangle rect;
  rect.x = cursor.read_u16();
  rect.y = cursor.read_u16();
  rect.width = cursor.read_u16();
  rect.height = cursor.read_u16();
  return rect;
}

core::DecodeResult<RegionPdu> RegionPdu::decode(core::ReadCursor& cursor) {
  RegionPdu pdu;
  TESSEL_TRY(decode_into(cursor, pdu));
  return pdu;
}

// The 7 fixed bytes are three before the rectangles and four after them, so a body with two
// rectangles needs 3 + 16 + 4 = 23. A count of zero passes and leaves the list empty.
core::DecodeResult<void> RegionPdu::decode_into(core::ReadCursor& cursor, RegionPdu& pdu) {
  static constexpr const char* kContext = "tessel_pdu::codecs::rfx::data_messages::RegionPdu::decode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, kFixedSize));
  if ((cursor.read_u8() & 0x01) == 0) return core::fail(invalid(kContext, "lrf", "Invalid lrf", cursor));
  const std::uint16_t count = cursor.read_u16();
  // Must come before reserve, so that a large count in a short body allocates nothing.
  TESSEL_TRY(core::require_remaining(kContext, cursor, std::size_t{count} * RfxRectangle::kSize));
  pdu.rectangles.clear();
  pdu.rectangles.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) pdu.rectangles.push_back(TESSEL_TRY(RfxRectangle::decode(cursor)));
  // The opening check counted these four bytes, but the rectangles may have used them: with 11
  // bytes and one rectangle, nothing is left here.
  TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
  if (cursor.read_u16() != kRegionType) {
    return core::fail(invalid(kContext, "regionType", "Invalid region type", cursor));
  }
  if (cursor.read_u16() != 1) {
    return core::fail(invalid(kContext, "numTilesets", "Invalid number of tilesets", cursor));
  }
  return {};
}

core::DecodeResult<Quant> Quant::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::codecs::rfx::data_messages::Quant::decode", cursor, kSize));
  // Byte k holds factor 2k in its low nibble and factor 2k+1 in its high nibble.
  Quant q;
  std::uint8_t b = cursor.read_u8();
  // LH comes before HL in this format, the reverse of ComponentCodecQuant in the progressive
  // codec. A second byte of 0x76 gives hl3 6 and hh3 7.
  q.ll3 = b & 0xF, q.lh3 = b >> 4;
  b = cursor.read_u8();
  q.hl3 = b & 0xF, q.hh3 = b >> 4;
  b = cursor.read_u8();
  q.lh2 = b & 0xF, q.hl2 = b >> 4;
  b = cursor.read_u8();
  q.hh2 = b & 0xF, q.lh1 = b >> 4;
  b = cursor.read_u8();
  q.hl1 = b & 0xF, q.hh1 = b >> 4;
  return q;
}

core::DecodeResult<Tile> Tile::decode(core::ReadCursor& cursor) {
  static constexpr const char* kContext = "tessel_pdu::codecs::rfx::data_messages::Tile::decode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, kFixedSize));
  Tile tile;
  tile.y_quant_index = cursor.read_u8();
  tile.cb_quant_index = cursor.read_u8();
  tile.cr_quant_index = cursor.read_u8();
  tile.x_index = cursor.read_u16();
  tile.y_index = cursor.read_u16();
  // Held as size_t so that the sum of three 16-bit lengths, up to 196605, cannot wrap in the check
  // below, which covers all three slices at once.
  const std::size_t y_len = cursor.read_u16();
  const std::size_t cb_len = cursor.read_u16();
  const std::size_t cr_len = cursor.read_u16();
  TESSEL_TRY(core::require_remaining(kContext, cursor, y_len + cb_len + cr_len));
  tile.y_data = cursor.read_slice(y_len);
  tile.cb_data = cursor.read_slice(cb_len);
  tile.cr_data = cursor.read_slice(cr_len);
  return tile;
}

core::DecodeResult<TileSetPdu> TileSetPdu::decode(core::ReadCursor& cursor) {
  TileSetPdu pdu;
  TESSEL_TRY(decode_into(cursor, pdu));
  return pdu;
}

core::DecodeResult<void> TileSetPdu::decode_into(core::ReadCursor& cursor, TileSetPdu& pdu) {
  static constexpr const char* kContext = "tessel_pdu::codecs::rfx::data_messages::TileSetPdu::decode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, kFixedSize));
  if (cursor.read_u16() != kTileSetType)
    return core::fail(invalid(kContext, "subtype", "Invalid message type", cursor));
  if (cursor.read_u16() != 0) return core::fail(invalid(kContext, "id_of_context", "Invalid RFX context", cursor));

  // lt:1 flags:3 cct:2 xft:4 et:4 qt:2
  const std::uint16_t properties = cursor.read_u16();
  // The last flag takes bit 0, so the other fields sit one bit higher than in the context: the
  // context's 0x282A corresponds to 0x5055 here. The flags in bits 1 to 3 are neither checked nor
  // kept.
  if ((properties & 0x1) == 0) return core::fail(invalid(kContext, "last", "Invalid last flag", cursor));
  if (((properties >> 4) & 0x3) != 1) return core::fail(invalid(kContext, "cct", "Invalid color conversion", cursor));
  if (((properties >> 6) & 0xF) != 1) return core::fail(invalid(kContext, "xft", "Invalid DWT", cursor));
  const auto entropy = entropy_from_bits((properties >> 10) & 0xF);
  if (!entropy) return core::fail(invalid(kContext, "entropy", "Invalid entropy algorithm", cursor));
  if (((properties >> 14) & 0x3) != 1) {
    return core::fail(invalid(kContext, "scalar", "Invalid quantization type", cursor));
  }

  const std::uint8_t quant_count = cursor.read_u8();
  if (cursor.read_u8() != kTileSize) return core::fail(invalid(kContext, "tile_size", "Invalid tile size", cursor));
  const std::uint16_t tile_count = cursor.read_u16();
  cursor.advance(4);  // tileDataSize: the tile blocks carry their own lengths

  pdu.entropy_algorithm = *entropy;
  pdu.quants.clear();
  pdu.tiles.clear();
  // The count comes from the input, so the reservation is capped by what the remaining bytes can
  // hold: 200 announced with 50 bytes left reserves 10, and the loop then fails at the eleventh.
  pdu.quants.reserve(std::min<std::size_t>(quant_count, cursor.remaining() / Quant::kSize));
  for (std::uint8_t i = 0; i < quant_count; ++i) pdu.quants.push_back(TESSEL_TRY(Quant::decode(cursor)));

  // Every tile block is decoded before any is checked to be a tile, so a damaged block later in
  // the list is reported ahead of a misplaced one.
  pdu.tiles.reserve(std::min<std::size_t>(tile_count, cursor.remaining() / kMinTileBlockSize));
  bool all_tiles = true;
  for (std::uint16_t i = 0; i < tile_count; ++i) {
    // A block that fails to decode ends the whole call here; a block of another kind comes back
    // empty and is only noted, so the loop goes on.
    std::optional<Tile> tile = TESSEL_TRY(detail::decode_tile_set_entry(cursor));
    if (tile) {
      pdu.tiles.push_back(*tile);
    } else {
      all_tiles = false;
    }
  }
  // The position reported is the end of the list, not that of the misplaced block.
  if (!all_tiles) return core::fail(invalid(kContext, "tile", "Invalid block type, expected Tile", cursor));
  return {};
}

}  // namespace tessel::pdu::rfx
