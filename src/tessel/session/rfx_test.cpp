// RemoteFX decoding: frames from an independent encoder against that encoder's own decoding, the
// header and frame error table, clipping, and the persistence of headers between calls.
#include "tessel/session/rfx.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace tessel::session::rfx {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pdu::InclusiveRectangle;

// A file that does not open only records a failure and yields an empty buffer, so callers go on.
// They stop at their own checks, such as the reference size or the decode result.
Bytes read_file(const std::string& name) {
  std::ifstream in(std::string(TESSEL_TESTDATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Block builders for hand-made streams.
void put16(Bytes& b, unsigned v) {
  // Low byte first, so 0xCCC0 goes out as C0 CC. The casts drop anything above bit 15.
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low half first, which together with put16 makes the whole value little-endian.
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
// The length field counts its own six-byte header (two of type, four of length) as well as the
// body. The six-byte body of sync() therefore gives a length of 12.
Bytes block(unsigned type, const Bytes& body) {
  Bytes b;
  put16(b, type);
  put32(b, static_cast<std::uint32_t>(6 + body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
// Like block(), but with two more header bytes, a constant 1 and the channel, which the length
// also counts. frame_begin has a six-byte body and announces 14; frame_end has none and announces
// 8.
Bytes channel_block(unsigned type, std::uint8_t channel, const Bytes& body) {
  Bytes b;
  put16(b, type);
  put32(b, static_cast<std::uint32_t>(8 + body.size()));
  b.push_back(1);
  b.push_back(channel);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
Bytes sync() {
  Bytes body;
  put32(body, 0xCACCACCA);
  put16(body, 0x0100);
  return block(0xCCC0, body);
}
// The error cases also use this block as filler: repeating it keeps a header group at four blocks
// while the block under test is left out.
Bytes versions() { return block(0xCCC1, {1, 1, 0x00, 0x01}); }
// Sizes are signed so that cases can announce negative ones. The cast keeps the bit pattern, so -1
// is written as FF FF. The count is a single byte, and every channel gets id 0.
Bytes channels(std::vector<std::pair<std::int16_t, std::int16_t>> sizes) {
  Bytes body{static_cast<std::uint8_t>(sizes.size())};
  for (auto [w, h] : sizes) {
    body.push_back(0);
    put16(body, static_cast<std::uint16_t>(w));
    put16(body, static_cast<std::uint16_t>(h));
  }
  return block(0xCCC2, body);
}
// The properties word packs its fields by shifts; with entropy 1 it comes to 0x2228. tile_set
// packs the same choices one bit higher above an extra lowest bit, so the two expressions cannot
// be swapped.
Bytes context(unsigned entropy = 1) {
  Bytes body{0};
  put16(body, 64);
  put16(body, (1u << 3) | (1u << 5) | (entropy << 9) | (1u << 13));
  return channel_block(0xCCC3, 0xFF, body);
}
// The index is what decode() hands back as the first half of its result, so a test can tell which
// frame was decoded.
Bytes frame_begin(std::uint32_t index) {
  Bytes body;
  put32(body, index);
  put16(body, 1);
  return channel_block(0xCCC4, 0, body);
}
Bytes frame_end() { return channel_block(0xCCC5, 0, {}); }
// Rectangles are x, y, width, height, not inclusive corners: {0, 0, 32, 64} covers x from 0 to 31.
// An empty list writes a count of 0, which the decoder takes as the whole channel.
Bytes region(std::vector<std::array<std::uint16_t, 4>> rects) {
  Bytes body{1};
  put16(body, static_cast<unsigned>(rects.size()));
  for (const auto& r : rects) {
    for (std::uint16_t v : r) put16(body, v);
  }
  put16(body, 0xCAC1);
  put16(body, 1);
  return channel_block(0xCCC6, 0, body);
}
// Positions count tiles, not pixels: x = 1 starts at pixel 64. The one quant index serves all
// three components and is zero-based, so 1 is already out of range when a set holds a single
// record.
struct TileSpec {
  std::uint16_t x = 0, y = 0;
  std::uint8_t quant = 0;
  Bytes data{0x00};  // one zero byte: every coefficient 0, a grey tile
};
// Builds a whole tile set: fixed fields, quantisation records, then one nested block per tile. The
// entropy value must agree with how the component data was coded; 1 is the one that goes with the
// RLGR1 fixture's data below.
Bytes tile_set(std::vector<TileSpec> tiles, std::size_t quants = 1, unsigned entropy = 1) {
  Bytes body;
  put16(body, 0xCAC2);
  put16(body, 0);
  put16(body, 1u | (1u << 4) | (1u << 6) | (entropy << 10) | (1u << 14));
  body.push_back(static_cast<std::uint8_t>(quants));
  body.push_back(64);
  put16(body, static_cast<unsigned>(tiles.size()));
  put32(body, 0);
  // Five bytes hold the ten 4-bit values of one record. They are all 6 here, so the order of the
  // halves within a byte does not matter, unlike in the many-tiles test, which repacks real
  // records.
  for (std::size_t i = 0; i < quants; ++i) body.insert(body.end(), {0x66, 0x66, 0x66, 0x66, 0x66});
  for (const TileSpec& t : tiles) {
    Bytes tb{t.quant, t.quant, t.quant};
    put16(tb, t.x);
    put16(tb, t.y);
    // All three lengths come before the first data byte. With the default one-byte data a tile
    // body is 3 + 4 + 6 + 3 = 16 bytes, and its block 22.
    for (int c = 0; c < 3; ++c) put16(tb, static_cast<unsigned>(t.data.size()));
    for (int c = 0; c < 3; ++c) tb.insert(tb.end(), t.data.begin(), t.data.end());
    const Bytes b = block(0xCAC3, tb);
    body.insert(body.end(), b.begin(), b.end());
  }
  return channel_block(0xCCC7, 0, body);
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A complete header group: the sync and three more blocks. Sizes stay signed here too, for the
// invalid-size cases.
Bytes headers(std::int16_t w = 128, std::int16_t h = 64) {
  return cat({sync(), versions(), channels({{w, h}}), context()});
}
// The region is fixed at the first 64 × 64 pixels whatever tiles are passed, so a tile placed
// elsewhere decodes but leaves no pixels behind.
Bytes frame(std::uint32_t index = 7, std::vector<TileSpec> tiles = {TileSpec{}}) {
  return cat({frame_begin(index), region({{0, 0, 64, 64}}), tile_set(std::move(tiles)), frame_end()});
}

// The tests count on a new image being all zero: a pixel that still reads 0 is taken as one the
// decoder did not touch.
DecodedImage image(std::uint16_t w, std::uint16_t h) {
  return std::move(DecodedImage::create(PixelFormat::RgbA32, w, h)).value();
}

// Rows are packed without padding and c is the byte within the pixel, 3 being alpha for the images
// made by image(). In a 128-wide image, (31, 63) starts at byte (63 * 128 + 31) * 4 = 32380.
std::uint8_t pixel(const DecodedImage& img, std::size_t x, std::size_t y, std::size_t c) {
  return img.data()[(y * img.width() + x) * 4 + c];
}

TEST(RfxDecoding, MatchesTheIndependentEncodersReconstruction) {
  for (const char* name : {"rfx_rlgr1_200x136", "rfx_rlgr3_200x136"}) {
    SCOPED_TRACE(name);
    const Bytes stream = read_file(std::string(name) + ".rfx");
    const Bytes reference = read_file(std::string(name) + ".rgba");
    // This must stop the test: the loop below runs over the reference's size and indexes the image
    // with it, so an empty reference would compare nothing and a longer one would read past the
    // image.
    ASSERT_EQ(reference.size(), 200u * 136 * 4);
    DecodedImage img = image(200, 136);
    DecodingContext ctx;
    core::ReadCursor cursor(stream);
    const auto r = ctx.decode(img, InclusiveRectangle{{0, 0, 199, 135}}, cursor);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->first, 0u);
    EXPECT_EQ(r->second, (InclusiveRectangle{{0, 0, 199, 135}}));
    // The payload is headers and a single frame, so nothing may be left over for another call.
    EXPECT_TRUE(cursor.is_empty());
    // Entropy decoding, dequantisation and the transform are exact integer steps; only the final
    // fixed-point colour conversion may round differently in the reference decoder, by one step.
    int worst = 0;
    // Counts colour bytes, not pixels. The limit is a tenth of all 108800 bytes, 10880, while
    // alpha is skipped, so it allows about 13% of the 81600 bytes compared.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
      if (i % 4 == 3) continue;
      const int d = std::abs(int(img.data()[i]) - int(reference[i]));
      worst = std::max(worst, d);
      differing += d != 0;
    }
    EXPECT_LE(worst, 1);
    EXPECT_LT(differing, reference.size() / 10);
  }
}

// FNV-1a over the image, which pins the decoder's output to the byte.
std::uint64_t fingerprint(std::span<const std::uint8_t> bytes) {
  // The multiplication is meant to wrap modulo 2^64, hence the unsigned type. Each step depends on
  // the one before, so moved bytes change the result as well as altered ones.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

// Our own output, pinned: the same pixels whatever the image's byte order.
TEST(RfxDecoding, OutputIsPinnedInEveryByteOrder) {
  const struct {
    const char* name;
    std::uint64_t rgba;
  } cases[] = {{"rfx_rlgr1_200x136", 0x82e2cf55b36909d8ull}, {"rfx_rlgr3_200x136", 0xa566137f8d970c86ull}};
  for (const auto& c : cases) {
    const Bytes stream = read_file(std::string(c.name) + ".rfx");
    for (PixelFormat format : {PixelFormat::RgbA32, PixelFormat::BgrX32, PixelFormat::ARgb32}) {
      {
        SCOPED_TRACE(std::string(c.name) + " format " + std::to_string(int(format)));
        DecodedImage img = std::move(DecodedImage::create(format, 200, 136)).value();
        DecodingContext ctx;
        core::ReadCursor cursor(stream);
        ASSERT_TRUE(ctx.decode(img, InclusiveRectangle{{0, 0, 199, 135}}, cursor));
        const graphics::ChannelLayout l = graphics::channel_layout(format);
        Bytes rgba(img.data().size());
        // Puts the bytes back into R, G, B, A order by the format's own offsets, so that one
        // pinned value serves all three formats. The fourth byte is hashed too: a format that
        // filled it differently would fail.
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
          rgba[i] = img.data()[i + l.red];
          rgba[i + 1] = img.data()[i + l.green];
          rgba[i + 2] = img.data()[i + l.blue];
          rgba[i + 3] = img.data()[i + l.alpha];
        }
        // On a mismatch the actual hash is printed in hex, ready to replace the pinned value when
        // a change of output is intended.
        EXPECT_EQ(fingerprint(rgba), c.rgba) << std::hex << fingerprint(rgba);
      }
    }
  }
}

// Both calls share one context and one cursor. The first must stop right after its frame, and the
// second must carry on from there.
TEST(RfxDecoding, HeadersPersistAndFramesDecodeOneCallEach) {
  const Bytes stream = read_file("rfx_rlgr3_two_frames_64x64.rfx");
  const Bytes reference = read_file("rfx_rlgr3_two_frames_64x64.rgba");
  DecodedImage img = image(64, 64);
  DecodingContext ctx;
  core::ReadCursor cursor(stream);
  const auto first = ctx.decode(img, InclusiveRectangle{{0, 0, 63, 63}}, cursor);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->first, 0u);
  ASSERT_FALSE(cursor.is_empty());
  // A fresh image, so that the pixels checked below can only come from the second call.
  DecodedImage second_img = image(64, 64);
  const auto second = ctx.decode(second_img, InclusiveRectangle{{0, 0, 63, 63}}, cursor);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->first, 1u);
  EXPECT_TRUE(cursor.is_empty());
  // 97 leaves 1 when divided by 4, so successive samples step through red, green, blue and alpha;
  // the alpha ones are skipped.
  for (std::size_t i = 0; i < reference.size(); i += 97) {
    if (i % 4 != 3) {
      EXPECT_NEAR(second_img.data()[i], reference[i], 1) << i;
    }
  }
}

TEST(RfxDecoding, HeaderAndFrameErrors) {
  struct Case {
    const char* name;
    Bytes stream;
    const char* context;  // the error's context
    // Set only where several cases share one context string, "rfx::DecodingContext", and just the
    // text tells which block type was refused.
    std::optional<std::string> reason;
  };
  // A header group is a sync and three more blocks in any order. The cases with a missing header
  // repeat versions() to reach that count, since a shorter group fails earlier with "decode
  // headers". The cut cases end inside a block or before the next one, and the context names the
  // step that ran out of bytes. Bytes C6 CC, for example, are the type of a region block with
  // nothing after it.
  const Case cases[] = {
      {"frame before any header", frame(), "no RFX channel found", {}},
      {"no context", cat({sync(), versions(), channels({{64, 64}}), versions()}), "context header is missing", {}},
      {"no channels", cat({sync(), context(), versions(), versions()}), "channels header is missing", {}},
      {"empty channel list", cat({sync(), context(), versions(), channels({})}), "no RFX channel announced", {}},
      {"sync inside the header group", cat({sync(), context(), sync(), versions()}), "unexpected RFX block type", {}},
      {"header group only", headers(), "decode block", {}},
      {"cut header group", cat({sync(), versions()}), "decode headers", {}},
      {"empty payload", Bytes{}, "decode block", {}},
      {"region first", region({}), "rfx::DecodingContext", "unexpected RFX block type: Region"},
      {"tile set first", tile_set({}), "rfx::DecodingContext", "unexpected RFX block type: Extension"},
      {"frame end first", frame_end(), "rfx::DecodingContext", "unexpected RFX block type: FrameEnd"},
      {"negative width", cat({headers(-1, 64), frame()}), "invalid width", {}},
      {"negative height", cat({headers(64, -1), frame()}), "invalid height", {}},
      {"tile set before region",
       cat({headers(), frame_begin(1), tile_set({}), frame_end()}),
       "unexpected block type",
       {}},
      {"region twice",
       cat({headers(), frame_begin(1), region({}), region({}), frame_end()}),
       "unexpected block type",
       {}},
      {"no frame end",
       cat({headers(), frame_begin(1), region({}), tile_set({}), frame_begin(2)}),
       "unexpected block type",
       {}},
      {"cut region", cat({headers(), frame_begin(1), Bytes{0xC6, 0xCC}}), "decode region", {}},
      {"cut tile set", cat({headers(), frame_begin(1), region({}), Bytes{0xC7}}), "decode tile_set", {}},
      {"cut frame end", cat({headers(), frame_begin(1), region({}), tile_set({})}), "decode frame_end", {}},
      {"empty component data", cat({headers(), frame(1, {TileSpec{0, 0, 0, {}}})}), "decode_component", {}},
      {"quantization index past the list",
       cat({headers(), frame(1, {TileSpec{0, 0, 1}})}),
       "RFX tile quantization index out of range",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Image and context are new for each case: headers stored by an earlier one would let "frame
    // before any header" get past the error it expects.
    DecodedImage img = image(128, 64);
    DecodingContext ctx;
    core::ReadCursor cursor(c.stream);
    const auto r = ctx.decode(img, InclusiveRectangle{{0, 0, 127, 63}}, cursor);
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().context(), c.context);
    if (c.reason) {
      const auto* reason = r.error().kind().get<SessionErrorKind::Reason>();
      ASSERT_NE(reason, nullptr);
      EXPECT_EQ(reason->text, *c.reason);
    }
  }
}

TEST(RfxDecoding, FailedHeaderGroupKeepsTheStoredHeaders) {
  DecodedImage img = image(128, 64);
  DecodingContext ctx;
  const Bytes good = cat({headers(128, 64), frame(1)});
  core::ReadCursor c1(good);
  ASSERT_TRUE(ctx.decode(img, InclusiveRectangle{{0, 0, 127, 63}}, c1));

  // The group carries a channel list but no context. If the decoder stored the list as soon as it
  // was read, the -5 sizes would replace the good ones and the next frame would fail, so a group
  // has to take effect as a whole or not at all.
  const Bytes bad = cat({sync(), channels({{-5, -5}}), versions(), versions()});
  core::ReadCursor c2(bad);
  EXPECT_STREQ(ctx.decode(img, InclusiveRectangle{{0, 0, 127, 63}}, c2).error().context(), "context header is missing");

  // No headers here: this frame can only decode with those kept from the first call.
  const Bytes next = frame(2, {TileSpec{1, 0}});
  core::ReadCursor c3(next);
  const auto r = ctx.decode(img, InclusiveRectangle{{0, 0, 127, 63}}, c3);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->first, 2u);
  // The rectangle follows the region, not the tiles. The only tile covers x from 64 to 127, yet
  // the result is the region's 0 to 63.
  EXPECT_EQ(r->second, (InclusiveRectangle{{0, 0, 63, 63}}));
}

TEST(RfxDecoding, TilesAreClippedToTheRegion) {
  // The region covers the first tile's left half and nothing of the second; the grey tiles only
  // reach the pixels inside it.
  DecodedImage img = image(128, 64);
  DecodingContext ctx;
  const Bytes stream = cat({headers(128, 64), frame_begin(3), region({{0, 0, 32, 64}}),
                            tile_set({TileSpec{0, 0}, TileSpec{1, 0}}), frame_end()});
  core::ReadCursor cursor(stream);
  const auto r = ctx.decode(img, InclusiveRectangle{{0, 0, 127, 63}}, cursor);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->second, (InclusiveRectangle{{0, 0, 31, 63}}));
  // Coefficients of 0 come out as mid-grey, 128 in each colour. (31, 63) is the last pixel inside
  // the region and (32, 0) lies just outside it, though in the same tile.
  EXPECT_EQ(pixel(img, 31, 63, 0), 128);
  EXPECT_EQ(pixel(img, 31, 63, 3), 255);
  EXPECT_EQ(pixel(img, 32, 0, 0), 0);
  EXPECT_EQ(pixel(img, 100, 10, 0), 0);

  // A region without rectangles covers the whole channel.
  const Bytes whole = cat({frame_begin(4), region({}), tile_set({TileSpec{1, 0}}), frame_end()});
  core::ReadCursor c2(whole);
  const auto w = ctx.decode(img, InclusiveRectangle{{0, 0, 127, 63}}, c2);
  ASSERT_TRUE(w);
  // The whole channel is reported although only the second tile was sent. The pixel checked next
  // lies in that tile and was still 0 after the first frame.
  EXPECT_EQ(w->second, (InclusiveRectangle{{0, 0, 127, 63}}));
  EXPECT_EQ(pixel(img, 100, 10, 1), 128);
}

// The tiles of a fixture's frame, with their component data borrowed from `stream`.
pdu::rfx::TileSetPdu fixture_tile_set(const Bytes& stream) {
  core::ReadCursor cursor(stream);
  while (!cursor.is_empty()) {
    auto block = pdu::rfx::Block::decode(cursor);
    if (!block) break;
    if (const auto* c = block->get<pdu::rfx::CodecChannel>()) {
      // Returned by value because the set lives inside the block of this loop pass. Its tiles
      // still point into the stream, which must outlive the result.
      if (const auto* set = c->get<pdu::rfx::TileSetPdu>()) return *set;
    }
  }
  // Reached when the blocks run out or one fails to decode. The caller has to check for an empty
  // tile list before using it.
  ADD_FAILURE() << "no tile set";
  return {};
}

TEST(RfxDecoding, ManyTilesDecodeInOrderAcrossWorkers) {
  // 280 tiles (two batches) made of the fixture's tiles; each must land exactly as the fixture's own frame has
  // it, whether decoded on the calling thread alone or with workers, each tile once or in runs of equal tiles
  // (decoded once a run).
  const Bytes fixture = read_file("rfx_rlgr1_200x136.rfx");
  // 200 × 136 rounded up to whole tiles: four columns by three rows.
  DecodedImage small = image(256, 192);
  {
    DecodingContext ctx;
    core::ReadCursor cursor(fixture);
    ASSERT_TRUE(ctx.decode(small, InclusiveRectangle{{0, 0, 255, 191}}, cursor));
  }
  const pdu::rfx::TileSetPdu source = fixture_tile_set(fixture);
  // Besides catching a bad fixture, this keeps the modulo by the tile count below from dividing by
  // zero.
  ASSERT_FALSE(source.tiles.empty());

  const std::uint16_t columns = 20, rows = 14;
  for (const auto& [run, bad_tile] : {std::pair<std::size_t, std::optional<std::size_t>>{1, {}},
                                      {1, 265},
                                      {3, {}},
                                      {3, 264},
                                      {3, 265}}) {
    SCOPED_TRACE(::testing::Message() << "runs of " << run << (bad_tile ? ", with a bad tile" : ", all good"));
    // As many tiles as a run holds go bad from the one named: with runs of three, from 264 a whole
    // run (decoded once, failing once), from 265 the end of one run and the start of the next.
    auto fixture_tile = [&](std::size_t i) -> const pdu::rfx::Tile& {
      // Neighbouring indices share a source tile: with runs of three, 264, 265 and 266 all divide
      // to 88. The modulo starts the fixture's tiles over when they run out.
      return source.tiles[(i / run) % source.tiles.size()];
    };
    Bytes body;
    put16(body, 0xCAC2);
    put16(body, 0);
    // Component bytes are copied from the fixture as they are, so the entropy bits must name the
    // coder it was made with.
    put16(body, 1u | (1u << 4) | (1u << 6) | (1u << 10) | (1u << 14));
    body.push_back(static_cast<std::uint8_t>(source.quants.size()));
    body.push_back(64);
    put16(body, columns * rows);
    put32(body, 0);
    for (const auto& q : source.quants) {
      // The order here is the wire order, two values to a byte with the first in the low half: ll3
      // = 6 and lh3 = 7 give 0x76. Swapping any two would dequantise the copied data wrongly.
      const std::uint8_t v[] = {q.ll3, q.lh3, q.hl3, q.hh3, q.lh2, q.hl2, q.hh2, q.lh1, q.hl1, q.hh1};
      for (int k = 0; k < 5; ++k) body.push_back(static_cast<std::uint8_t>(v[2 * k] | (v[2 * k + 1] << 4)));
    }
    for (std::size_t i = 0; i < std::size_t{columns} * rows; ++i) {
      const pdu::rfx::Tile& t = fixture_tile(i);
      // Only the Y quantisation index is spoiled; the data stays the same. With runs of three and
      // a bad tile at 265, tile 264 has the same data as 265 but a good index, so treating tiles
      // as equal by data alone would mix them up. The sum must fit a byte, so the fixture's own
      // indices have to stay below 56.
      const std::uint8_t bad = bad_tile && i >= *bad_tile && i < *bad_tile + run ? 200 : 0;
      Bytes tb{static_cast<std::uint8_t>(t.y_quant_index + bad), t.cb_quant_index, t.cr_quant_index};
      // Tiles are laid out row by row: 265 lands in column 5 of row 13.
      put16(tb, static_cast<unsigned>(i % columns));
      put16(tb, static_cast<unsigned>(i / columns));
      for (const core::Bytes d : {t.y_data, t.cb_data, t.cr_data}) put16(tb, static_cast<unsigned>(d.size()));
      for (const core::Bytes d : {t.y_data, t.cb_data, t.cr_data}) tb.insert(tb.end(), d.begin(), d.end());
      const Bytes b = block(0xCAC3, tb);
      body.insert(body.end(), b.begin(), b.end());
    }
    const Bytes stream = cat(
        {headers(columns * 64, rows * 64), frame_begin(9), region({}), channel_block(0xCCC7, 0, body), frame_end()});

    // Workers and tile store made ahead of the frame, or by it: the same pixels either way.
    for (const auto& [workers, prepared] : {std::pair<std::size_t, bool>{0, false}, {0, true}, {3, false}, {3, true}}) {
      SCOPED_TRACE(::testing::Message() << workers << " workers" << (prepared ? ", prepared" : ""));
      DecodedImage big = image(columns * 64, rows * 64);
      DecodingContext ctx;
      // Must come before prepare(), which makes nothing when no workers are allowed.
      ctx.set_worker_limit(workers);
      if (prepared) {
        const std::span<const std::uint8_t> store = ctx.prepare();
        EXPECT_EQ(ctx.workers_made(), workers > 0);
        EXPECT_EQ(store.empty(), workers == 0);
        EXPECT_TRUE(ctx.prepare().empty()) << "made once";
      }
      core::ReadCursor cursor(stream);
      const auto r = ctx.decode(big, InclusiveRectangle{{0, 0, columns * 64 - 1, rows * 64 - 1}}, cursor);
      // Holds for failing frames as well: the workers are made on the way, whether or not a tile
      // turns out bad.
      EXPECT_EQ(ctx.workers_made(), workers > 0);
      // Tiles ahead of the first bad one must reach the image, and nothing from it on may. With a
      // bad tile at 265 and runs of one, 0 to 264 are drawn, while 266 to 279 stay blank although
      // they are good. Workers may finish in another order, but the image must not show it.
      const std::size_t applied = bad_tile.value_or(std::size_t{columns} * rows);
      if (bad_tile) {
        ASSERT_FALSE(r);
        EXPECT_STREQ(r.error().context(), "RFX tile quantization index out of range");
      } else {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->second, (InclusiveRectangle{{0, 0, columns * 64 - 1, rows * 64 - 1}}));
      }
      for (std::size_t i = 0; i < std::size_t{columns} * rows; ++i) {
        const pdu::rfx::Tile& t = fixture_tile(i);
        const std::size_t bx = (i % columns) * 64, by = (i / columns) * 64;
        bool same = true, blank = true;
        // Samples 10 rows by 13 columns, 130 pixels a tile, which keeps the many combinations
        // quick.
        for (std::size_t y = 0; y < 64; y += 7) {
          for (std::size_t x = 0; x < 64; x += 5) {
            // Only the fixture frame's region (two rectangles) holds its decoded pixels.
            const std::size_t sx = t.x_index * 64 + x, sy = t.y_index * 64 + y;
            const bool in_region = (sx < 200 && sy < 70) || (sx >= 30 && sx < 180 && sy >= 70 && sy < 136);
            for (std::size_t c = 0; c < 3; ++c) {
              const std::uint8_t got = pixel(big, bx + x, by + y, c);
              // Pixels outside the fixture's region are not compared, as the small image never
              // received them. The blank check below does take in every sample.
              if (in_region) same &= got == pixel(small, sx, sy, c);
              blank &= got == 0;
            }
          }
        }
        if (i < applied) {
          EXPECT_TRUE(same) << "tile " << i;
        } else {
          EXPECT_TRUE(blank) << "tile " << i;
        }
      }
    }
  }
}

TEST(RfxClipping, RectanglesAreOffsetAndClamped) {
  struct Case {
    const char* name;
    pdu::rfx::RfxRectangle rect;
    std::uint16_t left, top, width, height;
    InclusiveRectangle expected;
  };
  // Input is x, y, width, height and the result has inclusive corners: 10 + 30 - 1 = 39. In the
  // clamped case 50 + 100 passes the width of 80, so the right edge becomes 79. For the zero-width
  // channel, 0 - 1 wraps to 65535 in 16 bits, which fits the expected edge of 309 being left
  // alone.
  const Case cases[] = {
      {"inside", {10, 20, 30, 40}, 0, 0, 100, 100, {{10, 20, 39, 59}}},
      {"offset by the destination", {10, 20, 30, 40}, 5, 6, 100, 100, {{15, 26, 44, 65}}},
      {"clamped to the channel", {50, 50, 100, 100}, 0, 0, 80, 60, {{50, 50, 79, 59}}},
      {"zero width channel does not clamp", {300, 0, 10, 10}, 0, 0, 0, 100, {{300, 0, 309, 9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const graphics::Region region = clipping_rectangles(std::span(&c.rect, 1), c.left, c.top, c.width, c.height);
    // Has to stop the test, since the next line indexes the first rectangle.
    ASSERT_EQ(region.rectangles.size(), 1u);
    EXPECT_EQ(region.rectangles[0], c.expected);
  }
}

}  // namespace
}  // namespace tessel::session::rfx
