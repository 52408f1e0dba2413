// RLGR decoding: round trips through a small reference encoder, and the hand-made edge streams.
#include "tessel/graphics/rlgr.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <vector>

#include "tessel/graphics/test_encoders.hpp"

namespace tessel::graphics::rlgr {
namespace {

using V16 = std::vector<std::int16_t>;
using Bytes = std::vector<std::uint8_t>;

using Encoder = testing::RlgrEncoder;
using testing::BitWriter;

// Wavelet-like content: mostly zeros with bursts of small values and the extremes.
V16 sample(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  V16 v(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned r = rng() % 100;
    if (r < 55) continue;
    if (r < 95)
      v[i] = static_cast<std::int16_t>(static_cast<int>(rng() % 41) - 20);
    else
      v[i] = static_cast<std::int16_t>(static_cast<int>(rng() % 65535) - 32767);
  }
  v[std::min<std::size_t>(3, n - 1)] = 32767;
  v[std::min<std::size_t>(4, n - 1)] = -32767;
  return v;
}

// Detailed content at a fine quantisation: small values, about half of them zero, so that
// Golomb-Rice mode with kr at 0 alternates with short runs.
V16 fine_detail(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  V16 v(n, 0);
  for (auto& x : v) {
    if (rng() % 2 != 0) x = static_cast<std::int16_t>(static_cast<int>(rng() % 7) - 3);
  }
  return v;
}

TEST(Rlgr, RoundTripsThroughBothVariants) {
  struct Case {
    const char* name;
    V16 values;
  };
  V16 long_run(4096, 0);
  long_run[4000] = -5;
  V16 tail_run(4096, 0);
  tail_run[0] = 7;
  V16 extremes(4096, 32767);
  for (std::size_t i = 0; i < extremes.size(); i += 2) extremes[i] = -32767;
  const Case cases[] = {
      {"sparse", sample(4096, 1)},
      {"dense", sample(4096, 2)},
      {"odd length", sample(4095, 3)},
      {"run then value", long_run},
      {"run to the end", tail_run},
      {"all zero", V16(4096, 0)},
      {"alternating extremes", extremes},
      {"single", V16{-32767}},
      {"fine detail", fine_detail(4096, 4)},
      {"fine detail, odd length", fine_detail(4093, 5)},
      {"fine detail, two values", V16{1, -1}},
  };
  for (const bool rlgr1 : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (rlgr1 ? " rlgr1" : " rlgr3"));
      const Bytes encoded = Encoder(rlgr1).encode(c.values);
      V16 out(c.values.size(), 0x55);
      ASSERT_TRUE(decode(rlgr1 ? kRlgr1 : kRlgr3, encoded, out));
      EXPECT_EQ(out, c.values);
    }
  }
}

TEST(Rlgr, OnlyValueOneSelectsRlgr1) {
  const V16 values = sample(4096, 9);
  const Bytes encoded = Encoder(false).encode(values);
  V16 out(4096);
  ASSERT_TRUE(decode(0, encoded, out));
  EXPECT_EQ(out, values);
  ASSERT_TRUE(decode(7, encoded, out));
  EXPECT_EQ(out, values);
}

// Cuts at every length near both ends and at a stride between: a code that the end of the input
// cuts short is not decoded from the padding, so what comes out is a prefix of the values, never
// shorter for a longer cut, then zeros.
TEST(Rlgr, TruncatedInputDecodesAPrefixThenZeros) {
  for (const bool rlgr1 : {true, false}) {
    for (const V16& values : {sample(4096, rlgr1 ? 11 : 12), fine_detail(4096, rlgr1 ? 13 : 14)}) {
      const Bytes encoded = Encoder(rlgr1).encode(values);
      std::size_t previous = 0;
      for (std::size_t cut = 1; cut < encoded.size(); cut += cut < 64 || cut + 64 > encoded.size() ? 1 : 29) {
        SCOPED_TRACE(cut);
        V16 out(4096, 0x55);
        ASSERT_TRUE(decode(rlgr1 ? kRlgr1 : kRlgr3, std::span(encoded).first(cut), out));
        std::size_t same = 0;
        while (same < out.size() && out[same] == values[same]) ++same;
        ASSERT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(same), out.end(),
                                [](std::int16_t v) { return v == 0; }));
        ASSERT_GE(same, previous);
        previous = same;
      }
    }
  }
}

