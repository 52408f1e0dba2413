// ClearCodec bitmaps on hand-built streams whose meaning is spelled out beside them: the stream
// header and glyph checks, each layer and V-bar kind, the caches across bitmaps, and failures.
#include "tessel/graphics/clearcodec/clearcodec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tessel/graphics/clearcodec/test_encoder.hpp"
#include "tessel/pdu/codecs/test_support.hpp"

namespace tessel::graphics::clearcodec {
namespace {

using pdu::test::ByteVec;
using pdu::test::concat;
using pdu::test::expect_error;
using pdu::test::from_hex;
using pdu::test::invalid;
using test_encoder::bitmap_stream;
using test_encoder::put_u16;
using test_encoder::subcodec_entry;

constexpr const char* kDecodeCtx = "tessel_graphics::clearcodec::ClearCodecDecoder::decode";
constexpr const char* kBandsCtx = "tessel_graphics::clearcodec::ClearCodecDecoder::apply_bands";
constexpr const char* kSubcodecCtx = "tessel_graphics::clearcodec::ClearCodecDecoder::apply_subcodecs";

constexpr std::uint8_t kIndex = 0x01;
constexpr std::uint8_t kHit = 0x02;
constexpr std::uint8_t kReset = 0x04;

const ByteVec kNone;

ByteVec residual_run(std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint32_t n) {
  ByteVec out;
  test_encoder::put_residual_run(out, b, g, r, n);
  return out;
}

// A band header over columns x0..x1 and rows y0..y1 on a background colour.
ByteVec band(std::uint16_t x0, std::uint16_t x1, std::uint16_t y0, std::uint16_t y1, ByteVec bkg) {
  ByteVec out;
  for (std::uint16_t v : {x0, x1, y0, y1}) put_u16(out, v);
  return concat({out, bkg});
}
ByteVec full_hit(std::uint16_t index) {
  ByteVec out;
  put_u16(out, 0x8000 | index);
  return out;
}
ByteVec short_hit(std::uint16_t index, std::uint8_t y_on) {
  ByteVec out;
  put_u16(out, 0x4000 | index);
  out.push_back(y_on);
  return out;
}
// A short miss of rows y_on .. y_on + pixels / 3 - 1.
ByteVec short_miss(std::uint8_t y_on, const ByteVec& pixels) {
  ByteVec out;
  put_u16(out, static_cast<std::uint16_t>((y_on + pixels.size() / 3) << 8 | y_on));
  return concat({out, pixels});
}

// Pixels from "BBGGRR" triples with alpha 0xFF, or "-" for a pixel left transparent black.
ByteVec px(std::initializer_list<const char*> pixels) {
  ByteVec out;
  for (const char* p : pixels) {
    const ByteVec bgr = std::string_view(p) == "-" ? ByteVec{0, 0, 0} : from_hex(p);
    out.insert(out.end(), bgr.begin(), bgr.end());
    out.push_back(std::string_view(p) == "-" ? 0 : 0xFF);
  }
  return out;
}

ByteVec repeat(const ByteVec& unit, std::size_t n) {
  ByteVec out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

struct Case {
  const char* name;
  ByteVec stream;
  std::uint16_t width;
  std::uint16_t height;
  ByteVec expected;  // on success
  const char* context = nullptr;
  const char* field = nullptr;
  const char* reason = nullptr;
  core::Offset offset = std::nullopt;
};

// Blue, green, red, alpha pixels as red, green, blue, alpha.
ByteVec to_rgba(ByteVec pixels) {
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
  return pixels;
}

// Decodes into the middle of a larger image (rows 3 pixels wider, starting at row 1, column 2,
// every other byte 0xEE) and answers the bitmap's pixels, or fails if a byte outside it changed.
core::DecodeResult<ByteVec> decode_in_image(ClearCodecDecoder& decoder, const ByteVec& stream, std::uint16_t width,
                                            std::uint16_t height) {
  const std::size_t stride = 4 * (std::size_t{width} + 3);
  const std::size_t offset = stride + 8;
  ByteVec image(offset + stride * (std::size_t{height} + 1), 0xEE);
  TESSEL_TRY(decoder.decode_to(stream, width, height, image.data() + offset, stride));
  ByteVec pixels;
  for (std::size_t y = 0; y < height; ++y) {
    std::uint8_t* row = image.data() + offset + y * stride;
    pixels.insert(pixels.end(), row, row + 4 * std::size_t{width});
    std::fill_n(row, 4 * std::size_t{width}, 0xEE);
  }
  EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](std::uint8_t b) { return b == 0xEE; }))
      << "a byte outside the bitmap was written";
  return pixels;
}

