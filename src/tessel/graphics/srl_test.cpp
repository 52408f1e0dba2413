// SRL decoding and upgrade passes on hand-made bit streams.
#include "tessel/graphics/srl.hpp"

#include <gtest/gtest.h>

#include "tessel/graphics/progressive.hpp"

namespace tessel::graphics::srl {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Values = std::vector<std::int16_t>;

TEST(SrlDecoder, DecodesRunsAndMagnitudes) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint8_t bits;
    Values expected;
  };
  const Case cases[] = {
      // 1 0 | 1: run header with a 1-bit run of 0, then the sign only; 1 | 0: k is now 0, so no run
      // bits, sign +; 0: one zero.
      {"one bit: the sign alone", {0xB0}, 1, {-1, 1, 0}},
      // 1 0 | 0 001: +3; 1 | 1 000000: six zeros reach max - 1, so -7 without a terminating bit;
      // the trailing zero byte is padding.
      {"magnitudes in unary, max without terminator", {0x87, 0x00}, 3, {3, -7, 0}},
      // 0: two zeros (k = 1); 1 1: a run of one zero before a value; 0 01: +2.
      {"a zero run, then a run before a value", {0x64}, 2, {0, 0, 0, 2}},
      {"no bits at all: zeros", {}, 4, Values(9, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SrlDecoder decoder(c.bytes);
    Values out(c.expected.size(), 99);
    ASSERT_TRUE(decoder.decode(out, c.bits));
    EXPECT_EQ(out, c.expected);
  }
}

TEST(SrlDecoder, ZeroStreamRaisesTheRunParameterToItsLimit) {
  const Bytes zeros(8, 0x00);
  SrlDecoder decoder(zeros);
  Values out(2, 1);
  ASSERT_TRUE(decoder.decode(out, 5));
  EXPECT_EQ(out, Values(2, 0));
  EXPECT_EQ(decoder.kp(), 12);  // one run header of 2^1 zeros
  out.assign(4096, 1);
  ASSERT_TRUE(decoder.decode(out, 5));
  EXPECT_EQ(out, Values(4096, 0));
  EXPECT_EQ(decoder.kp(), 80);
}

TEST(SrlDecoder, RejectsABitCountOnlyWhenAValueIsDue) {
  for (const std::uint8_t bits : {0, 16}) {
    SCOPED_TRACE(int(bits));
    Values out(3);
    EXPECT_TRUE(SrlDecoder(Bytes{0x00}).decode(out, bits));  // zeros only
    const auto r = SrlDecoder(Bytes{0x80}).decode(out, bits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), "InvalidBitCount(" + std::to_string(bits) + ")");
  }
}

// HL1 is nibble 7 and starts the buffer; LL3 is nibble 0 and starts at 4032.
TEST(UpgradePass, RefinesKnownSignsSaturatingAndLl3Unsigned) {
  std::array<std::int16_t, kCoefficients> coef{};
  std::array<std::int8_t, kCoefficients> signs{};
  coef[0] = 32760, signs[0] = 1;
  coef[1] = -32765, signs[1] = -1;
  coef[2] = 100, signs[2] = 1;
  coef[4032] = -5;
  BitPositions current{}, next{};
  current[7] = 4;  // HL1: four raw bits per known coefficient, SRL for the rest
  current[0] = 2;  // LL3: two raw bits per coefficient, added as unsigned
  // Raw: 1111 1111 0011 for HL1's three known coefficients, then 11 for the first LL3 value.
  const Bytes raw = {0xFF, 0x3C};
  // SRL: the first unknown HL1 coefficient gets -1 (header 1, run 0, sign 1, terminator 1), the
  // rest stay zero.
  const Bytes srl = {0xB0};
  ASSERT_TRUE(decode_upgrade_pass(srl, raw, current, next, false, coef, signs));
  EXPECT_EQ(coef[0], 32767);
  EXPECT_EQ(coef[1], -32768);
  EXPECT_EQ(coef[2], 103);
  EXPECT_EQ(coef[3], -1);
  EXPECT_EQ(signs[3], -1);
  EXPECT_EQ(coef[4], 0);
  EXPECT_EQ(coef[4032], -2);
  EXPECT_EQ(coef[4033], 0);
}

TEST(UpgradePass, ReadsNothingWhereTheBitPositionDoesNotDrop) {
  std::array<std::int16_t, kCoefficients> coef{};
  std::array<std::int8_t, kCoefficients> signs{};
  coef[0] = 7, signs[0] = 1;
  const BitPositions same{3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  BitPositions higher = same;
  higher[7] = 5;
  for (const BitPositions& next : {same, higher}) {
    const Bytes noise(64, 0xA5);
    ASSERT_TRUE(decode_upgrade_pass(noise, noise, same, next, true, coef, signs));
    EXPECT_EQ(coef[0], 7);
    EXPECT_TRUE(std::all_of(coef.begin() + 1, coef.end(), [](std::int16_t v) { return v == 0; }));
  }
}

TEST(UpgradePass, TileStateChangesOnlyWhenAllComponentsSucceed) {
  progressive::TileState state;
  state.pass_count = 1;
  for (auto& b : state.bit_positions) b = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
  // Cr's HL1 position cannot come from the wire: its SRL value is refused after Y and Cb passed.
  state.bit_positions[2][7] = 20;
  const progressive::TileState before = state;
  progressive::UpgradePass pass;
  const Bytes ones(16, 0xFF), srl_value = {0x80};
  pass.srl = {ones, ones, srl_value};
  pass.raw = {ones, ones, ones};
  pass.quality = 3;
  auto r = state.decode_upgrade(pass);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "InvalidBitCount(20)");
  EXPECT_EQ(state.coefficients, before.coefficients);
  EXPECT_EQ(state.signs, before.signs);
  EXPECT_EQ(state.bit_positions, before.bit_positions);
  EXPECT_EQ(state.pass_count, 1);

  state.bit_positions[2][7] = 2;
  r = state.decode_upgrade(pass);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(state.quality, 3);
  EXPECT_NE(state.coefficients, before.coefficients);
}

}  // namespace
}  // namespace tessel::graphics::srl
