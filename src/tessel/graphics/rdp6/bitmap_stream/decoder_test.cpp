#include "tessel/graphics/rdp6/bitmap_stream/decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/graphics/rdp6/rle.hpp"
#include "tessel/graphics/test_files.hpp"

namespace tessel::graphics {
namespace {

using V = std::vector<std::uint8_t>;
using SegmentKind = RleDecodeError::Kind;

// Decodes a stream both ways and checks each against `expected` (red, green, blue, rows in the
// planes' order): the three-byte form, and the planes written into 32-bit rows in two byte orders,
// downwards and upwards, at every instruction-set level.
void expect_decodes_to(BitmapStreamDecoder& decoder, const V& stream, std::size_t width, std::size_t height,
                       const V& expected) {
  V out;
  const auto result = decoder.decode_bitmap_stream_to_rgb24(stream, out, width, height);
  ASSERT_TRUE(result.has_value()) << error::report(result.error());
  EXPECT_EQ(out, expected);

  const auto picture = decoder.decode_planes(stream, width, height);
  ASSERT_TRUE(picture.has_value());
  for (PixelFormat format : {PixelFormat::RgbA32, PixelFormat::BgrX32}) {
    const ChannelLayout l = channel_layout(format);
    for (SimdLevel level : {SimdLevel::Scalar, SimdLevel::Sse2, SimdLevel::Avx2}) {
      for (bool upwards : {false, true}) {
        SCOPED_TRACE(std::string(simd_level_name(level)) + (upwards ? " upwards" : " downwards"));
        const auto stride = static_cast<std::ptrdiff_t>(width * 4);
        V pixels(width * height * 4);
        write_planar_rows(
            *picture,
            PixelRows{pixels.data() + (upwards ? (height - 1) * width * 4 : 0), upwards ? -stride : stride, format},
            width, level);
        V rgb;
        for (std::size_t k = 0; k < height; ++k) {
          const std::size_t row = upwards ? height - 1 - k : k;
          for (std::size_t x = 0; x < width; ++x) {
            const std::uint8_t* px = pixels.data() + (row * width + x) * 4;
            EXPECT_EQ(px[l.alpha], 255);
            rgb.insert(rgb.end(), {px[l.red], px[l.green], px[l.blue]});
          }
        }
        ASSERT_EQ(rgb, expected);
      }
    }
  }
}

// Streams of FreeRDP's planar encoder against what FreeRDP's decoder makes of them. Planes store
// rows bottom-up and the decoder keeps that order; the references are top-down.
TEST(PlanarDecoder, MatchesTheReferenceDecoderOnEncodedTiles) {
  BitmapStreamDecoder decoder;
  for (const char* tile : {"text", "photo", "ui"}) {
    const V reference = testing::read_testdata(std::string(tile) + "_planar.ref");
    ASSERT_EQ(reference.size(), 64u * 64 * 3);
    for (const char* form : {"rle_alpha", "rle_noalpha", "raw_alpha", "raw_noalpha"}) {
      const std::string name = std::string(tile) + "_planar_" + form + ".bin";
      const V stream = testing::read_testdata(name);
      if (stream.empty()) continue;  // raw planes exist for the text tile only
      SCOPED_TRACE(name);
      expect_decodes_to(decoder, stream, 64, 64, testing::flip_rows(reference, 64 * 3));
    }
  }
}

// Vectors computed from the published YCoCg formulas (tools/fixtures/ycocg_vectors.py): with and
// without an alpha plane and subsampling the pixels come out as red, green, blue; the wide ones
// (37 pixels) go through the vector forms.
TEST(PlanarDecoder, YCoCgStreamsYieldRedGreenBlue) {
  BitmapStreamDecoder decoder;
  const struct {
    const char* name;
    std::size_t width, height;
  } cases[] = {{"ycocg_noalpha", 4, 2},
               {"ycocg_alpha", 4, 2},
               {"ycocg_subsampled_cll3", 4, 2},
               {"ycocg_wide_cll1", 37, 3},
               {"ycocg_wide_subsampled_cll2", 37, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const V expected = testing::read_testdata(std::string(c.name) + ".rgb");
    ASSERT_EQ(expected.size(), c.width * c.height * 3);
    expect_decodes_to(decoder, testing::read_testdata(std::string(c.name) + ".bin"), c.width, c.height, expected);
  }
}

// Raw red, green and blue planes 45 pixels wide: the vector forms write whole blocks of pixels,
// the scalar tail the rest, in every byte order; fewer columns than the width leave the rest of
// each row alone.
TEST(PlanarDecoder, RowsOfAnyWidth) {
  constexpr std::size_t kWidth = 45, kHeight = 3, kPixels = kWidth * kHeight;
  V stream = {0x20};  // raw planes, no alpha
  for (std::size_t plane = 0; plane < 3; ++plane)
    for (std::size_t i = 0; i < kPixels; ++i) stream.push_back(static_cast<std::uint8_t>(i * 7 + plane * 85));
  stream.push_back(0);  // padding
  V expected;
  for (std::size_t i = 0; i < kPixels; ++i)
    for (std::size_t plane = 0; plane < 3; ++plane) expected.push_back(stream[1 + plane * kPixels + i]);
  BitmapStreamDecoder decoder;
  expect_decodes_to(decoder, stream, kWidth, kHeight, expected);

  const auto picture = decoder.decode_planes(stream, kWidth, kHeight);
  ASSERT_TRUE(picture.has_value());
  constexpr std::size_t kColumns = 40;
  V scalar(kPixels * 4, 0x11);
  write_planar_rows(*picture, PixelRows{scalar.data(), kWidth * 4, PixelFormat::BgrA32}, kColumns, SimdLevel::Scalar);
  for (std::size_t y = 0; y < kHeight; ++y)
    EXPECT_EQ(V(scalar.begin() + (y * kWidth + kColumns) * 4, scalar.begin() + (y + 1) * kWidth * 4),
              V((kWidth - kColumns) * 4, 0x11));
  for (SimdLevel level : {SimdLevel::Sse2, SimdLevel::Avx2}) {
    V pixels(kPixels * 4, 0x11);
    write_planar_rows(*picture, PixelRows{pixels.data(), kWidth * 4, PixelFormat::BgrA32}, kColumns, level);
    EXPECT_EQ(pixels, scalar) << simd_level_name(level);
  }
}

TEST(PlanarDecoder, StreamErrors) {
  BitmapStreamDecoder decoder;
  V out = {0xAB};
  auto result = decoder.decode_bitmap_stream_to_rgb24({}, out, 1, 1);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().get<BitmapDecodeError::Decode>(), nullptr);
  EXPECT_EQ(result.error().to_string(), "failed to decode RDP6 bitmap stream PDU");

  result = decoder.decode_bitmap_stream_to_rgb24(V{0x20}, out, 1, 1);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(error::report(result.error()).find("missing padding byte from zero-sized non-RLE bitmap data"),
            std::string::npos);

  // Raw, alpha present, 4 × 2: 8 alpha bytes, 24 colour bytes and the padding byte; one short.
  V raw(1 + 8 + 24 + 1, 0x40);
  raw[0] = 0x00;
  EXPECT_TRUE(decoder.decode_bitmap_stream_to_rgb24(raw, out, 4, 2).has_value());
  raw.pop_back();
  result = decoder.decode_bitmap_stream_to_rgb24(raw, out, 4, 2);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().get<BitmapDecodeError::InvalidUncompressedDataSize>(), nullptr);
  EXPECT_EQ(result.error().to_string(),
            "color plane data size provided in PDU is not sufficient to reconstruct the bitmap");