// Each case through a decoder of either order, into a buffer of its own and in place in a larger
// image: the same pixels, or the same failure.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    for (const PixelOrder order : {PixelOrder::Bgra, PixelOrder::Rgba}) {
      SCOPED_TRACE(std::string(c.name) + (order == PixelOrder::Rgba ? " (rgba)" : ""));
      ClearCodecDecoder decoder(order);
      auto out = decoder.decode(c.stream, c.width, c.height);
      ClearCodecDecoder in_place(order);
      auto drawn = decode_in_image(in_place, c.stream, c.width, c.height);
      if (c.context == nullptr) {
        ASSERT_TRUE(out) << out.error().debug();
        EXPECT_EQ(*out, order == PixelOrder::Rgba ? to_rgba(c.expected) : c.expected);
        ASSERT_TRUE(drawn) << drawn.error().debug();
        EXPECT_EQ(*drawn, *out);
      } else {
        expect_error(out, invalid(c.context, c.field, c.reason, c.offset));
        expect_error(drawn, invalid(c.context, c.field, c.reason, c.offset));
      }
    }
  }
}

TEST(ClearCodecDecoder, HeaderGlyphAndSizeChecks) {
  const ByteVec index_4000 = from_hex("01 00 A00F");
  run_cases({
      {"no payload: transparent black", from_hex("00 00"), 3, 2, ByteVec(24, 0)},
      {"hit without index", from_hex("02 00"), 1, 1, {}, kDecodeCtx, "flags", "GLYPH_HIT without GLYPH_INDEX", 2},
      {"hit on an empty slot",
       from_hex("03 00 0500"),
       1,
       1,
       {},
       kDecodeCtx,
       "glyphIndex",
       "glyph cache miss on hit",
       4},
      {"index 3999", from_hex("01 00 9F0F"), 1, 1, ByteVec(4, 0)},
      {"index 4000", index_4000, 1, 1, {}, kDecodeCtx, "glyphIndex", "glyph index out of range 0-3999", 4},
      // The offset is all that the stream decode consumed, payload included.
      {"index 4000 with a payload",
       bitmap_stream(kIndex, 4000, residual_run(1, 2, 3, 1), kNone, kNone),
       1,
       1,
       {},
       kDecodeCtx,
       "glyphIndex",
       "glyph index out of range 0-3999",
       20},
      {"8192 wide", from_hex("00 00"), 8192, 1, ByteVec(8192 * 4, 0)},
      {"8193 wide",
       from_hex("00 00"),
       8193,
       1,
       {},
       kDecodeCtx,
       "dimensions",
       "width or height exceeds 8192-pixel decoder limit"},
      {"8193 high",
       from_hex("00 00"),
       1,
       8193,
       {},
       kDecodeCtx,
       "dimensions",
       "width or height exceeds 8192-pixel decoder limit"},
  });
  // Errors of the stream parser pass through unchanged.
  ClearCodecDecoder decoder;
  expect_error(decoder.decode(from_hex("01 00"), 1, 1), pdu::test::not_enough("ClearCodecBitmapStream", 0, 2, 2));
}

