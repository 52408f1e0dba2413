// RemoteFX blocks: a stream from an independent encoder, the RemoteFX surface bits of a captured
// real-server session, and hand-built blocks for the checks of each record.
#include "tessel/pdu/codecs/rfx.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tessel/pdu/codecs/test_support.hpp"

namespace tessel::pdu::rfx {
namespace {

using test::ByteVec;
using test::concat;
using test::expect_error;
using test::from_hex;
using test::invalid;
using test::not_enough;

// expect_error compares these strings with the decoder's error context character by character, so
// they have to change together with the contexts the decoder reports.
constexpr const char* kBlockCtx = "tessel_pdu::codecs::rfx::Block::decode";
constexpr const char* kHeaderCtx = "tessel_pdu::codecs::rfx::BlockHeader::decode";
constexpr const char* kContextCtx = "tessel_pdu::codecs::rfx::data_messages::ContextPdu::decode";
constexpr const char* kRegionCtx = "tessel_pdu::codecs::rfx::data_messages::RegionPdu::decode";
constexpr const char* kTileSetCtx = "tessel_pdu::codecs::rfx::data_messages::TileSetPdu::decode";

// Low byte first, as in the block headers: 0xCCC0 becomes C0 CC. put_u32 builds on this by writing
// its low half before its high half.
void put_u16(ByteVec& out, std::uint16_t v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
void put_u32(ByteVec& out, std::uint32_t v) {
  put_u16(out, std::uint16_t(v));
  put_u16(out, std::uint16_t(v >> 16));
}

// A block of the given type around `body`, with a codec channel header when `channel` is given.
ByteVec block(std::uint16_t type, const ByteVec& body, std::optional<std::uint8_t> channel = std::nullopt) {
  ByteVec out;
  put_u16(out, type);
  // The length counts the whole block and not just the body: 6 bytes of type and length, 2 more
  // for a channel header, then the body. A frame end with an empty body on channel 0 therefore
  // carries 8.
  put_u32(out, static_cast<std::uint32_t>(6 + (channel ? 2 : 0) + body.size()));
  // The first byte is the codec id, which must be 1; the Framing cases show 2 being refused. The
  // second is the channel id, which the caller picks because contexts need 0xFF and frame records
  // need 0x00.
  if (channel) out.insert(out.end(), {0x01, *channel});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Tiles sit inside a tile set and carry no channel header, so a tile's own fields begin 6 bytes
// into its block.
ByteVec tile_block(const ByteVec& tile_body) { return block(0xCAC3, tile_body); }

// A tile set body with properties 0x5051 (lt, Rlgr3), tile size 64 and the given lists.
ByteVec tile_set_body(std::uint8_t num_quant, std::uint16_t num_tiles, const ByteVec& rest) {
  // The fixed fields come to 14 bytes: subtype, context index and properties at 2 each, quant
  // count and tile size at 1 each, tile count at 2, and a 32-bit field. The error offsets in the
  // TileSets cases are built on that 14.
  ByteVec out = from_hex("C2CA 0000 5150");
  out.push_back(num_quant);
  out.push_back(64);
  put_u16(out, num_tiles);
  // This field stays zero even when tiles follow, and such sets are still expected to decode, so a
  // test cannot use it to limit the tile data.
  put_u32(out, 0);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Decodes blocks until the input is used up.
core::DecodeResult<std::vector<Block>> decode_stream(core::Bytes input) {
  // The first block that fails ends the walk with its error, and the blocks decoded before it are
  // not returned. Tiles in the result point into the input, so the caller has to keep the input
  // alive as long as it uses the blocks.
  core::ReadCursor cursor(input);
  std::vector<Block> blocks;
  while (!cursor.is_empty()) blocks.push_back(TESSEL_TRY(Block::decode(cursor)));
  return blocks;
}

template <class T>
const T* channel_record(const Block& b) {
  // Two lookups in a row: the block must be a channel block, and its record must be a T. Either
  // mismatch gives null, which lets the tests use this both as a type check and as an accessor.
  const auto* channel = b.get<CodecChannel>();
  return channel ? channel->get<T>() : nullptr;
}

TEST(RfxBlocks, EncoderStreamSplitsIntoItsBlocks) {
  const ByteVec stream = test::read_file(TESSEL_TESTDATA_DIR "/rfx-128x64.bin");
  auto blocks = decode_stream(stream);
  ASSERT_TRUE(blocks) << blocks.error().debug();
  ASSERT_EQ(blocks->size(), 8u);
  const std::vector<Block>& b = *blocks;
  EXPECT_TRUE(b[0].is<SyncPdu>());
  ASSERT_TRUE(channel_record<ContextPdu>(b[1]));
  EXPECT_EQ(*channel_record<ContextPdu>(b[1]), (ContextPdu{OperatingMode(0), EntropyAlgorithm::Rlgr3}));
  EXPECT_TRUE(b[2].is<CodecVersionsPdu>());
  ASSERT_TRUE(b[3].is<ChannelsPdu>());
  // One channel of 128 by 64 pixels. With 64-pixel tiles that is two columns and one row, which is
  // why the tile set further down must hold exactly two tiles, at (0, 0) and (1, 0).
  EXPECT_EQ(b[3].get<ChannelsPdu>()->channels, (std::vector<RfxChannel>{{128, 64}}));
  ASSERT_TRUE(channel_record<FrameBeginPdu>(b[4]));
  EXPECT_EQ(*channel_record<FrameBeginPdu>(b[4]), (FrameBeginPdu{0, 1}));
  ASSERT_TRUE(channel_record<RegionPdu>(b[5]));
  // The encoder merged its two adjacent input rectangles.
  EXPECT_EQ(channel_record<RegionPdu>(b[5])->rectangles, (std::vector<RfxRectangle>{{0, 0, 128, 64}}));

  const TileSetPdu* tiles = channel_record<TileSetPdu>(b[6]);
  ASSERT_TRUE(tiles);
  EXPECT_EQ(tiles->entropy_algorithm, EntropyAlgorithm::Rlgr3);
  // Bytes 66 66 77 88 98, low nibble first.
  EXPECT_EQ(tiles->quants, (std::vector<Quant>{{6, 6, 6, 6, 7, 7, 8, 8, 8, 9}}));
  ASSERT_EQ(tiles->tiles.size(), 2u);
  const Tile& flat = tiles->tiles[0];
  const Tile& textured = tiles->tiles[1];
  EXPECT_EQ(std::tie(flat.x_index, flat.y_index, textured.x_index, textured.y_index), std::make_tuple(0, 0, 1, 0));
  EXPECT_EQ(std::tie(flat.y_quant_index, flat.cb_quant_index, flat.cr_quant_index), std::make_tuple(0, 0, 0));
  // The flat tile codes in a few bytes per component, the textured one in many.
  EXPECT_EQ(std::make_tuple(flat.y_data.size(), flat.cb_data.size(), flat.cr_data.size()), std::make_tuple(7, 11, 9));
  EXPECT_GT(textured.y_data.size(), 500u);
  // Component data point into the input, one after another.
  EXPECT_GE(flat.y_data.data(), stream.data());
  // Comparing addresses rather than contents shows that the components are views of the stream and
  // that nothing lies between them. A decoder that copied the data would fail here even with the
  // right bytes.
  EXPECT_EQ(flat.cb_data.data(), flat.y_data.data() + flat.y_data.size());
  EXPECT_LE(textured.cr_data.data() + textured.cr_data.size(), stream.data() + stream.size());

  ASSERT_TRUE(b[7].is<CodecChannel>());
  EXPECT_TRUE(b[7].get<CodecChannel>()->is<FrameEnd>());
}

// Blocks read into kept blocks equal freshly decoded ones, whatever the kept block held before; a
// region or tile set read again into the block that holds one reuses its storage.
TEST(RfxBlocks, DecodingIntoKeptBlocks) {
  const ByteVec stream = test::read_file(TESSEL_TESTDATA_DIR "/rfx-128x64.bin");
  const auto reference = decode_stream(stream);
  ASSERT_TRUE(reference);
  // The vector is sized once and never grows, so each slot keeps its block through both passes. In
  // the first pass the slots change from a tile to another type; in the second each slot receives
  // the type it already holds.
  std::vector<Block> kept(reference->size());  // each holds a tile to begin with
  const void* tiles_storage = nullptr;
  const void* rectangles_storage = nullptr;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    core::ReadCursor cursor(stream);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      // One cursor feeds all slots in order, so slot i must take exactly the bytes of block i. A
      // wrong length would show up as a mismatch in the next slot or as input left over at the
      // end.
      ASSERT_TRUE(Block::decode_into(cursor, kept[i]));
      EXPECT_EQ(kept[i], (*reference)[i]) << i;
    }
    EXPECT_TRUE(cursor.is_empty());
    ASSERT_TRUE(channel_record<RegionPdu>(kept[5]) && channel_record<TileSetPdu>(kept[6]));
    // Storage can only be compared in the second pass, since in the first the slots did not hold a
    // region or a tile set yet. The check must come before the pointers are recorded again below,
    // or it would compare them with themselves.
    if (pass == 1) {
      EXPECT_EQ(channel_record<RegionPdu>(kept[5])->rectangles.data(), rectangles_storage);
      EXPECT_EQ(channel_record<TileSetPdu>(kept[6])->tiles.data(), tiles_storage);
    }
    rectangles_storage = channel_record<RegionPdu>(kept[5])->rectangles.data();
    tiles_storage = channel_record<TileSetPdu>(kept[6])->tiles.data();
  }
}

// The fast-path frames of a captured session carry surface commands; the stream surface bits
// commands hold RemoteFX data (codec id 3). A minimal walk, enough for this capture: fast-path
// frames without encryption, fragments joined, surface commands in order.
std::vector<ByteVec> rfx_payloads_of_capture() {
  const ByteVec server = test::read_file(ORVEX_TEST_DATA_DIR "/captures/shadow-rdp-rfx.server.bin");
  std::vector<ByteVec> updates;
  ByteVec pending;
  std::size_t pos = 0;
  while (pos + 4 <= server.size()) {
    if (server[pos] == 0x03) {  // TPKT: skip
      // The TPKT length is big-endian and includes its own 4-byte header, so adding it to pos
      // lands on the next packet.
      pos += std::size_t{server[pos + 2]} << 8 | server[pos + 3];
      continue;
    }
    std::size_t len = server[pos + 1];
    std::size_t header = 2;
    // A set high bit means the length takes two bytes, with 7 high bits here and 8 low bits in the
    // next byte: 81 2C gives 0x12C, or 300. The length includes the frame header, so the next
    // frame starts at pos + len in either form.
    if (len & 0x80) {
      len = (len & 0x7F) << 8 | server[pos + 2];
      header = 3;
    }
    EXPECT_LE(pos + len, server.size());
    std::size_t at = pos + header;
    const std::size_t end = std::min(pos + len, server.size());
    while (at + 3 <= end) {
      const std::uint8_t update_header = server[at++];
      // The flags byte is only stepped over and the data is taken as it stands; nothing here
      // decompresses it.
      if (update_header & 0x80) ++at;  // compression flags
      const std::size_t size = server[at] | std::size_t{server[at + 1]} << 8;
      at += 2;
      const ByteVec data(server.begin() + static_cast<std::ptrdiff_t>(at),
                         server.begin() + static_cast<std::ptrdiff_t>(std::min(at + size, end)));
      at += size;
      const int fragmentation = (update_header >> 4) & 0x3;  // 0 single, 1 last, 2 first, 3 next
      // Fragments are gathered across updates and also across frames, because pending lives
      // outside both loops. The update type is read from the header of the closing fragment, and
      // pending is cleared for types that are not kept too, so their bytes cannot leak into the
      // next update.
      pending.insert(pending.end(), data.begin(), data.end());
      if (fragmentation == 0 || fragmentation == 1) {
        if ((update_header & 0x0F) == 0x4) updates.push_back(pending);  // surface commands
        pending.clear();
      }
    }
    pos += len;
  }

  std::vector<ByteVec> payloads;
  auto u16 = [](const ByteVec& v, std::size_t at) { return std::size_t{v[at]} | std::size_t{v[at + 1]} << 8; };
  for (const ByteVec& update : updates) {
    std::size_t at = 0;
    while (at + 2 <= update.size()) {
      const std::size_t cmd_type = u16(update, at);
      if (cmd_type == 0x0004) {  // frame marker
        // A frame marker has a fixed size: 2 bytes of type, 2 of action and 4 of frame id.
        at += 8;
        continue;
      }
      EXPECT_TRUE(cmd_type == 0x0006 || cmd_type == 0x0001) << cmd_type;
      // Both surface bits commands share a 22-byte fixed part: type 2, destination rectangle 8,
      // depth, flags, a reserved byte and codec id at 1 each, width and height at 2 each, data
      // length 4. That places the flags at 11, the codec id at 13 and the length at 18.
      if (at + 22 > update.size()) break;
      const std::uint8_t flags = update[at + 11];
      const std::uint8_t codec_id = update[at + 13];
      const std::size_t data_len = u16(update, at + 18) | u16(update, at + 20) << 16;
      // Flag 0x01 announces a further 24-byte header between the fixed part and the data. Without
      // skipping it, the payload would begin with bytes that are no RemoteFX block.
      at += 22 + ((flags & 0x01) ? 24 : 0);
      const std::size_t data_end = std::min(at + data_len, update.size());
      EXPECT_EQ(data_end, at + data_len) << "surface bits cut short";
      if (codec_id == 3) {
        payloads.emplace_back(update.begin() + static_cast<std::ptrdiff_t>(at),
                              update.begin() + static_cast<std::ptrdiff_t>(data_end));
      }
      // Reached for other codecs as well, so their data is passed over and the walk stays aligned
      // with the commands.
      at = data_end;
    }
  }
  return payloads;
}

TEST(RfxBlocks, CapturedSurfaceBitsParse) {
  const std::vector<ByteVec> payloads = rfx_payloads_of_capture();
  // Without this check an empty result would let the parsing loop below pass without decoding
  // anything.
  ASSERT_FALSE(payloads.empty());
  std::size_t tiles = 0;
  std::size_t frames = 0;
  for (const ByteVec& payload : payloads) {
    auto blocks = decode_stream(payload);
    ASSERT_TRUE(blocks) << blocks.error().debug();
    for (const Block& b : *blocks) {
      if (const auto* set = channel_record<TileSetPdu>(b)) {
        tiles += set->tiles.size();
        // The decoder accepts quant indices beyond the quant list, as the TileSets test shows, so
        // the range has to be checked here for the captured data.
        for (const Tile& t : set->tiles) EXPECT_LT(t.y_quant_index, set->quants.size());
      }
      if (channel_record<FrameBeginPdu>(b)) ++frames;
    }
  }
  // Ten surface bits commands in this capture, each one frame; 434 tiles in all.
  EXPECT_EQ(payloads.size(), 10u);
  EXPECT_EQ(frames, 10u);
  EXPECT_EQ(tiles, 434u);
}

TEST(RfxBlocks, Framing) {
  // A frame end decodes nothing of its body; extra body bytes are skipped with the block.
  for (const ByteVec& input : {block(0xCCC5, {}, 0x00), block(0xCCC5, from_hex("01020304"), 0x00)}) {
    core::ReadCursor cursor(input);
    auto b = Block::decode(cursor);
    ASSERT_TRUE(b) << b.error().debug();
    EXPECT_TRUE(channel_record<FrameEnd>(*b));
    EXPECT_TRUE(cursor.is_empty());
  }

  // A body decoder sees only its own block: a short sync does not reach into the next block.
  const ByteVec two = concat({block(0xCCC0, {}), block(0xCCC0, from_hex("CAACCCCA 0001"))});
  core::ReadCursor cursor(two);
  // The first sync has blockLen 6 and thus an empty body. The error must report 0 bytes received
  // although 12 more follow in the input, and its offset 0 counts from the start of the body, not
  // of the block.
  expect_error(Block::decode(cursor), not_enough("tessel_pdu::codecs::rfx::header_messages::SyncPdu::decode", 0, 6, 0));
  // The failed block is still consumed as a whole, which lets a caller go on with the next one.
  EXPECT_EQ(cursor.pos(), 6u);  // after the failed block
  auto next = Block::decode(cursor);
  ASSERT_TRUE(next) << next.error().debug();
  EXPECT_TRUE(next->is<SyncPdu>());

  struct Case {
    const char* what;
    ByteVec input;
    test::ExpectedError error;
  };
  // An invalid field is reported at the position just after it was read: 2 for blockType, 6 for
  // blockLen, 7 for codecId, 8 for channelId. Missing bytes are reported at the start of the read
  // instead. In the case with the body past the input, blockLen 0x0D leaves 13 - 6 = 7 bytes to
  // read at offset 6, where only 6 remain.
  const Case cases[] = {
      {"short header", from_hex("C0CC 0600 00"), not_enough(kHeaderCtx, 5, 6, 0)},
      {"region code at top level", from_hex("C2CA 0600 0000"),
       invalid(kHeaderCtx, "blockType", "Invalid block type", 2)},
      {"blockLen below 6", from_hex("C0CC 0500 0000"), invalid(kHeaderCtx, "blockLen", "Invalid block length", 6)},
      {"codec id 2", from_hex("C5CC 0800 0000 0200"),
       invalid("tessel_pdu::codecs::rfx::CodecChannelHeader::decode", "codecId", "Invalid codec ID", 7)},
      {"channel header missing", from_hex("C5CC 0800 0000 01"),
       not_enough("tessel_pdu::codecs::rfx::CodecChannelHeader::decode", 1, 2, 6)},
      {"context on channel 0", block(0xCCC3, from_hex("00 4000 2A28"), 0x00),
       invalid(kBlockCtx, "channelId", "Invalid channel ID", 8)},
      {"frame begin on channel 0xFF", block(0xCCC4, from_hex("00000000 0100"), 0xFF),
       invalid(kBlockCtx, "channelId", "Invalid channel ID", 8)},
      {"channel block of 7 bytes", from_hex("C5CC 0700 0000 0100"),
       invalid(kBlockCtx, "blockLen", "Invalid block length", 8)},
      {"body past the input", from_hex("C0CC 0D00 0000 CAACCCCA 0001"), not_enough(kBlockCtx, 6, 7, 6)},
      {"capabilities without their own header", block(0xCBC0, from_hex("0100 C1CB 0000 0000")),
       invalid("tessel_pdu::rdp::capability_sets::bitmap_codecs::RfxCaps::decode", "blockType",
               "invalid rfx caps block type", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core::ReadCursor input(c.input);
    expect_error(Block::decode(input), c.error);
  }
}

TEST(RfxBlocks, HeaderMessages) {
  // Capabilities: the body repeats the TS_RFX_CAPS header, then one capability set.
  const ByteVec caps = block(0xCBC0, from_hex("C0CB 08000000 0100 | C1CB 15000000 01 C0CF 0100 0800 | "
                                              "0001 4000 02 01 01 04"));
  auto decoded = core::decode<Block>(caps);
  ASSERT_TRUE(decoded) << decoded.error().debug();
  ASSERT_TRUE(decoded->is<RfxCaps>());
  EXPECT_EQ(decoded->get<RfxCaps>()->capset.icaps.size(), 1u);

  // A channel count of zero is valid and gives an empty list.
  auto no_channels = core::decode<Block>(block(0xCCC2, from_hex("00")));
  ASSERT_TRUE(no_channels);
  EXPECT_TRUE(no_channels->get<ChannelsPdu>()->channels.empty());
  // Width and height are signed 16-bit values: FFFF reads as -1 and 0080, low byte first, as
  // -32768. The decoder passes negative sizes on, so its callers may see them.
  auto negative = core::decode<Block>(block(0xCCC2, from_hex("01 00 FFFF 0080")));
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->get<ChannelsPdu>()->channels, (std::vector<RfxChannel>{{-1, -32768}}));

  constexpr const char* kSync = "tessel_pdu::codecs::rfx::header_messages::SyncPdu::decode";
  constexpr const char* kVersions = "tessel_pdu::codecs::rfx::header_messages::CodecVersionsPdu::decode";
  constexpr const char* kVersion = "tessel_pdu::codecs::rfx::header_messages::CodecVersion::decode";
  constexpr const char* kChannels = "tessel_pdu::codecs::rfx::header_messages::ChannelsPdu::decode";
  constexpr const char* kChannel = "tessel_pdu::codecs::rfx::header_messages::RfxChannel::decode";
  struct Case {
    const char* what;
    ByteVec input;
    test::ExpectedError error;
  };
  // Offsets count from the start of the body, after the block header. In the case of the second
  // short channel, the count byte and one 5-byte channel put the next read at 1 + 5 = 6, with 2 of
  // 5 bytes left.
  const Case cases[] = {
      {"sync magic", block(0xCCC0, from_hex("CAACCCCB 0001")), invalid(kSync, "magic", "Invalid sync magic", 4)},
      {"sync version", block(0xCCC0, from_hex("CAACCCCA 0002")), invalid(kSync, "version", "Invalid sync version", 6)},
      {"two codecs", block(0xCCC1, from_hex("02 01 0001 01 0001")),
       invalid(kVersions, "codec_number", "Invalid codec number", 1)},
      {"versions short", block(0xCCC1, from_hex("01 01 00")), not_enough(kVersions, 3, 4, 0)},
      {"codec id 2", block(0xCCC1, from_hex("01 02 0001")), invalid(kVersion, "codec_id", "Invalid codec ID", 2)},
      {"codec version", block(0xCCC1, from_hex("01 01 0002")),
       invalid(kVersion, "codec_version", "Invalid codec version", 4)},
      {"channels empty body", block(0xCCC2, {}), not_enough(kChannels, 0, 1, 0)},
      {"second channel short", block(0xCCC2, from_hex("02 00 8000 4000 00 80")), not_enough(kChannel, 2, 5, 6)},
      {"channel id 1", block(0xCCC2, from_hex("01 01 8000 4000")),
       invalid(kChannel, "channelId", "Invalid channel ID", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(core::decode<Block>(c.input), c.error);
  }
}

TEST(RfxBlocks, ContextProperties) {
  struct Case {
    const char* properties;
    OperatingMode flags;
    EntropyAlgorithm entropy;
  };
  // From the low end the properties hold 3 flag bits, 2 of cct, 4 of dwt, 4 of entropy, 2 of qt
  // and an ignored top bit. 0x282A splits into flags 2, cct 1, dwt 1, entropy 4 (Rlgr3) and qt 1;
  // 0x222F has flags 7 and entropy 1 (Rlgr1).
  const Case ok[] = {
      {"2A28", OperatingMode::IMAGE_MODE, EntropyAlgorithm::Rlgr3},  // 0x282A
      {"2AA8", OperatingMode::IMAGE_MODE, EntropyAlgorithm::Rlgr3},  // bit 15 is ignored
      {"2F22", OperatingMode(0x7), EntropyAlgorithm::Rlgr1},         // unnamed flag bits kept
  };
  for (const Case& c : ok) {
    auto b = core::decode<Block>(block(0xCCC3, from_hex(std::string("00 4000 ") + c.properties), 0xFF));
    ASSERT_TRUE(b) << c.properties << ": " << b.error().debug();
    EXPECT_EQ(*channel_record<ContextPdu>(*b), (ContextPdu{c.flags, c.entropy})) << c.properties;
  }
  // IMAGE_MODE is bit 0x2, so 0x7 prints that name and the remaining bits as 0x5.
  EXPECT_EQ(OperatingMode(0x7).debug(), "OperatingMode(IMAGE_MODE | 0x5)");
  EXPECT_EQ(OperatingMode(0).debug(), "OperatingMode(0x0)");

  struct ErrorCase {
    const char* body;
    test::ExpectedError error;
  };
  // The properties are read as one 16-bit value, so a fault in any of their fields is reported at
  // offset 5, the end of the body. Each properties case changes a single field: 0x2832, for
  // instance, has cct 2 and leaves the rest valid.
  const ErrorCase errors[] = {
      {"00 4000 2A", not_enough(kContextCtx, 4, 5, 0)},
      {"01 4000 2A28", invalid(kContextCtx, "ctxId", "Invalid context ID", 1)},
      {"00 2000 2A28", invalid(kContextCtx, "tileSize", "Invalid tile size", 3)},
      {"00 4000 3228", invalid(kContextCtx, "cct", "Invalid color conversion transform", 5)},
      {"00 4000 4A28", invalid(kContextCtx, "dwt", "Invalid DWT", 5)},
      {"00 4000 2A2A", invalid(kContextCtx, "entropy_algorithm", "Invalid entropy algorithm", 5)},  // et 5
      {"00 4000 2A48", invalid(kContextCtx, "qt", "Invalid quantization type", 5)},
  };
  for (const ErrorCase& c : errors) {
    SCOPED_TRACE(c.body);
    expect_error(core::decode<Block>(block(0xCCC3, from_hex(c.body), 0xFF)), c.error);
  }
}

TEST(RfxBlocks, Regions) {
  auto empty = core::decode<Block>(block(0xCCC6, from_hex("01 0000 C1CA 0100"), 0x00));
  ASSERT_TRUE(empty) << empty.error().debug();
  EXPECT_TRUE(channel_record<RegionPdu>(*empty)->rectangles.empty());

  struct Case {
    const char* what;
    const char* body;
    test::ExpectedError error;
  };
  // An empty region takes 7 bytes: lrf 1, count 2 and a 4-byte trailer. The rectangles are
  // measured before the trailer is considered: two need 16 bytes, and the 12 available are one
  // rectangle plus the trailer. With one rectangle the trailer starts at 3 + 8 = 11.
  const Case cases[] = {
      {"short", "01 0000 C1CA 01", not_enough(kRegionCtx, 6, 7, 0)},
      {"lrf clear", "FE 0000 C1CA 0100", invalid(kRegionCtx, "lrf", "Invalid lrf", 1)},
      {"rectangles short", "01 0200 0000 0000 4000 4000 C1CA 0100", not_enough(kRegionCtx, 12, 16, 3)},
      {"trailer short", "01 0100 0000 0000 4000 4000 C1CA 01", not_enough(kRegionCtx, 3, 4, 11)},
      {"region type", "01 0000 C2CA 0100", invalid(kRegionCtx, "regionType", "Invalid region type", 5)},
      {"two tile sets", "01 0000 C1CA 0200", invalid(kRegionCtx, "numTilesets", "Invalid number of tilesets", 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(core::decode<Block>(block(0xCCC6, from_hex(c.body), 0x00)), c.error);
  }
}

TEST(RfxBlocks, TileSets) {
  auto empty = core::decode<Block>(block(0xCCC7, tile_set_body(0, 0, {}), 0x00));
  ASSERT_TRUE(empty) << empty.error().debug();
  EXPECT_TRUE(channel_record<TileSetPdu>(*empty)->quants.empty());
  EXPECT_TRUE(channel_record<TileSetPdu>(*empty)->tiles.empty());

  // Zero-length components, and quantization indices beyond the quant list (checked later).
  auto tile =
      core::decode<Block>(block(0xCCC7,
                                tile_set_body(1, 1,
                                              concat({from_hex("1032547698"), tile_block(from_hex("05 06 07 0200 0300 "
                                                                                                  "0000 0000 0000"))})),
                                0x00));
  ASSERT_TRUE(tile) << tile.error().debug();
  const TileSetPdu& set = *channel_record<TileSetPdu>(*tile);
  EXPECT_EQ(set.quants, (std::vector<Quant>{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}));
  ASSERT_EQ(set.tiles.size(), 1u);
  // The three quant indices come first on the wire, then the tile position: 5, 6, 7 and column 2,
  // row 3. The set has a single quant, yet the indices are kept as they are, so code that looks up
  // a quant must check them first.
  EXPECT_EQ(set.tiles[0], (Tile{5, 6, 7, 2, 3, {}, {}, {}}));

  // This block is 6 header bytes, 13 fixed bytes and 3 data bytes, 22 in all; the sync block is 6
  // + 6 = 12. The offsets 14 + 22 + 12 and 36 below come from these sizes.
  const ByteVec good_tile = tile_block(from_hex("00 00 00 0000 0000 0100 0100 0100 AA BB CC"));
  const ByteVec sync = block(0xCCC0, from_hex("CAACCCCA 0001"));
  constexpr const char* kTileCtx = "tessel_pdu::codecs::rfx::data_messages::Tile::decode";
  struct Case {
    const char* what;
    ByteVec body;
    test::ExpectedError error;
  };
  // The tile set properties are laid out differently from those of a context: 1 bit of lt, 3 of
  // flags, 2 of cct, 4 of xft, 4 of et and 2 of qt from the low end. 0x5051 gives lt 1, cct 1, xft
  // 1, et 4 and qt 1, and each properties case spoils one of them. For a block of the wrong type,
  // the offset lies after all the counted blocks, nested ones included.
  const Case cases[] = {
      {"short", ByteVec(13, 0), not_enough(kTileSetCtx, 13, 14, 0)},
      {"subtype", from_hex("C1CA 0000 5150 00 40 0000 00000000"),
       invalid(kTileSetCtx, "subtype", "Invalid message type", 2)},
      {"context index", from_hex("C2CA 0100 5150 00 40 0000 00000000"),
       invalid(kTileSetCtx, "id_of_context", "Invalid RFX context", 4)},
      {"lt clear", from_hex("C2CA 0000 5050 00 40 0000 00000000"),
       invalid(kTileSetCtx, "last", "Invalid last flag", 6)},
      {"cct", from_hex("C2CA 0000 6150 00 40 0000 00000000"),
       invalid(kTileSetCtx, "cct", "Invalid color conversion", 6)},
      {"xft", from_hex("C2CA 0000 9150 00 40 0000 00000000"), invalid(kTileSetCtx, "xft", "Invalid DWT", 6)},
      {"et", from_hex("C2CA 0000 5158 00 40 0000 00000000"),
       invalid(kTileSetCtx, "entropy", "Invalid entropy algorithm", 6)},
      {"qt", from_hex("C2CA 0000 5190 00 40 0000 00000000"),
       invalid(kTileSetCtx, "scalar", "Invalid quantization type", 6)},
      {"tile size", from_hex("C2CA 0000 5150 00 20 0000 00000000"),
       invalid(kTileSetCtx, "tile_size", "Invalid tile size", 8)},
      {"quant short", tile_set_body(2, 0, from_hex("1032547698 10325476")),
       not_enough("tessel_pdu::codecs::rfx::data_messages::Quant::decode", 4, 5, 19)},
      {"tile fixed part short", tile_set_body(0, 1, tile_block(from_hex("00 00 00 0000 0000 0000 0000"))),
       not_enough(kTileCtx, 11, 13, 0)},
      {"tile data short", tile_set_body(0, 1, tile_block(from_hex("00 00 00 0000 0000 0100 0100 0100 AA BB"))),
       not_enough(kTileCtx, 2, 3, 13)},
      {"a clean non-tile block", tile_set_body(0, 2, concat({good_tile, sync})),
       invalid(kTileSetCtx, "tile", "Invalid block type, expected Tile", 14 + 22 + 12)},
      // All blocks are decoded first: the damaged tile after the sync is what is reported.
      {"damage after a non-tile block", tile_set_body(0, 2, concat({sync, tile_block(from_hex("00"))})),
       not_enough(kTileCtx, 1, 13, 0)},
      {"fewer blocks than counted", tile_set_body(0, 2, good_tile), not_enough(kHeaderCtx, 0, 6, 36)},
      // A tile set inside a tile set is not a tile, however it is nested.
      {"nested tile set", tile_set_body(0, 1, block(0xCCC7, tile_set_body(0, 1, block(0xCCC7, {}, 0x00)), 0x00)),
       invalid(kTileSetCtx, "tile", "Invalid block type, expected Tile", 14 + 8 + 14 + 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(core::decode<Block>(block(0xCCC7, c.body, 0x00)), c.error);
  }
}

TEST(RfxBlocks, TruncatedAndMutatedStreamsStayInBounds) {
  const ByteVec stream = test::read_file(TESSEL_TESTDATA_DIR "/rfx-128x64.bin");
  // A cut decodes exactly when it falls between blocks (blockType, then a 32-bit blockLen).
  std::vector<std::size_t> boundaries{0};
  // The position moves only by the blockLen found in the stream, independently of the decoder
  // under test. The assertion after the loop confirms that the lengths add up to the exact file
  // size.
  for (std::size_t pos = 0; pos + 6 <= stream.size();) {
    pos += static_cast<std::size_t>(stream[pos + 2] | stream[pos + 3] << 8 | stream[pos + 4] << 16 |
                                    stream[pos + 5] << 24);
    boundaries.push_back(pos);
  }
  ASSERT_EQ(boundaries.back(), stream.size());
  test::for_each_prefix(stream, [&](core::Bytes prefix) {
    // Position 0 is among the boundaries because an empty input decodes to an empty list. The full
    // stream is not tried here, since only strict prefixes are passed in.
    const bool between_blocks = std::find(boundaries.begin(), boundaries.end(), prefix.size()) != boundaries.end();
    EXPECT_EQ(decode_stream(prefix).has_value(), between_blocks) << prefix.size();
  });
  // Whatever decodes holds no more blocks than its bytes have room for headers.
  test::for_each_mutation(stream, 3000, [](core::Bytes input) {
    auto blocks = decode_stream(input);
    if (blocks) {
      EXPECT_LE(blocks->size() * 6, input.size());
    }
  });

  // Tile sets nested 100000 deep, each counting one tile: decoded in bounded depth, not by
  // recursing once per level.
  constexpr std::size_t kLevels = 100000;
  constexpr std::size_t kLevelSize = 8 + 14;  // headers and tile set fields
  ByteVec nested;
  nested.reserve(kLevels * kLevelSize);
  // Levels are written from the outside in, so no bytes need to be moved. The body sees level run
  // from 99999 down to 0, and each block length covers its own 22 bytes and everything inside:
  // 2,200,000 for the outermost block and 22 for the innermost.
  for (std::size_t level = kLevels; level-- > 0;) {
    put_u16(nested, 0xCCC7);
    put_u32(nested, static_cast<std::uint32_t>((level + 1) * kLevelSize));
    nested.insert(nested.end(), {0x01, 0x00});
    // The innermost set counts no tiles, so every level is complete and the only fault is that the
    // tiles are of the wrong type.
    const ByteVec fields = tile_set_body(0, level == 0 ? 0 : 1, {});
    nested.insert(nested.end(), fields.begin(), fields.end());
  }
  // The offset is relative to the body of the outermost block, hence the 8 header bytes taken off.
  // It marks the end of the input, so the whole nest has been consumed when the type is refused.
  expect_error(core::decode<Block>(nested),
               invalid(kTileSetCtx, "tile", "Invalid block type, expected Tile", nested.size() - 8));
}

}  // namespace
}  // namespace tessel::pdu::rfx