  const V bad_segment = {0x30, 0x00, 0x11, 0x11};
  result = decoder.decode_bitmap_stream_to_rgb24(bad_segment, out, 1, 1);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error::report(result.error()),
            "failed to perform RLE decompression of RDP6 bitmap stream, caused by: invalid RLE segment header");
  EXPECT_EQ(out.size(), 1u + 8 * 3);  // nothing appended by the failures
}

TEST(PlanarDecoder, SizesFromTheHeaderAreCheckedAgainstTheInputFirst) {
  BitmapStreamDecoder decoder;
  // 30000 × 30000 pixels asked for with a handful of bytes: refused before any memory is taken.
  for (const V& stream : {V{0x20, 1, 2, 3, 0}, V{0x30, 0x13, 0x13, 0x13}}) {
    V out;
    const auto result = decoder.decode_bitmap_stream_to_rgb24(stream, out, 30000, 30000);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(out.capacity(), 0u);
  }
  V out;
  const auto rle = decoder.decode_bitmap_stream_to_rgb24(V{0x30, 0x13}, out, 30000, 30000);
  ASSERT_FALSE(rle.has_value());
  EXPECT_EQ(error::report(rle.error()),
            "failed to perform RLE decompression of RDP6 bitmap stream, caused by: failed to read RLE-compressed data, "
            "caused by: failed to fill whole buffer");
}

TEST(PlanarDecoder, HeaderForms) {
  BitmapStreamDecoder decoder;
  // Colour loss level 0 with the subsampling bit: ARGB, one sample per pixel in every plane.
  V out;
  ASSERT_TRUE(decoder.decode_bitmap_stream_to_rgb24(V{0x28, 10, 11, 20, 21, 30, 31, 0}, out, 2, 1).has_value());
  EXPECT_EQ(out, (V{10, 20, 30, 11, 21, 31}));

  // A subsampled 5 × 3 image has chroma planes of 3 × 2 samples: 15 + 6 + 6 bytes.
  V sub(1 + 15 + 12 + 1, 0);
  sub[0] = 0x29;
  out.clear();
  EXPECT_TRUE(decoder.decode_bitmap_stream_to_rgb24(sub, out, 5, 3).has_value());
  sub.pop_back();
  sub.pop_back();
  EXPECT_FALSE(decoder.decode_bitmap_stream_to_rgb24(sub, out, 5, 3).has_value());

  // Width 0 succeeds and appends nothing.
  out = {7};
  EXPECT_TRUE(decoder.decode_bitmap_stream_to_rgb24(V{0x30}, out, 0, 4).has_value());
  EXPECT_EQ(out, V{7});
}