TEST(ClearCodecDecoder, Layers) {
  const ByteVec a = from_hex("0A0B0C");
  const ByteVec b = from_hex("1A1B1C");
  // RLEX palette [A, B]: with two colours the index byte holds the stop index in bit 0 and the
  // suite depth above it.
  const ByteVec rlex_ab = concat({{2}, a, b});
  // An NSCodec stream of 4 × 4 (41 bytes, inside the 48 that a subcodec of 4 × 4 may take): luma
  // 12 × 0x0A then 4 × 0x14, neutral chroma, each plane run-length coded; no alpha.
  const ByteVec nscodec = from_hex(
      "07000000 07000000 07000000 00000000 01 00 0000"
      "| 0A 0A 0A 14141414 | 00 00 0A 00000000 | 00 00 0A 00000000");

  run_cases({
      {"residual longer than the image", bitmap_stream(0, {}, residual_run(1, 2, 3, 10), kNone, kNone), 2, 2,
       repeat(px({"010203"}), 4)},
      {"residual of 4 G pixels", bitmap_stream(0, {}, residual_run(1, 2, 3, 0xFFFFFFFF), kNone, kNone), 3, 1,
       repeat(px({"010203"}), 3)},
      {"residual shorter than the image",
       bitmap_stream(0, {}, concat({residual_run(1, 2, 3, 1), residual_run(4, 5, 6, 1)}), kNone, kNone), 3, 1,
       px({"010203", "040506", "-"})},
      // Band rows 0..4 on background K; the miss covers rows 2 and 3.
      {"short V-bar miss",
       bitmap_stream(0, {}, kNone,
                     concat({band(0, 0, 0, 4, from_hex("4B4B4B")), short_miss(2, from_hex("010101 020202"))}), kNone),
       1, 5, px({"4B4B4B", "4B4B4B", "010101", "020202", "4B4B4B"})},
      {"band below the image is cut",
       bitmap_stream(0, {}, kNone, concat({band(0, 0, 1, 4, from_hex("4B4B4B")), short_miss(0, from_hex("010101"))}),
                     kNone),
       1, 3, px({"-", "010101", "4B4B4B"})},
      {"full V-bar hit on an empty slot",
       bitmap_stream(0, {}, kNone, concat({band(0, 0, 0, 0, from_hex("000000")), full_hit(5)}), kNone),
       1,
       1,
       {},
       kBandsCtx,
       "vbarIndex",
       "V-bar cache miss on hit"},
      {"short V-bar hit on an empty slot",
       bitmap_stream(0, {}, kNone, concat({band(0, 0, 0, 0, from_hex("000000")), short_hit(5, 0)}), kNone),
       1,
       1,
       {},
       kBandsCtx,
       "shortVbarIndex",
       "short V-bar cache miss on hit"},
      // Three cached pixels do not fit a band two rows high.
      {"short V-bar hit taller than its band",
       bitmap_stream(0, {}, kNone,
                     concat({band(0, 0, 0, 2, from_hex("000000")), short_miss(0, from_hex("010101 020202 030303")),
                             band(1, 1, 0, 1, from_hex("000000")), short_hit(0, 0)}),
                     kNone),
       2,
       3,
       {},
       kBandsCtx,
       "shortVBarYOn",
       "y_on + pixel_count exceeds band height"},
      {"raw subcodec of 12 bytes for 2 × 2",
       bitmap_stream(0, {}, kNone, kNone, subcodec_entry(1, 0, 2, 2, 0, from_hex("010101 020202 030303 040404"))), 3, 2,
       px({"-", "010101", "020202", "-", "030303", "040404"})},
      {"raw subcodec of 11 bytes",
       bitmap_stream(0, {}, kNone, kNone, subcodec_entry(0, 0, 2, 2, 0, ByteVec(11, 1))),
       2,
       2,
       {},
       kSubcodecCtx,
       "bitmapData",
       "raw subcodec data too short"},
      {"raw subcodec of 13 bytes",
       bitmap_stream(0, {}, kNone, kNone, subcodec_entry(0, 0, 2, 2, 0, ByteVec(13, 1))),
       2,
       2,
       {},
       kSubcodecCtx,
       "bitmapDataByteCount",
       "subcodec data exceeds region limit"},
      {"subcodec past the right edge",
       bitmap_stream(0, {}, kNone, kNone, subcodec_entry(1, 0, 2, 1, 0, ByteVec(6))),
       2,
       1,
       {},
       kSubcodecCtx,
       "subcodec",
       "region exceeds surface bounds"},
      {"subcodec past the bottom edge",
       bitmap_stream(0, {}, kNone, kNone, subcodec_entry(0, 1, 1, 2, 0, ByteVec(6))),
       2,
       2,
       {},
       kSubcodecCtx,
       "subcodec",
       "region exceeds surface bounds"},
      // 65535 + 2 would be 1 in 16 bits.
      {"subcodec x + w beyond 16 bits",
       bitmap_stream(0, {}, kNone, kNone, subcodec_entry(0xFFFF, 0, 2, 1, 0, ByteVec(6))),
       2,
       1,
       {},
       kSubcodecCtx,
       "subcodec",
       "region exceeds surface bounds"},
      // Start 0, stop 1 (suite depth 1), run 3: three A, then A and B.
      {"RLEX run then suite",
       bitmap_stream(0, {}, kNone, kNone, subcodec_entry(0, 0, 5, 1, 2, concat({rlex_ab, from_hex("03 03")}))), 5, 1,
       px({"0A0B0C", "0A0B0C", "0A0B0C", "0A0B0C", "1A1B1C"})},
      {"RLEX run of 4 G pixels",
       bitmap_stream(0, {}, kNone, kNone,
                     subcodec_entry(0, 0, 2, 2, 2, concat({{1}, a, from_hex("FF FFFF FFFFFFFF")}))),
       2, 2, repeat(px({"0A0B0C"}), 4)},
      // RLEX reaches two of three pixels; the third keeps the residual colour.
      {"RLEX over the residual",
       bitmap_stream(0, {}, residual_run(7, 7, 7, 3), kNone,
                     subcodec_entry(0, 0, 3, 1, 2, concat({rlex_ab, from_hex("00 01")}))),
       3, 1, px({"0A0B0C", "0A0B0C", "070707"})},
      {"NSCodec rectangle", bitmap_stream(0, {}, kNone, kNone, subcodec_entry(1, 0, 4, 4, 1, nscodec)), 5, 4,
       concat({repeat(concat({px({"-"}), repeat(px({"0A0A0A"}), 4)}), 3), px({"-"}), repeat(px({"141414"}), 4)})},
      // An NSCodec stream may not take more than 3 bytes per pixel of its region either.
      {"NSCodec larger than its region",
       bitmap_stream(0, {}, kNone, kNone, subcodec_entry(0, 0, 4, 4, 1, concat({nscodec, ByteVec(8)}))),
       4,
       4,
       {},
       kSubcodecCtx,
       "bitmapDataByteCount",
       "subcodec data exceeds region limit"},
      {"NSCodec errors pass through",
       bitmap_stream(0, {}, kNone, kNone, subcodec_entry(0, 0, 2, 2, 1, ByteVec(12, 0))),
       2,
       2,
       {},
       "tessel_graphics::clearcodec::nscodec::decode",
       "bitmapData",
       "NSCodec stream is shorter than its header"},
      // The region is full after the first segment, but the data after it are still checked.
      {"RLEX segment error after the region is full",
       bitmap_stream(0, {}, kNone, kNone, subcodec_entry(0, 0, 4, 1, 2, concat({rlex_ab, from_hex("00 05 02 01")}))),
       4,
       1,
       {},
       "tessel_pdu::codecs::clearcodec::rlex::decode_multi_palette_segments",
       "rlexSuiteDepth",
       "suite depth exceeds stop index",
       10},
      // A good rectangle, then one with an unknown subcodec id: the whole bitmap fails.
      {"subcodec header error after a good rectangle",
       bitmap_stream(0, {}, kNone, kNone,
                     concat({subcodec_entry(0, 0, 1, 1, 0, from_hex("010101")), subcodec_entry(0, 0, 1, 1, 3, {})})),
       1,
       1,
       {},
       "tessel_pdu::codecs::clearcodec::subcodec::SubcodecId::from_u8",
       "subCodecId",
       "unknown subcodec ID"},
      {"RLEX parser errors pass through",
       bitmap_stream(0, {}, kNone, kNone, subcodec_entry(0, 0, 2, 2, 2, from_hex("00"))),
       2,
       2,
       {},
       "tessel_pdu::codecs::clearcodec::rlex::decode_rlex",
       "paletteCount",
       "palette count is 0",
       1},
  });
}

