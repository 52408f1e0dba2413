// RLGR decoding: round trips through a small reference encoder, and the hand-made edge streams.
#include "tessel/graphics/rlgr.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <vector>

namespace tessel::graphics::rlgr {
namespace {

using V16 = std::vector<std::int16_t>;
using Bytes = std::vector<std::uint8_t>;

class BitWriter {
 public:
  void bit(bool b) {
    if (n_ % 8 == 0) out_.push_back(0);
    if (b) out_.back() |= static_cast<std::uint8_t>(0x80 >> (n_ % 8));
    ++n_;
  }
  void bits(std::uint32_t v, unsigned count) {
    for (unsigned i = count; i-- > 0;) bit((v >> i) & 1);
  }
  void repeat(bool b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) bit(b);
  }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
  std::size_t n_ = 0;
};

// Test-only encoder following the same adaptation rules as the decoder.
class Encoder {
 public:
  explicit Encoder(bool rlgr1) : rlgr1_(rlgr1) {}

  Bytes encode(const V16& in) {
    std::size_t i = 0;
    while (i < in.size()) {
      if (k_ != 0) {
        std::size_t end = i;
        while (end < in.size() && in[end] == 0) ++end;
        auto run = static_cast<std::uint32_t>(end - i);
        while (run >= (1u << k_)) {
          w_.bit(false);
          run -= 1u << k_;
          kp_ = std::min(kp_ + 4, 80u);
          k_ = kp_ >> 3;
        }
        w_.bit(true);
        w_.bits(run, k_);
        // A run that reaches the end is followed by a magnitude the decoder must drop.
        const std::int32_t v = end < in.size() ? in[end] : 1;
        w_.bit(v < 0);
        golomb_rice(static_cast<std::uint32_t>(std::abs(v) - 1));
        kp_ = kp_ > 6 ? kp_ - 6 : 0;
        k_ = kp_ >> 3;
        i = end + 1;
      } else if (rlgr1_) {
        const std::uint32_t c = map(in[i++]);
        golomb_rice(c);
        kp_ = c == 0 ? std::min(kp_ + 3, 80u) : (kp_ > 3 ? kp_ - 3 : 0);
        k_ = kp_ >> 3;
      } else {
        const std::uint32_t m1 = map(in[i++]);
        const std::uint32_t m2 = i < in.size() ? map(in[i++]) : 0;
        const std::uint32_t c = m1 + m2;
        golomb_rice(c);
        w_.bits(m1, static_cast<unsigned>(32 - std::countl_zero(c)));
        if (m1 != 0 && m2 != 0) kp_ = kp_ > 6 ? kp_ - 6 : 0;
        if (m1 == 0 && m2 == 0) kp_ = std::min(kp_ + 6, 80u);
        k_ = kp_ >> 3;
      }
    }
    return w_.take();
  }

 private:
  static std::uint32_t map(std::int16_t v) {
    return v < 0 ? static_cast<std::uint32_t>(-2 * v - 1) : static_cast<std::uint32_t>(2 * v);
  }
  void golomb_rice(std::uint32_t value) {
    const std::uint32_t vk = value >> kr_;
    w_.repeat(true, vk);
    w_.bit(false);
    w_.bits(value & ((1u << kr_) - 1), kr_);
    if (vk == 0) krp_ = krp_ > 2 ? krp_ - 2 : 0;
    if (vk >= 2) krp_ = std::min(krp_ + vk, 80u);
    kr_ = krp_ >> 3;
  }

  bool rlgr1_;
  BitWriter w_;
  std::uint32_t k_ = 1, kp_ = 8, kr_ = 1, krp_ = 8;
};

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
      {"sparse", sample(4096, 1)},        {"dense", sample(4096, 2)},   {"odd length", sample(4095, 3)},
      {"run then value", long_run},       {"run to the end", tail_run}, {"all zero", V16(4096, 0)},
      {"alternating extremes", extremes}, {"single", V16{-32767}},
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

TEST(Rlgr, TruncatedInputDecodesAPrefixThenZeros) {
  for (const bool rlgr1 : {true, false}) {
    const V16 values = sample(4096, rlgr1 ? 11 : 12);
    const Bytes encoded = Encoder(rlgr1).encode(values);
    for (std::size_t cut : {std::size_t{1}, encoded.size() / 3, encoded.size() / 2, encoded.size() - 1}) {
      SCOPED_TRACE(cut);
      V16 out(4096, 0x55);
      ASSERT_TRUE(decode(rlgr1 ? kRlgr1 : kRlgr3, std::span(encoded).first(cut), out));
      std::size_t same = 0;
      while (same < out.size() && out[same] == values[same]) ++same;
      EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(same), out.end(),
                              [](std::int16_t v) { return v == 0; }));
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
