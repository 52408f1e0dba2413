// Dequantisation, inverse transforms and colour conversion; the vector forms against the scalar one.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "tessel/graphics/color_conversion.hpp"
#include "tessel/graphics/dwt.hpp"
#include "tessel/graphics/dwt_extrapolate.hpp"
#include "tessel/graphics/quantization.hpp"

namespace tessel::graphics {
namespace {

using Tile = std::array<std::int16_t, 4096>;
using V16 = std::vector<std::int16_t>;

constexpr SimdLevel kVectorLevels[] = {SimdLevel::Sse2, SimdLevel::Avx2};

// Full-range values exercise the 16-bit wrap and the exact averages; small ones are typical.
Tile random_tile(unsigned seed, bool full_range) {
  std::mt19937 rng(seed);
  Tile t{};
  for (auto& v : t) {
    v = full_range ? static_cast<std::int16_t>(rng()) : static_cast<std::int16_t>(static_cast<int>(rng() % 512) - 256);
  }
  return t;
}

TEST(SimdAgreement, VectorFormsMatchTheScalarReference) {
  for (const SimdLevel level : kVectorLevels) {
    if (supported_simd_level(level) != level) {
      GTEST_SKIP() << simd_level_name(level) << " not supported by this CPU";
    }
  }
  for (unsigned seed = 0; seed < 8; ++seed) {
    const bool full = seed % 2 == 0;
    const Tile input = random_tile(seed, full);
    const quantization::QuantValues quant{static_cast<std::uint8_t>(seed % 16), 0, 1, 2, 6, 7, 8, 9, 13, 15};

    Tile ref_q = input;
    quantization::decode_values(SimdLevel::Scalar, ref_q, quant);
    Tile ref_ccq = input;
    quantization::dequantize_component_ccq(SimdLevel::Scalar, ref_ccq, quant, seed % 4 < 2);
    Tile ref_shifted = input;
    quantization::shift_bands_saturated(SimdLevel::Scalar, ref_shifted, quant, seed % 4 < 2);
    Tile ref_dwt = input, temp{};
    dwt::decode(SimdLevel::Scalar, ref_dwt, temp);
    // An odd pixel count leaves a tail for the scalar remainder of the vector loops.
    std::vector<std::uint8_t> ref_rgba(4 * 4093);
    ASSERT_TRUE(color_conversion::ycbcr_to_rgba(SimdLevel::Scalar, input, ref_dwt, ref_q, ref_rgba));

    for (const SimdLevel level : kVectorLevels) {
      SCOPED_TRACE(std::string(simd_level_name(level)) + " seed " + std::to_string(seed));
      Tile q = input;
      quantization::decode_values(level, q, quant);
      EXPECT_EQ(q, ref_q);
      Tile ccq = input;
      quantization::dequantize_component_ccq(level, ccq, quant, seed % 4 < 2);
      EXPECT_EQ(ccq, ref_ccq);
      Tile ccq_copy;
      ccq_copy.fill(0x1234);
      quantization::dequantize_component_ccq(level, input, ccq_copy, quant, seed % 4 < 2);
      EXPECT_EQ(ccq_copy, ref_ccq);
      Tile shifted = input;
      quantization::shift_bands_saturated(level, shifted, quant, seed % 4 < 2);
      EXPECT_EQ(shifted, ref_shifted);
      Tile d = input;
      temp.fill(0x1234);
      dwt::decode(level, d, temp);
      EXPECT_EQ(d, ref_dwt);
      std::vector<std::uint8_t> rgba(ref_rgba.size());
      ASSERT_TRUE(color_conversion::ycbcr_to_rgba(level, input, ref_dwt, ref_q, rgba));
      EXPECT_EQ(rgba, ref_rgba);
      // Other byte orders: the same pixels, each byte where the layout puts it.
      for (const PixelFormat format : {PixelFormat::BgrX32, PixelFormat::ARgb32}) {
        const ChannelLayout l = channel_layout(format);
        std::vector<std::uint8_t> expected(ref_rgba.size());
        for (std::size_t i = 0; i < expected.size(); i += 4) {
          expected[i + l.red] = ref_rgba[i];
          expected[i + l.green] = ref_rgba[i + 1];
          expected[i + l.blue] = ref_rgba[i + 2];
          expected[i + l.alpha] = ref_rgba[i + 3];
        }
        std::vector<std::uint8_t> pixels(ref_rgba.size());
        ASSERT_TRUE(color_conversion::ycbcr_to_pixels(level, format, input, ref_dwt, ref_q, pixels));
        EXPECT_EQ(pixels, expected) << static_cast<int>(format);
      }
    }
  }
}

TEST(Quantization, ShiftsEachBandByItsOwnValue) {
  // Values in record order LL3, LH3, HL3, HH3, LH2, HL2, HH2, LH1, HL1, HH1.
  const quantization::QuantValues quant{2, 3, 4, 5, 6, 7, 8, 9, 10, 1};
  struct Band {
    std::size_t first;
    std::size_t count;
    int shift;
  };
  const Band bands[] = {{0, 1024, 9},   {1024, 1024, 8}, {2048, 1024, 0}, {3072, 256, 6}, {3328, 256, 5},
                        {3584, 256, 7}, {3840, 64, 3},   {3904, 64, 2},   {3968, 64, 4},  {4032, 64, 1}};
  Tile t;
  t.fill(1);
  quantization::decode_values(t, quant);
  for (const Band& b : bands) {
    SCOPED_TRACE(b.first);
    EXPECT_EQ(t[b.first], 1 << b.shift);
    EXPECT_EQ(t[b.first + b.count - 1], 1 << b.shift);
  }

  // Bits shifted out are lost; q = 0 and q = 1 leave the band alone.
  Tile wrap{};
  wrap[0] = 0x4001;
  wrap[4032] = -3;
  quantization::decode_values(wrap, {0, 0, 0, 0, 0, 0, 0, 0, 2, 0});
  EXPECT_EQ(wrap[0], static_cast<std::int16_t>(0x8002));
  EXPECT_EQ(wrap[4032], -3);

  // A shorter buffer is processed for as much of the last level as it holds.
  V16 partial(3900, 1);
  quantization::decode_values(partial, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2});
  EXPECT_EQ(partial.back(), 2);
}

TEST(Quantization, ProgressiveComponentValues) {
  struct Case {
    std::uint8_t bits;
    std::int16_t in;
    std::int16_t out;
  };
  // Scaled by 2^(b - 1), saturating; 0 halves with rounding half up.
  const Case cases[] = {{1, 1234, 1234},   {0, -3, -1},          {0, 3, 2},          {2, -5, -10},
                        {6, 1000, 32000},  {6, 1024, 32767},     {6, -1024, -32768}, {6, -1025, -32768},
                        {7, 20000, 32767}, {7, -20000, -32768},  {15, 1, 16384},     {15, 2, 32767},
                        {15, -2, -32768},  {15, -32768, -32768}, {15, 32767, 32767}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.bits));
    Tile t;
    t.fill(c.in);
    std::array<std::uint8_t, 10> values{};
    values.fill(c.bits);
    quantization::dequantize_component_ccq(t, values, false);
    EXPECT_EQ(t[0], c.out);
    EXPECT_EQ(t[4095], c.out);
  }

  // Nibble order LL3, HL3, LH3, HH3, HL2, LH2, HH2, HL1, LH1, HH1 against each layout's band starts.
  const std::array<std::uint8_t, 10> values{2, 3, 4, 5, 6, 7, 8, 9, 10, 1};
  const std::pair<std::size_t, int> standard[] = {{0, 8},    {1024, 9}, {2048, 0}, {3072, 5}, {3328, 6},
                                                  {3584, 7}, {3840, 2}, {3904, 3}, {3968, 4}, {4032, 1}};
  const std::pair<std::size_t, int> extrapolated[] = {{0, 8},    {1023, 9}, {2046, 0}, {3007, 5}, {3279, 6},
                                                      {3551, 7}, {3807, 2}, {3879, 3}, {3951, 4}, {4015, 1}};
  for (const bool extrapolate : {false, true}) {
    Tile t;
    t.fill(1);
    quantization::dequantize_component_ccq(t, values, extrapolate);
    for (const auto& [first, shift] : extrapolate ? std::span(extrapolated) : std::span(standard)) {
      SCOPED_TRACE(first);
      EXPECT_EQ(t[first], 1 << shift);
      if (first > 0) {
        EXPECT_NE(t[first - 1], 1 << shift);
      }
    }
  }
}