// A picture of runs of every length from 1 to 20 (one colour each, crossing rows), coded as
// residual runs and as an RLEX rectangle inside a larger bitmap, decodes back to itself: the run
// fills write every pixel of a run and none past it, nor past a row of the rectangle.
TEST(ClearCodecDecoder, RunsOfEveryLengthRoundTrip) {
  constexpr std::size_t kW = 13, kH = 17;
  ByteVec picture;
  std::uint8_t shade = 0;
  for (std::size_t n = 1; picture.size() < 4 * kW * kH; n = n % 20 + 1, shade = static_cast<std::uint8_t>(shade + 11)) {
    for (std::size_t i = 0; i < n && picture.size() < 4 * kW * kH; ++i) {
      picture.insert(picture.end(),
                     {shade, static_cast<std::uint8_t>(shade ^ 0x55), static_cast<std::uint8_t>(n), 0xFF});
    }
  }
  // The rectangle at (2, 1) in a bitmap 3 pixels wider and taller, over a residual of one colour.
  const std::uint16_t bw = kW + 3, bh = kH + 3;
  ByteVec framed = repeat(px({"707172"}), std::size_t{bw} * bh);
  for (std::size_t y = 0; y < kH; ++y) {
    std::copy_n(&picture[4 * kW * y], 4 * kW, &framed[4 * (bw * (y + 1) + 2)]);
  }
  const auto rlex = test_encoder::rlex_data(picture.data(), 4 * kW, kW, kH);
  ASSERT_TRUE(rlex);

  const ByteVec residual_stream =
      bitmap_stream(0, {}, test_encoder::residual_layer(picture.data(), kW * kH), kNone, kNone);
  const ByteVec rlex_stream =
      bitmap_stream(0, {}, residual_run(0x70, 0x71, 0x72, bw * bh), kNone, subcodec_entry(2, 1, kW, kH, 2, *rlex));
  for (const PixelOrder order : {PixelOrder::Bgra, PixelOrder::Rgba}) {
    SCOPED_TRACE(order == PixelOrder::Rgba ? "rgba" : "bgra");
    ClearCodecDecoder decoder(order);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(decoder.decode_into(residual_stream, kW, kH, out));
    EXPECT_EQ(out, order == PixelOrder::Rgba ? to_rgba(picture) : picture);
    ASSERT_TRUE(decoder.decode_into(rlex_stream, bw, bh, out));
    EXPECT_EQ(out, order == PixelOrder::Rgba ? to_rgba(framed) : framed);
    // In place in a larger image, runs are cut at the bitmap's row ends.
    EXPECT_EQ(decode_in_image(decoder, residual_stream, kW, kH),
              order == PixelOrder::Rgba ? to_rgba(picture) : picture);
    EXPECT_EQ(decode_in_image(decoder, rlex_stream, bw, bh), order == PixelOrder::Rgba ? to_rgba(framed) : framed);
  }
}

