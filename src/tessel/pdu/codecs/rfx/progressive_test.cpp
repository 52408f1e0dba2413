// Progressive RemoteFX streams: one from an independent encoder and hand-built blocks for the
// checks of each record.
#include "tessel/pdu/codecs/rfx/progressive.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tessel/pdu/codecs/test_support.hpp"

namespace tessel::pdu::rfx {
namespace {

using test::ByteVec;
using test::concat;
using test::expect_error;
using test::from_hex;
using test::invalid;
using test::not_enough;

// Exercises the progressive stream decoder with a stored encoder stream and with bytes built
// inside out: a tile is wrapped as a block, placed behind the tables of a region body, and that
// body is wrapped as a block again. A test can therefore damage one layer while the layers around
// it stay consistent. The error cases compare context, field and offset as well as failure, so
// they also fix the order in which the decoder makes its checks. Decoded tiles are views into the
// input, so a test that reads tile data keeps its input in a named buffer.
constexpr const char* kStreamCtx = "tessel_pdu::codecs::rfx::progressive::decode_progressive_stream";
// Also expected for errors inside a region, because tiles there are framed by the same 6-byte
// header as the blocks of the stream.
constexpr const char* kHeaderCtx = "tessel_pdu::codecs::rfx::progressive::ProgressiveBlockHeader::decode";
constexpr const char* kRegionCtx = "tessel_pdu::codecs::rfx::progressive::ProgressiveRegion::decode";

// Low byte first, so 0xCCC0 goes out as C0 CC, which is how the hex literals below spell a block
// type.
void put_u16(ByteVec& out, std::uint16_t v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }

// Frames a body with a correct header. Cases that need a wrong length spell out the header in hex
// instead, since this one cannot produce it.
ByteVec block(std::uint16_t type, const ByteVec& body) {
  ByteVec out;
  put_u16(out, type);
  // The length counts the header, so an empty body gives 6 and the 6-byte body of a sync gives 12.
  const auto len = static_cast<std::uint32_t>(6 + body.size());
  // The 32-bit length goes out as two halves, low half first, which makes it little-endian as a
  // whole.
  put_u16(out, std::uint16_t(len));
  put_u16(out, std::uint16_t(len >> 16));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

const ByteVec kSync = block(0xCCC0, from_hex("CAACCCCA 0001"));

// A region body: tile size 64, one rectangle (0, 0, 64, 64), the given counts, then `rest`.
ByteVec region_body(std::uint8_t num_quant, std::uint8_t num_prog_quant, std::uint16_t num_tiles, const ByteVec& rest) {
  // The fixed part adds up to 12 bytes: tile size 1, rectangle count 2, two quant counts 1 each,
  // flags 1, tile count 2, and four more. The counts are written as given and not checked against
  // what follows, which lets a case promise more than it holds.
  ByteVec out = from_hex("40 0100");
  out.push_back(num_quant);
  out.push_back(num_prog_quant);
  out.push_back(0x00);  // flags
  put_u16(out, num_tiles);
  // These four bytes stay zero even when tiles follow, and such regions still decode, so the
  // decoder does not hold them against the real size of the tiles.
  out.insert(out.end(), {0, 0, 0, 0});
  const ByteVec rect = from_hex("0000 0000 4000 4000");
  out.insert(out.end(), rect.begin(), rect.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// A simple tile at (x, 0) with quant indices (0, 0, cr) and one byte of each component.
ByteVec simple_tile(std::uint16_t x, std::uint8_t cr_quant) {
  ByteVec body = {0, 0, cr_quant};
  put_u16(body, x);
  // The y index, the flags, four lengths of 1, then the data of Y, Cb, Cr and tail. The body is 16
  // + 4 = 20 bytes and the whole block 26, the step that the expected offsets below count in.
  const ByteVec rest = from_hex("0000 | 01 | 0100 0100 0100 0100 | A1 B2 C3 D4");
  body.insert(body.end(), rest.begin(), rest.end());
  return block(0xCCC5, body);
}

// Each byte holds two factors, the low nibble first: 10 gives 0 and 1, 32 gives 2 and 3, up to 98
// for 8 and 9. All ten values differ, so a swapped pair of factors would show.
const ByteVec kQuant = from_hex("1032547698");

TEST(ProgressiveBlocks, EncoderStreamSplitsIntoItsBlocks) {
  const ByteVec stream = test::read_file(TESSEL_TESTDATA_DIR "/progressive-128x64.bin");
  auto blocks = decode_progressive_stream(stream);
  ASSERT_TRUE(blocks) << blocks.error().debug();
  ASSERT_EQ(blocks->size(), 5u);
  const std::vector<ProgressiveBlock>& b = *blocks;
  EXPECT_TRUE(b[0].is<ProgressiveBlock::Sync>());
  ASSERT_TRUE(b[1].is<ProgressiveContextPdu>());
  EXPECT_EQ(*b[1].get<ProgressiveContextPdu>(), (ProgressiveContextPdu{0, 64, 0}));
  ASSERT_TRUE(b[2].is<ProgressiveFrameBeginPdu>());
  EXPECT_EQ(*b[2].get<ProgressiveFrameBeginPdu>(), (ProgressiveFrameBeginPdu{0, 1}));
  EXPECT_TRUE(b[4].is<ProgressiveBlock::FrameEnd>());

  const ProgressiveRegion* region = b[3].get<ProgressiveRegion>();
  ASSERT_TRUE(region);
  EXPECT_EQ(region->rectangles, (std::vector<RfxRectangle>{{0, 0, 128, 64}}));
  // Bytes 66 66 77 88 98 in the HL-before-LH order of this structure.
  EXPECT_EQ(region->quant_vals, (std::vector<ComponentCodecQuant>{{6, 6, 6, 6, 7, 7, 8, 8, 8, 9}}));
  // Simple tiles need only the plain quant tables, so a region may carry no progressive ones.
  EXPECT_TRUE(region->quant_prog_vals.empty());
  ASSERT_EQ(region->tiles.size(), 2u);
  const TileSimple* textured = region->tiles[0].get<TileSimple>();
  const TileSimple* flat = region->tiles[1].get<TileSimple>();
  ASSERT_TRUE(textured && flat);
  EXPECT_EQ(std::tie(textured->x_index, textured->y_index, flat->x_index, flat->y_index), std::make_tuple(0, 0, 1, 0));
  EXPECT_EQ(std::make_tuple(flat->y_data.size(), flat->cb_data.size(), flat->cr_data.size(), flat->tail_data.size()),
            std::make_tuple(12, 13, 9, 0));
  EXPECT_GT(textured->y_data.size(), 300u);
  // Compares addresses, not bytes: the data must point into the stream itself. With an empty tail,
  // the Cr data of the last tile end just where the 6-byte frame end starts.
  EXPECT_EQ(flat->cr_data.data() + flat->cr_data.size(), stream.data() + stream.size() - 6);  // then frame end
}

TEST(ProgressiveBlocks, StreamFraming) {
  // Five bytes cannot hold a header, so they give an empty list rather than an error, even though
  // they begin like a sync.
  EXPECT_TRUE(decode_progressive_stream(from_hex("C0CC 0C00 00"))->empty());
  auto with_stray = decode_progressive_stream(concat({kSync, from_hex("0102030405")}));
  ASSERT_TRUE(with_stray) << with_stray.error().debug();
  EXPECT_EQ(*with_stray, (std::vector<ProgressiveBlock>{{ProgressiveBlock::Sync{}}}));
  // A lone frame end decodes: the splitter does not ask for a sync or a frame begin before it.
  auto frame_end = decode_progressive_stream(block(0xCCC2, {}));
  ASSERT_TRUE(frame_end);
  EXPECT_EQ(*frame_end, (std::vector<ProgressiveBlock>{{ProgressiveBlock::FrameEnd{}}}));

  struct Case {
    const char* what;
    ByteVec input;
    // For missing bytes the numbers are those available, those needed and the offset. A length of
    // 13 leaves a body of 7, and with 6 bytes present at offset 6 that gives 6, 7, 6.
    test::ExpectedError error;
  };
  // Offsets have different origins. A bad header counts from the start of the stream and points
  // past the field read, so an unknown type after a 12-byte sync is at 14. The sync and context
  // decoders count from their own body, so a bad magic is at 4. Errors of the stream loop itself
  // carry no offset.
  const Case cases[] = {
      {"unknown type", concat({kSync, block(0xCCC8, {})}),
       invalid(kHeaderCtx, "blockType", "unknown progressive block type", 14)},
      {"blockLen 5", from_hex("C2CC 0500 0000"),
       invalid(kStreamCtx, "blockLen", "block length too small", std::nullopt)},
      {"body past the input", from_hex("C0CC 0D00 0000 CAACCCCA 0001"), not_enough("ProgressiveStream", 6, 7, 6)},
      {"context of 5 bytes", block(0xCCC3, from_hex("00 4000 00 00")),
       invalid(kStreamCtx, "blockLen", "unexpected size for fixed-size block", std::nullopt)},
      {"frame end with a body", block(0xCCC2, from_hex("00")),
       invalid(kStreamCtx, "blockLen", "unexpected size for fixed-size block", std::nullopt)},
      {"tile at stream level", block(0xCCC5, ByteVec(16, 0)),
       invalid(kStreamCtx, "blockType", "tile block outside of region", std::nullopt)},
      {"sync magic", block(0xCCC0, from_hex("CAACCCCB 0001")),
       invalid("tessel_pdu::codecs::rfx::progressive::ProgressiveSyncPdu::decode", "magic",
               "invalid progressive sync magic", 4)},
      {"sync version", block(0xCCC0, from_hex("CAACCCCA 0002")),
       invalid("tessel_pdu::codecs::rfx::progressive::ProgressiveSyncPdu::decode", "version",
               "unsupported progressive version", 6)},
      {"context tile size", block(0xCCC3, from_hex("00 2000 00")),
       invalid("tessel_pdu::codecs::rfx::progressive::ProgressiveContextPdu::decode", "tileSize",
               "only 64x64 tiles supported", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(decode_progressive_stream(c.input), c.error);
  }
}

TEST(ProgressiveBlocks, RegionsAndTiles) {
  // Seven quant tables, one progressive quant, and one tile of each kind.
  ByteVec quants;
  // Seven tables are the most a region may have, which makes 6 the highest valid index; the simple
  // and the upgrade tile below both use it.
  for (int i = 0; i < 7; ++i) quants.insert(quants.end(), kQuant.begin(), kQuant.end());
  // One quality byte and three tables of 5 bytes make 16. The three tables differ, so Y, Cb and Cr
  // cannot be mixed up unnoticed.
  const ByteVec prog_quant = concat({from_hex("05"), kQuant, from_hex("0000000000"), from_hex("FFFFFFFFFF")});
  // The lengths are 1, 0, 2 and 1, so the empty Cb data must not shift Cr onto the wrong bytes.
  // Quality 7 matches no table here, as the only one has quality 5, and the region still decodes.
  const ByteVec first = block(0xCCC6, from_hex("01 02 03 0200 0100 02 07 0100 0000 0200 0100 | AA | BBCC | DD"));
  // Six lengths come before the data, an SRL and a raw one for each component: 1, 0, 1, 0, 0, 2.
  // The bytes 11, 22 and 33 44 must therefore land in Y SRL, Cb SRL and Cr raw.
  const ByteVec upgrade =
      block(0xCCC7, from_hex("06 05 04 0300 0000 08 0100 0000 0100 0000 0000 0200 | 11 | 22 | 33 44"));
  // The decoded tiles borrow from the input, which must outlive them.
  const ByteVec input =
      block(0xCCC4, region_body(7, 1, 3, concat({quants, prog_quant, simple_tile(0, 6), first, upgrade})));
  auto decoded = decode_progressive_stream(input);
  ASSERT_TRUE(decoded) << decoded.error().debug();
  const ProgressiveRegion& region = *decoded->front().get<ProgressiveRegion>();
  EXPECT_EQ(region.quant_vals.size(), 7u);
  EXPECT_EQ(region.quant_vals[0], (ComponentCodecQuant{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(region.quant_prog_vals,
            (std::vector<ProgressiveCodecQuant>{
                {5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, {15, 15, 15, 15, 15, 15, 15, 15, 15, 15}}}));
  ASSERT_EQ(region.tiles.size(), 3u);
  // The expected tiles view these buffers. Tile equality compares contents, not addresses, so
  // separate copies of the bytes still match.
  const ByteVec a1 = from_hex("A1"), b2 = from_hex("B2"), c3 = from_hex("C3"), d4 = from_hex("D4");
  EXPECT_EQ(region.tiles[0], (ProgressiveTile{TileSimple{0, 0, 6, 0, 0, 1, a1, b2, c3, d4}}));
  const ByteVec aa = from_hex("AA"), bbcc = from_hex("BBCC"), dd = from_hex("DD");
  EXPECT_EQ(region.tiles[1], (ProgressiveTile{TileFirst{1, 2, 3, 2, 1, 2, 7, aa, {}, bbcc, dd}}));
  const ByteVec x11 = from_hex("11"), x22 = from_hex("22"), x3344 = from_hex("3344");
  EXPECT_EQ(region.tiles[2], (ProgressiveTile{TileUpgrade{6, 5, 4, 3, 0, 8, x11, {}, x22, {}, {}, x3344}}));

  // No quant tables are fine as long as no tile refers to one. The input is a temporary, but a
  // region without tiles has no borrowed data left to read.
  auto no_tiles = decode_progressive_stream(block(0xCCC4, region_body(0, 0, 0, {})));
  ASSERT_TRUE(no_tiles) << no_tiles.error().debug();
  EXPECT_TRUE(no_tiles->front().get<ProgressiveRegion>()->tiles.empty());

  // 25, counted from the start of the region body, as the region's own errors do; the 6-byte
  // header of the region block is not included.
  const std::size_t tiles_at = 12 + 8 + 5;  // after the fixed part, one rectangle, one quant table
  struct Case {
    const char* what;
    ByteVec body;
    test::ExpectedError error;
  };
  // Several cases break two rules at once to show which is reported first: tile size, then
  // rectangle count, then quant count. The counts are all read before they are checked, hence
  // offset 5 for both count errors. A wrong block type in a region is reported only after the
  // whole block is taken, at 25 + 12 for a sync. Errors within a tile count from that tile's body,
  // and its data lengths are checked as one sum: six lengths of 0x0101 need 1542 bytes.
  const Case cases[] = {
      {"short", from_hex("40 0100 00 00 00 0000 000000"), not_enough("ProgressiveRegion", 11, 12, 0)},
      {"tile size 32", from_hex("20 0000 08 00 00 0000 00000000"),
       invalid(kRegionCtx, "tileSize", "only 64x64 tiles supported", 1)},
      {"no rectangles, too many quants", from_hex("40 0000 08 00 00 0000 00000000"),
       invalid(kRegionCtx, "numRects", "region must contain at least one rectangle", 5)},
      {"eight quants", region_body(8, 0, 0, ByteVec(40, 0)),
       invalid(kRegionCtx, "numQuant", "quant count exceeds maximum of 7", 5)},
      {"rectangles short", from_hex("40 0200 00 00 00 0000 00000000 | 0000 0000 4000 4000"),
       not_enough("ProgressiveRegion", 8, 16, 12)},
      {"quants short", region_body(2, 0, 0, kQuant), not_enough("ProgressiveRegion", 5, 10, 20)},
      {"progressive quants short", region_body(0, 1, 0, ByteVec(15, 0)), not_enough("ProgressiveRegion", 15, 16, 20)},
      {"tile blockLen 5", region_body(1, 0, 1, concat({kQuant, from_hex("C5CC 0500 0000")})),
       invalid(kRegionCtx, "blockLen", "tile block length too small", tiles_at + 6)},
      {"tile body past the region", region_body(1, 0, 1, concat({kQuant, from_hex("C5CC 1600 0000 00")})),
       not_enough("ProgressiveRegion", 1, 16, tiles_at + 6)},
      {"sync inside the region", region_body(1, 0, 1, concat({kQuant, kSync})),
       invalid(kRegionCtx, "blockType", "expected tile block inside region", tiles_at + 12)},
      {"tile fixed part short", region_body(1, 0, 1, concat({kQuant, block(0xCCC5, ByteVec(15, 0))})),
       not_enough("TileSimple", 15, 16, 0)},
      {"first-pass data short",
       region_body(1, 0, 1, concat({kQuant, block(0xCCC6, from_hex("000000 0000 0000 00 00 0100 0100 0000 0000 AA"))})),
       not_enough("TileFirst", 1, 2, 17)},
      {"upgrade data short", region_body(1, 0, 1, concat({kQuant, block(0xCCC7, ByteVec(20, 1))})),
       not_enough("TileUpgrade", 0, 6 * 0x0101, 20)},
      // Indices are checked once every tile has decoded.
      {"cr index equal to the quant count",
       region_body(1, 0, 2, concat({kQuant, simple_tile(0, 0), simple_tile(1, 1)})),
       invalid(kRegionCtx, "quantIdx", "tile quant index out of range", tiles_at + 2 * 26)},
      {"no quants but a tile", region_body(0, 0, 1, simple_tile(0, 0)),
       invalid(kRegionCtx, "quantIdx", "tile quant index out of range", 20 + 26)},
      {"bad tile after an out-of-range one", region_body(1, 0, 2, concat({kQuant, simple_tile(0, 1), from_hex("00")})),
       not_enough(kHeaderCtx, 1, 6, tiles_at + 26)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The outer header is correct here, so the stream loop accepts the block and the error comes
    // from the region or its tiles.
    expect_error(decode_progressive_stream(block(0xCCC4, c.body)), c.error);
  }
}

// Streams decoded one after another into the same storage come out as if each were decoded
// alone, whatever the earlier ones left in the blocks they reuse: more tiles, more quant tables,
// a region where a context now is, more blocks.
TEST(ProgressiveBlocks, StreamsDecodedIntoKeptStorageMatchFreshDecodes) {
  ByteVec quants;
  for (int i = 0; i < 3; ++i) quants.insert(quants.end(), kQuant.begin(), kQuant.end());
  const ByteVec frame_begin = block(0xCCC1, from_hex("01000000 0100"));
  const ByteVec frame_end = block(0xCCC2, {});
  const ByteVec context = block(0xCCC3, from_hex("00 4000 01"));
  // Three tables and three tiles against one of each in the small region, so that reused lists
  // have to shrink and grow again between streams.
  const ByteVec big =
      block(0xCCC4, region_body(3, 0, 3, concat({quants, simple_tile(0, 2), simple_tile(1, 1), simple_tile(2, 0)})));
  const ByteVec small = block(0xCCC4, region_body(1, 0, 1, concat({kQuant, simple_tile(5, 0)})));
  // The order makes slots change their kind: slot 1 holds a context, then a region twice, then a
  // context again. The lone frame end leaves the other slots with old blocks, which must not
  // appear in the result. The last stream has two regions although its frame begin announces one,
  // and it still decodes.
  const std::vector<ByteVec> streams = {
      concat({kSync, context, frame_begin, big, frame_end}),
      concat({frame_begin, small, frame_end}),
      concat({frame_begin, big, frame_end}),
      concat({kSync, context, frame_begin, small, frame_end}),
      frame_end,
      concat({frame_begin, small, small, frame_end}),
  };
  std::vector<ProgressiveBlock> storage;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE(i);
    const auto fresh = decode_progressive_stream(streams[i]);
    // The result is a view of the front of the storage, valid only until the next call writes
    // there, so it is compared within the same round.
    const auto reused = decode_progressive_stream(streams[i], storage);
    ASSERT_TRUE(fresh && reused);
    // With both ends given, a difference in length fails too, which would catch old blocks counted
    // into the result.
    EXPECT_TRUE(std::equal(fresh->begin(), fresh->end(), reused->begin(), reused->end()));
  }
  // A failing stream leaves the storage usable for the next one.
  EXPECT_FALSE(decode_progressive_stream(block(0xCCC4, region_body(1, 0, 1, kQuant)), storage));
  const auto fresh = decode_progressive_stream(streams[0]);
  const auto reused = decode_progressive_stream(streams[0], storage);
  ASSERT_TRUE(fresh && reused);
  EXPECT_TRUE(std::equal(fresh->begin(), fresh->end(), reused->begin(), reused->end()));
}

TEST(ProgressiveBlocks, TruncatedAndMutatedStreamsStayInBounds) {
  const ByteVec stream = test::read_file(TESSEL_TESTDATA_DIR "/progressive-128x64.bin");
  // A cut decodes exactly when what follows the last whole block is too short to be a block.
  const std::size_t whole = decode_progressive_stream(stream).value().size();
  // Starts with 0 so that a prefix shorter than the first block still finds a boundary at or below
  // its size.
  std::vector<std::size_t> boundaries{0};
  // Finds the block ends from the length fields alone, independent of the decoder under test. It
  // relies on an intact stream: a length of 0 would never advance it.
  for (std::size_t pos = 0; pos + 6 <= stream.size();) {
    pos += static_cast<std::size_t>(stream[pos + 2] | stream[pos + 3] << 8 | stream[pos + 4] << 16 |
                                    stream[pos + 5] << 24);
    boundaries.push_back(pos);
  }
  test::for_each_prefix(stream, [&](core::Bytes prefix) {
    // The last block end that is not past the cut. The sync ends at 12, so a cut at 14 leaves 2
    // stray bytes and decodes, while a cut at 10 leaves 10 bytes from boundary 0, a block cut
    // short, and must fail.
    const std::size_t last = *std::prev(std::upper_bound(boundaries.begin(), boundaries.end(), prefix.size()));
    auto blocks = decode_progressive_stream(prefix);
    EXPECT_EQ(blocks.has_value(), prefix.size() - last < 6) << prefix.size();
    if (blocks) {
      // Even a cut that decodes has lost at least the final frame end.
      EXPECT_LT(blocks->size(), whole);
    }
  });
  test::for_each_mutation(stream, 3000, [](core::Bytes input) {
    auto blocks = decode_progressive_stream(input);
    if (blocks) {
      // Each block uses up at least its 6-byte header, so more blocks than this would mean that
      // some bytes were read twice.
      EXPECT_LE(blocks->size() * 6, input.size());
    }
  });
  // A region that counts 65535 tiles in a few bytes reserves no more than those bytes hold.
  auto many = decode_progressive_stream(block(0xCCC4, region_body(1, 0, 0xFFFF, concat({kQuant, simple_tile(0, 0)}))));
  // The first tile decodes, and the header of the second finds 0 of its 6 bytes at 25 + 26 = 51.
  expect_error(many, not_enough(kHeaderCtx, 0, 6, 25 + 26));
}

}  // namespace
}  // namespace tessel::pdu::rfx