TEST(Dwt, LowBandOnlyInterpolates) {
  // A constant LL3 with no detail stays constant over the whole tile.
  Tile t{}, temp{};
  std::fill(t.begin() + 4032, t.end(), std::int16_t{-77});
  dwt::decode(t, temp);
  EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](std::int16_t v) { return v == -77; }));

  // One LL3 sample: even positions keep it, odd ones average their neighbours at every level, and
  // the last odd sample repeats the last even one.
  Tile one{};
  one[4032] = 64;
  dwt::decode(one, temp);
  const std::int16_t ramp[] = {64, 56, 48, 40, 32, 24, 16, 8, 0, 0};
  for (std::size_t i = 0; i < std::size(ramp); ++i) {
    EXPECT_EQ(one[i], ramp[i]) << i;
    EXPECT_EQ(one[i * 64], ramp[i]) << i;
  }
  Tile corner{};
  corner[4095] = 64;
  dwt::decode(corner, temp);
  const std::int16_t last_row[] = {32, 40, 48, 56, 64, 64, 64, 64, 64, 64, 64, 64};
  EXPECT_TRUE(std::equal(std::begin(last_row), std::end(last_row), corner.begin() + 63 * 64 + 52));
}

TEST(DwtExtrapolate, RowTails) {
  struct Case {
    V16 low, high, expected;
  };
  const Case cases[] = {
      {{10, 20, 30}, {2, 4}, {8, 16, 17, 29, 26}},          // a = b + 1: exactly a + b values
      {{10, 20, 30, 40}, {2, 4}, {8, 16, 17, 30, 28, 34}},  // a > b + 1: last is (X0' + L[b+1]) / 2
      {{0, 0}, {-3, 0}, {3, -4, 1, 1}},                     // a <= b; halves truncate toward zero
  };
  for (const Case& c : cases) {
    V16 out(c.expected.size() + 1, 0x55);
    dwt_extrapolate::idwt_row(c.low, c.high, out);
    EXPECT_EQ(V16(out.begin(), out.end() - 1), c.expected);
    EXPECT_EQ(out.back(), 0x55);
  }
}