TEST(ClearCodecDecoder, GlyphCache) {
  ClearCodecDecoder decoder;
  const ByteVec glyph = bitmap_stream(kIndex, 7, residual_run(1, 2, 3, 1024), kNone, kNone);
  auto stored = decoder.decode(glyph, 32, 32);
  ASSERT_TRUE(stored);
  // A hit compares areas only: the 32 × 32 glyph serves 16 × 64.
  auto hit = decoder.decode(from_hex("03 00 0700"), 16, 64);
  ASSERT_TRUE(hit) << hit.error().debug();
  EXPECT_EQ(*hit, *stored);
  EXPECT_EQ(hit->size(), 4096u);
  expect_error(decoder.decode(from_hex("03 00 0700"), 32, 33),
               invalid(kDecodeCtx, "glyphIndex", "cached glyph area does not match destination", 4));
  // No size limit applies to a hit: 8193 wide fails on the area, not on the width.
  expect_error(decoder.decode(from_hex("03 00 0700"), 8193, 1),
               invalid(kDecodeCtx, "glyphIndex", "cached glyph area does not match destination", 4));

  // 33 × 32 is more than 1024 pixels: not stored, so slot 8 misses and slot 7 keeps its glyph.
  ASSERT_TRUE(decoder.decode(bitmap_stream(kIndex, 8, residual_run(9, 9, 9, 2000), kNone, kNone), 33, 32));
  ASSERT_TRUE(decoder.decode(bitmap_stream(kIndex, 7, residual_run(9, 9, 9, 2000), kNone, kNone), 33, 32));
  expect_error(decoder.decode(from_hex("03 00 0800"), 33, 32),
               invalid(kDecodeCtx, "glyphIndex", "glyph cache miss on hit", 4));
  auto older = decoder.decode(from_hex("03 00 0700"), 32, 32);
  ASSERT_TRUE(older);
  EXPECT_EQ(*older, *stored);

  // Stored and drawn in place: the glyph is kept without the image's other pixels, and a hit
  // fills the destination's rows in raster order.
  const ByteVec two =
      bitmap_stream(kIndex, 9, concat({residual_run(1, 2, 3, 3), residual_run(4, 5, 6, 5)}), kNone, kNone);
  const auto drawn = decode_in_image(decoder, two, 2, 4);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(decode_in_image(decoder, from_hex("03 00 0900"), 4, 2), *drawn);
  EXPECT_EQ(decoder.decode(from_hex("03 00 0900"), 8, 1), *drawn);
}

