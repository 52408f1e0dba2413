/*
 * Decodes a sequence of length-prefixed blocks, one for each call. read_framed_block validates the
 * headers, cuts out the body and moves the caller's cursor past the block; decode_body then picks
 * the parser for the type. Block::decode makes a new value, Block::decode_into tries to reuse one
 * from an earlier call, and decode_tile_set_entry keeps only tiles. When a body fails to parse,
 * the caller's cursor has already moved on to the next block.
 */
#include "tessel/pdu/codecs/rfx.hpp"

namespace tessel::pdu::rfx {
namespace {

constexpr const char* kBlockContext = "tessel_pdu::codecs::rfx::Block::decode";

// Has no default label, so a compiler can warn when a new enumerator is left out. decode_body must
// handle the same set.
bool is_block_type(std::uint16_t value) {
  switch (static_cast<BlockType>(value)) {
    case BlockType::Tile:
    case BlockType::Capabilities:
    case BlockType::CapabilitySet:
    case BlockType::Sync:
    case BlockType::CodecVersions:
    case BlockType::Channels:
    case BlockType::Context:
    case BlockType::FrameBegin:
    case BlockType::FrameEnd:
    case BlockType::Region:
    case BlockType::Extension:
      return true;
  }
  return false;
}

// Depends on the numeric order of the enumerators: the range must hold just the five types that
// decode_body wraps in CodecChannel.
bool has_codec_channel(BlockType type) { return type >= BlockType::Context && type <= BlockType::Extension; }

// A framed block: its type and a cursor over its body alone.
struct FramedBlock {
  BlockType type;
  core::ReadCursor body;
};

// Reads the headers, checks the lengths and moves the caller's cursor past the whole block.
core::DecodeResult<FramedBlock> read_framed_block(core::ReadCursor& cursor) {
  const BlockHeader header = TESSEL_TRY(BlockHeader::decode(cursor));
  std::size_t header_size = BlockHeader::kSize;
  if (has_codec_channel(header.type)) {
    const CodecChannelHeader channel = TESSEL_TRY(CodecChannelHeader::decode(cursor));
    // The context lives on the global channel; the frame messages on channel 0.
    const std::uint8_t expected = header.type == BlockType::Context ? 0xFF : 0x00;
    // The channel id has been read by now, so the error offset is just after it.
    if (channel.channel_id != expected) {
      return core::fail(
          core::invalid_field_err<core::DecodeError>(kBlockContext, "channelId", "Invalid channel ID", cursor.pos()));
    }
    header_size += CodecChannelHeader::kSize;
  }
  // BlockHeader::decode has checked the length against its own size only. A channel block has two
  // more header bytes, so a length of 7 passes there and must stop here, or the unsigned
  // subtraction below would wrap.
  if (header.block_len < header_size) {
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kBlockContext, "blockLen", "Invalid block length", cursor.pos()));
  }
  const std::size_t body_len = header.block_len - header_size;
  TESSEL_TRY(core::require_remaining(kBlockContext, cursor, body_len));
  // The body gets its own cursor, so its parser can neither run into the next block nor, by
  // stopping early, shift where that block starts.
  return FramedBlock{header.type, core::ReadCursor(cursor.read_slice(body_len))};
}

core::DecodeResult<Block> decode_body(FramedBlock& block) {
  core::ReadCursor& body = block.body;
  switch (block.type) {
    case BlockType::Tile:
      return Block{TESSEL_TRY(Tile::decode(body))};
    // The capability blocks repeat their own block header inside the body.
    case BlockType::Capabilities:
      return Block{TESSEL_TRY(RfxCaps::decode(body))};
    case BlockType::CapabilitySet:
      return Block{TESSEL_TRY(RfxCapset::decode(body))};
    case BlockType::Sync:
      return Block{TESSEL_TRY(SyncPdu::decode(body))};
    case BlockType::CodecVersions:
      return Block{TESSEL_TRY(CodecVersionsPdu::decode(body))};
    case BlockType::Channels:
      return Block{TESSEL_TRY(ChannelsPdu::decode(body))};
    case BlockType::Context:
      return Block{CodecChannel{TESSEL_TRY(ContextPdu::decode(body))}};
    case BlockType::FrameBegin:
      return Block{CodecChannel{TESSEL_TRY(FrameBeginPdu::decode(body))}};
    case BlockType::FrameEnd:
      // The body is not looked at; any bytes in it were skipped with the block.
      return Block{CodecChannel{FrameEnd{}}};
    case BlockType::Region:
      return Block{CodecChannel{TESSEL_TRY(RegionPdu::decode(body))}};
    case BlockType::Extension:
      return Block{CodecChannel{TESSEL_TRY(TileSetPdu::decode(body))}};
  }
  return Block{CodecChannel{FrameEnd{}}};  // not reached: the header decoder refuses other types
}

}  // namespace