TEST(DwtExtrapolate, ThreeLevelsOfAConstantLowBand) {
  Tile t{}, temp{};
  std::fill(t.begin() + 4015, t.end(), std::int16_t{300});
  dwt_extrapolate::decode_block(std::span(t).subspan(3807), temp, 9, 8);
  dwt_extrapolate::decode_block(std::span(t).subspan(3007), temp, 17, 16);
  dwt_extrapolate::decode_block(t, temp, 33, 31);
  EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](std::int16_t v) { return v == 300; }));
}

TEST(ColorConversion, PixelsAndFailures) {
  struct Case {
    std::int16_t y, cb, cr;
    std::array<std::uint8_t, 4> rgba;
  };
  const Case cases[] = {
      {0, 0, 0, {128, 128, 128, 255}},   {4064, 0, 0, {255, 255, 255, 255}}, {-4096, 0, 0, {0, 0, 0, 255}},
      {0, 0, 2048, {217, 82, 128, 255}}, {0, 0, 8192, {255, 0, 128, 255}},   {0, -2048, 0, {128, 149, 14, 255}},
      {32767, 0, 0, {0, 0, 0, 255}},  // Y + 4096 wraps to a negative 16-bit value
  };
  for (const Case& c : cases) {
    const std::int16_t y[] = {c.y}, cb[] = {c.cb}, cr[] = {c.cr};
    std::array<std::uint8_t, 4> out{};
    ASSERT_TRUE(color_conversion::ycbcr_to_rgba(y, cb, cr, out));
    EXPECT_EQ(out, c.rgba) << c.y << ' ' << c.cb << ' ' << c.cr;
  }

  const V16 plane(4, 0), short_plane(3, 0);
  std::array<std::uint8_t, 18> out{};  // four whole pixels; the last two bytes are left alone
  out.fill(9);
  ASSERT_TRUE(color_conversion::ycbcr_to_rgba(plane, plane, plane, out));
  EXPECT_EQ(out[16], 9);
  const auto r = color_conversion::ycbcr_to_rgba(plane, short_plane, plane, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), color_conversion::IoErrorKind::Other);
  std::string text;
  r.error().write_text(text, false);
  EXPECT_EQ(text, "source plane holds 3 samples, 4 needed");
}

}  // namespace
}  // namespace tessel::graphics