// A miss, then a short hit and a full hit, then a cache reset, across bitmaps of one decoder.
TEST(ClearCodecDecoder, VBarCachesAcrossBitmaps) {
  ClearCodecDecoder decoder;
  const VBarCache& cache = decoder.vbar_cache();
  // One miss moves both cursors to 1.
  ASSERT_TRUE(decoder.decode(
      bitmap_stream(0, {}, kNone, concat({band(0, 0, 0, 0, from_hex("000000")), short_miss(0, from_hex("FFFFFF"))}),
                    kNone),
      1, 1));
  ASSERT_EQ(cache.short_cursor(), 1);
  ASSERT_EQ(cache.full_cursor(), 1);

  // y_on 2, two pixels, band height 5: background, background, pixel, pixel, background, stored in
  // short slot 1 and full slot 1.
  ASSERT_TRUE(decoder.decode(
      bitmap_stream(0, {}, kNone,
                    concat({band(0, 0, 0, 4, from_hex("4B4B4B")), short_miss(2, from_hex("010101 020202"))}), kNone),
      1, 5));
  const ShortVBar* short_bar = cache.short_vbar(1);
  ASSERT_NE(short_bar, nullptr);
  EXPECT_EQ(short_bar->y_on, 2);
  EXPECT_EQ(short_bar->pixel_count, 2);
  const FullVBar* full_bar = cache.full_vbar(1);
  ASSERT_NE(full_bar, nullptr);
  EXPECT_EQ(full_bar->height, 5);
  EXPECT_EQ(ByteVec(full_bar->pixels.begin(), full_bar->pixels.begin() + 15),
            from_hex("4B4B4B 4B4B4B 010101 020202 4B4B4B"));
  EXPECT_EQ(cache.short_cursor(), 2);
  EXPECT_EQ(cache.full_cursor(), 2);

  // A band of height 4 on background 77: column 0 takes short slot 1 at its own y_on 1 (stored in
  // full slot 2); column 1 takes full slot 1, written at its stored height of 5.
  auto hits = decoder.decode(
      bitmap_stream(0, {}, kNone, concat({band(0, 1, 0, 3, from_hex("777777")), short_hit(1, 1), full_hit(1)}), kNone),
      2, 5);
  ASSERT_TRUE(hits) << hits.error().debug();
  EXPECT_EQ(*hits, px({"777777", "4B4B4B", "010101", "4B4B4B", "020202", "010101", "777777", "020202", "-", "4B4B4B"}));
  EXPECT_EQ(cache.short_cursor(), 2);
  EXPECT_EQ(cache.full_cursor(), 3);

  // A reset sends the next miss to slot 0 of both storages; the contents stay.
  ASSERT_TRUE(decoder.decode(
      bitmap_stream(kReset, {}, kNone,
                    concat({band(0, 0, 0, 0, from_hex("000000")), short_miss(0, from_hex("ABABAB"))}), kNone),
      1, 1));
  EXPECT_EQ(cache.short_cursor(), 1);
  EXPECT_EQ(cache.full_cursor(), 1);
  EXPECT_EQ(cache.full_vbar(0)->pixels[0], 0xAB);
  EXPECT_EQ(cache.short_vbar(0)->pixels[0], 0xAB);
  EXPECT_EQ(cache.full_vbar(2)->height, 4);
}