TEST(Rlgr, ZeroByteAndEmptyInput) {
  V16 out(4096, 0x55);
  ASSERT_TRUE(decode(kRlgr1, Bytes{0x00}, out));
  EXPECT_EQ(out, V16(4096, 0));

  V16 untouched(16, 0x55);
  const auto empty = decode(kRlgr3, Bytes{}, untouched);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is<RlgrError::EmptyTile>());
  EXPECT_EQ(empty.error().to_string(), "the input tile is empty");
  EXPECT_EQ(untouched, V16(16, 0x55));
}

// A first value of +1 in run-length mode leaves k = 0 and kr = 0, so the next code is its
// remainder in unary.
Bytes golomb_rice_mode_stream(std::uint32_t remainder, std::size_t pad_ones = 0) {
  BitWriter w;
  w.bits(0b10000, 5);  // no zeros, run 0, sign +, remainder 0
  w.repeat(true, remainder);
  w.bit(false);
  w.repeat(true, pad_ones);
  return w.take();
}

TEST(Rlgr, Rlgr1CodeRemainderLimits) {
  struct Case {
    std::uint32_t remainder;
    std::int16_t value;
    const char* error;
  };
  const Case cases[] = {
      {65533, -32767, nullptr},
      {65534, 32767, nullptr},
      {65535, 0, "invalid `(code remainder + 1) >> 1`: out of range integral type conversion"},
      {65536, 0, "invalid `code remainder >> 1`: out of range integral type conversion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remainder);
    V16 out(2);
    const auto r = decode(kRlgr1, golomb_rice_mode_stream(c.remainder), out);
    if (c.error == nullptr) {
      ASSERT_TRUE(r);
      EXPECT_EQ(out, (V16{1, c.value}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is<RlgrError::InvalidIntegralConversion>());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(Rlgr, RunLengthMagnitudeLimit) {
  // Run-length mode (k = 1, kr = 1): terminator, run bit, sign, then remainder 32767 = (16383 << 1) | 1.
  BitWriter w;
  w.bits(0b100, 3);
  w.repeat(true, 16383);
  w.bit(false);
  w.bit(true);
  V16 out(4);
  const auto r = decode(kRlgr1, w.take(), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid `code remainder + 1`: out of range integral type conversion");
}

TEST(Rlgr, Rlgr3SecondValueWithOneFreePosition) {
  // After the leading +1, k = 0 and kr = 0: remainder c in unary, then val1 in bit_length(c) bits.
  auto stream = [](std::uint32_t c, std::uint32_t val1) {
    BitWriter w;
    w.bits(0b10000, 5);
    w.repeat(true, c);
    w.bit(false);
    w.bits(val1, static_cast<unsigned>(32 - std::countl_zero(c)));
    return w.take();
  };
  V16 two(2, 0x55);
  ASSERT_TRUE(decode(kRlgr3, stream(9, 3), two));  // val1 3 -> -2, val2 6 -> 3 dropped
  EXPECT_EQ(two, (V16{1, -2}));

  V16 three(3, 0x55);
  ASSERT_TRUE(decode(kRlgr3, stream(9, 3), three));
  EXPECT_EQ(three, (V16{1, -2, 3}));

  // val2 = 65536 does not fit even though it would be dropped.
  V16 out(2);
  const auto r = decode(kRlgr3, stream(65536 + 2, 2), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid `val >> 1`: out of range integral type conversion");
}

TEST(Rlgr, LoadBigEndianBits) {
  const Bytes b{0b1011'0011, 0xFF, 0x00, 0x81, 0x7E};
  EXPECT_EQ(load_be_u32(b, 0, 0), 0u);
  EXPECT_EQ(load_be_u32(b, 0, 4), 0b1011u);
  EXPECT_EQ(load_be_u32(b, 6, 4), 0b1111u);
  EXPECT_EQ(load_be_u32(b, 4, 32), 0x3FF00817u);
}

}  // namespace
}  // namespace tessel::graphics::rlgr
