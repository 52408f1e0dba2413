// RemoteFX block framing. A RemoteFX stream (the bitmap data of a surface command) is a sequence
// of blocks; the decoder calls `Block::decode` on one cursor until the stream is used up. Every
// block is decoded from its own body bytes, so a body decoder never reads into the next block.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "tessel/core/cursor.hpp"
#include "tessel/core/decode.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/codecs/rfx/data_messages.hpp"
#include "tessel/pdu/codecs/rfx/header_messages.hpp"
#include "tessel/pdu/rdp/capability_sets/bitmap_codecs.hpp"

namespace tessel::pdu::rfx {

using capability_sets::RfxCaps;
using capability_sets::RfxCapset;

enum class BlockType : std::uint16_t {
  Tile = 0xCAC3,
  Capabilities = 0xCBC0,
  CapabilitySet = 0xCBC1,
  Sync = 0xCCC0,
  CodecVersions = 0xCCC1,
  Channels = 0xCCC2,
  Context = 0xCCC3,
  FrameBegin = 0xCCC4,
  FrameEnd = 0xCCC5,
  Region = 0xCCC6,
  Extension = 0xCCC7,  // the tile set
};

// TS_RFX_BLOCKT. block_len counts the header itself.
struct BlockHeader {
  static constexpr std::size_t kSize = 6;

  BlockType type = BlockType::Sync;
  std::uint32_t block_len = 0;

  static core::DecodeResult<BlockHeader> decode(core::ReadCursor& cursor);
  const char* name() const { return "TS_RFX_BLOCKT"; }
  bool operator==(const BlockHeader&) const = default;
};

// TS_RFX_CODEC_CHANNELT: the codec id is fixed, the channel id is checked by the block decoder.
struct CodecChannelHeader {
  static constexpr std::size_t kSize = 2;

  std::uint8_t channel_id = 0;

  static core::DecodeResult<CodecChannelHeader> decode(core::ReadCursor& cursor);
  const char* name() const { return "TS_RFX_CODEC_CHANNELT"; }
  bool operator==(const CodecChannelHeader&) const = default;
};

// TS_RFX_FRAME_END has no body.
struct FrameEnd {
  bool operator==(const FrameEnd&) const = default;
};

// The blocks that carry a codec channel header.
struct CodecChannel {
  using Value = std::variant<ContextPdu, FrameBeginPdu, FrameEnd, RegionPdu, TileSetPdu>;
  Value value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const CodecChannel&) const = default;
};

// One block of a RemoteFX stream. The headers are only validated, not kept.
struct Block {
  using Value = std::variant<Tile, RfxCaps, RfxCapset, SyncPdu, CodecVersionsPdu, ChannelsPdu, CodecChannel>;
  Value value;

  // Consumes exactly block_len bytes on success.
  static core::DecodeResult<Block> decode(core::ReadCursor& cursor);
  // The same into `out`: a region or tile set read into a block that holds one already reuses its
  // storage, so a decoder that keeps its blocks from frame to frame allocates nothing for them.
  // On failure `out` holds an unspecified block.
  static core::DecodeResult<void> decode_into(core::ReadCursor& cursor, Block& out);

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const Block&) const = default;
};

namespace detail {

// One block of a tile set's tile list, decoded like any block: the tile, or nothing for a block of
// another kind (which the tile set then refuses). A tile set nested in a tile set is framed but
// its body is not decoded, so hostile nesting cannot recurse without bound.
core::DecodeResult<std::optional<Tile>> decode_tile_set_entry(core::ReadCursor& cursor);

}  // namespace detail

}  // namespace tessel::pdu::rfx