TEST(ClearCodecDecoder, CursorsAndFailures) {
  ClearCodecDecoder decoder;
  const VBarCache& cache = decoder.vbar_cache();
  // Columns 0..3 in a bitmap 2 wide: the two beyond the width are not resolved, so their full
  // hits on empty slots do not fail, and their misses store nothing.
  ASSERT_TRUE(decoder.decode(bitmap_stream(0, {}, kNone,
                                           concat({band(0, 3, 0, 0, from_hex("000000")), short_miss(0, {}),
                                                   short_miss(0, {}), full_hit(999), short_miss(0, {})}),
                                           kNone),
                             2, 1));
  EXPECT_EQ(cache.short_cursor(), 2);
  EXPECT_EQ(cache.full_cursor(), 2);

  // A failing bitmap keeps the stores made before its failure, and the decoder goes on.
  const std::vector<std::uint8_t> failing = bitmap_stream(
      0, {}, kNone, concat({band(0, 1, 0, 0, from_hex("000000")), short_miss(0, from_hex("121212")), full_hit(500)}),
      kNone);
  std::vector<std::uint8_t> out = {1, 2, 3};
  expect_error(decoder.decode(failing, 2, 1), invalid(kBandsCtx, "vbarIndex", "V-bar cache miss on hit", {}));
  EXPECT_FALSE(decoder.decode_into(failing, 2, 1, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(cache.short_cursor(), 4);
  EXPECT_EQ(cache.full_cursor(), 4);
  EXPECT_EQ(cache.full_vbar(3)->pixels[0], 0x12);
  EXPECT_TRUE(decoder.decode_into(from_hex("00 00"), 2, 1, out));
  EXPECT_EQ(out, ByteVec(8, 0));

  // The cursors wrap at 32768 full and 16384 short slots: 32768 empty misses in four bands of an
  // 8192-wide bitmap bring both back to 0.
  ByteVec bands;
  for (int b = 0; b < 4; ++b) bands = concat({bands, band(0, 8191, 0, 0, from_hex("000000")), ByteVec(2 * 8192, 0)});
  ASSERT_TRUE(decoder.decode(bitmap_stream(kReset, {}, kNone, bands, kNone), 8192, 1));
  EXPECT_EQ(cache.full_cursor(), 0);
  EXPECT_EQ(cache.short_cursor(), 0);
  EXPECT_NE(cache.full_vbar(32767), nullptr);
  EXPECT_EQ(cache.full_vbar(32768), nullptr);
  EXPECT_EQ(cache.short_vbar(16384), nullptr);
}

// A buffer reused at the same size holds the previous bitmap; what the layers leave must still
// come out transparent black.
TEST(ClearCodecDecoder, ReusedBufferStartsTransparent) {
  ClearCodecDecoder decoder;
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(decoder.decode_into(bitmap_stream(0, {}, residual_run(9, 9, 9, 3), kNone, kNone), 3, 1, out));
  ASSERT_TRUE(decoder.decode_into(bitmap_stream(0, {}, residual_run(1, 2, 3, 1), kNone, kNone), 3, 1, out));
  EXPECT_EQ(out, px({"010203", "-", "-"}));
  ASSERT_TRUE(decoder.decode_into(bitmap_stream(0, {}, kNone, kNone, kNone), 3, 1, out));
  EXPECT_EQ(out, ByteVec(12, 0));
}

TEST(ClearCodecDecoder, ReconstructFullVBar) {
  ShortVBar bar;
  bar.y_on = 1;
  bar.pixel_count = 1;
  bar.pixels[0] = 0x11;
  bar.pixels[1] = 0x22;
  bar.pixels[2] = 0x33;
  const FullVBar full = VBarCache::reconstruct_full_vbar(bar, 3, Bgr{1, 2, 3});
  EXPECT_EQ(full.height, 3);
  EXPECT_EQ(ByteVec(full.pixels.begin(), full.pixels.begin() + 9), from_hex("010203 112233 010203"));
}

}  // namespace
}  // namespace tessel::graphics::clearcodec