struct SegmentCase {
  const char* name;
  V source;
  std::size_t width;
  std::size_t height;
  V expected;
  std::optional<SegmentKind> error;
};

TEST(PlanarPlaneRle, SegmentsAndDeltas) {
  const std::vector<SegmentCase> cases = {
      // 0x01: a run of 16 of the last value; 0x32: low nibble 2, a run of 32 + 3.
      {"long runs without raw bytes", {0x01, 0x32}, 51, 1, V(51, 0), {}},
      {"raw bytes then a run of the last one", {0x23, 0x05, 0x07}, 5, 1, {0x05, 0x07, 0x07, 0x07, 0x07}, {}},
      {"second scanline holds deltas", {0x20, 0x10, 0x10, 0x20, 0x01, 0x02}, 2, 2, {0x10, 0x10, 0x0F, 0x11}, {}},
      {"odd deltas subtract, even add",
       {0x30, 0x80, 0x80, 0x80, 0x30, 0xFF, 0xFE, 0x03},
       3,
       2,
       {0x80, 0x80, 0x80, 0x00, 0xFF, 0x7E},
       {}},
      // Nine columns: eight are decoded together, the ninth alone.
      {"deltas of every sign, nine wide",
       {0x09, 0x90, 0x01, 0x02, 0xFF, 0xFE, 0x03, 0x04, 0x80, 0x7F, 0x00},
       9,
       2,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x01, 0x80, 0x7F, 0xFE, 0x02, 0x40, 0xC0, 0x00},
       {}},
      {"zero control byte", {0x00}, 4, 1, {}, SegmentKind::InvalidSegmentHeader},
      {"segment longer than the scanline", {0x05}, 4, 1, {}, SegmentKind::SegmentDoNotFitScanline},
      {"input ends inside a scanline", {0x03}, 4, 1, {}, SegmentKind::ReadCompressedData},
      {"raw bytes cut short", {0x30, 0x01}, 4, 1, {}, SegmentKind::ReadCompressedData},
  };
  for (const SegmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    V plane(c.width * c.height + 8, 0);  // room to spare: the scanline length alone must stop segments
    const auto used = decompress_8bpp_plane(c.source, plane, c.width, c.height);
    if (c.error) {
      ASSERT_FALSE(used.has_value());
      EXPECT_EQ(used.error().kind, *c.error);
    } else {
      ASSERT_TRUE(used.has_value());
      EXPECT_EQ(*used, c.source.size());
      EXPECT_EQ(V(plane.begin(), plane.begin() + static_cast<std::ptrdiff_t>(c.expected.size())), c.expected);
    }
  }

  // A destination shorter than the segment takes what fits.
  V small(3, 0);
  const auto short_dst = decompress_8bpp_plane(V{0x23, 0x05, 0x07}, small, 5, 1);
  ASSERT_FALSE(short_dst.has_value());
  EXPECT_EQ(short_dst.error().kind, SegmentKind::WriteDecompressedData);
  EXPECT_EQ(small, (V{0x05, 0x07, 0x07}));
}

// Wide scanlines take the block path, which stores whole blocks ahead of each segment: the plane
// still comes out exact, and the bytes after it stay as they were.
TEST(PlanarPlaneRle, BlockWritesStayInsideThePlane) {
  constexpr std::size_t kWidth = 64, kHeight = 3;
  V source, row;
  std::uint8_t next = 1;
  // 15 raw bytes and a run of 3, three times, then 7 raw bytes and a run of 3.
  for (std::uint8_t control : {0xF3, 0xF3, 0xF3, 0x73}) {
    source.push_back(control);
    for (int i = 0; i < control >> 4; ++i) {
      source.push_back(next);
      row.push_back(next++);
    }
    row.insert(row.end(), 3, row.back());
  }
  // Then scanlines of zero deltas: a run of 33, a run of 16 and 15 raw zeros.
  for (std::size_t k = 1; k < kHeight; ++k) {
    source.insert(source.end(), {0x12, 0x01, 0xF0});
    source.insert(source.end(), 15, 0);
  }
  V expected;
  for (std::size_t k = 0; k < kHeight; ++k) expected.insert(expected.end(), row.begin(), row.end());

  V plane(kWidth * kHeight + 40, 0xA5);
  const auto used = decompress_8bpp_plane(source, plane, kWidth, kHeight);
  ASSERT_TRUE(used.has_value()) << error::report(used.error());
  EXPECT_EQ(*used, source.size());
  EXPECT_EQ(V(plane.begin(), plane.begin() + kWidth * kHeight), expected);
  EXPECT_EQ(V(plane.begin() + kWidth * kHeight, plane.end()), V(40, 0xA5));
}

}  // namespace
}  // namespace tessel::graphics