core::DecodeResult<BlockHeader> BlockHeader::decode(core::ReadCursor& cursor) {
  static constexpr const char* kContext = "tessel_pdu::codecs::rfx::BlockHeader::decode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, kSize));
  const std::uint16_t type = cursor.read_u16();
  // Checked before the cast, so that later switches see only listed types.
  if (!is_block_type(type)) {
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kContext, "blockType", "Invalid block type", cursor.pos()));
  }
  // Braced initialisers are evaluated left to right; here the type is already read, so the length
  // follows it.
  BlockHeader header{static_cast<BlockType>(type), cursor.read_u32()};
  // The length counts this header as well, so a smaller value is impossible for a real block.
  if (header.block_len < kSize) {
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kContext, "blockLen", "Invalid block length", cursor.pos()));
  }
  return header;
}

core::DecodeResult<CodecChannelHeader> CodecChannelHeader::decode(core::ReadCursor& cursor) {
  static constexpr const char* kContext = "tessel_pdu::codecs::rfx::CodecChannelHeader::decode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, kSize));
  if (cursor.read_u8() != 1) {
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kContext, "codecId", "Invalid codec ID", cursor.pos()));
  }
  // The id is passed on unchecked, because the right one depends on the block type;
  // read_framed_block compares it.
  return CodecChannelHeader{cursor.read_u8()};
}

core::DecodeResult<Block> Block::decode(core::ReadCursor& cursor) {
  FramedBlock block = TESSEL_TRY(read_framed_block(cursor));
  return decode_body(block);
}

// Reuse needs out to hold the same kind of block as the one just read, so that its lists can be
// filled again. Otherwise the value is replaced. A header failure leaves out untouched.
core::DecodeResult<void> Block::decode_into(core::ReadCursor& cursor, Block& out) {
  FramedBlock block = TESSEL_TRY(read_framed_block(cursor));
  if (block.type == BlockType::Channels) {
    if (auto* channels = std::get_if<ChannelsPdu>(&out.value)) return ChannelsPdu::decode_into(block.body, *channels);
  }
  // Null when out holds a block outside the codec channel; the tests below then fall through to a
  // fresh decode.
  auto* channel = std::get_if<CodecChannel>(&out.value);
  if (channel != nullptr && block.type == BlockType::Region) {
    if (auto* region = std::get_if<RegionPdu>(&channel->value)) return RegionPdu::decode_into(block.body, *region);
  }
  if (channel != nullptr && block.type == BlockType::Extension) {
    if (auto* tile_set = std::get_if<TileSetPdu>(&channel->value))
      return TileSetPdu::decode_into(block.body, *tile_set);
  }
  // Assigned only after the body has parsed, so a failure here keeps the old value.
  out = TESSEL_TRY(decode_body(block));
  return {};
}

// An empty optional means a valid block that is not a tile, which the caller can pass over; it is
// not an error.
core::DecodeResult<std::optional<Tile>> detail::decode_tile_set_entry(core::ReadCursor& cursor) {
  FramedBlock block = TESSEL_TRY(read_framed_block(cursor));
  if (block.type == BlockType::Tile) return std::optional<Tile>(TESSEL_TRY(Tile::decode(block.body)));
  // Other blocks are still parsed, so a malformed one fails the entry. An Extension is skipped
  // with its body unread, since decode_body would start another tile set inside this one.
  if (block.type != BlockType::Extension) TESSEL_TRY(decode_body(block));
  return std::optional<Tile>();
}

}  // namespace tessel::pdu::rfx
