#include "tessel/bulk/ncrush.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tessel/bulk/ncrush/tables.hpp"

namespace tessel::bulk {
namespace {

using namespace ncrush;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kEndOfStream = 256;
constexpr std::uint32_t kCopyOffset0 = 257;
constexpr std::uint32_t kCacheIndex0 = 289;

// Writes NCRUSH symbols least significant bit first, taking the codes from the decoding tables.
class NCrushWriter {
 public:
  void bits(std::uint32_t value, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      if (used_ % 8 == 0) out_.push_back(0);
      if ((value >> i) & 1) out_.back() |= static_cast<std::uint8_t>(1u << (used_ % 8));
      ++used_;
    }
  }
  template <std::size_t N>
  void code(const std::array<std::uint16_t, N>& table, std::uint32_t symbol) {
    for (std::uint32_t index = 0; index < N; ++index) {
      if ((table[index] & 0x0FFF) == symbol) return bits(index, table[index] >> 12);
    }
    FAIL() << "no code for symbol " << symbol;
  }
  void literal(std::uint8_t byte) { code(HuffTableLEC, byte); }
  void end() { code(HuffTableLEC, kEndOfStream); }
  // Length of match with LOM symbol `lom` and its extra bits.
  void length(std::uint32_t lom, std::uint32_t extra = 0) {
    code(HuffTableLOM, lom);
    bits(extra, LOMBitsLUT[lom]);
  }
  void copy(std::uint32_t k, std::uint32_t extra, std::uint32_t lom, std::uint32_t lom_extra = 0) {
    code(HuffTableLEC, kCopyOffset0 + k);
    bits(extra, CopyOffsetBitsLUT[k]);
    length(lom, lom_extra);
  }
  // A match of distance 1 and `length` bytes (2 to 16,385) through the 14-bit length symbol.
  void repeat_last(std::uint32_t length) { copy(1, 0, 28, length - 2); }
  Bytes finish() {
    while (out_.size() < 4) out_.push_back(0);
    return out_;
  }

 private:
  Bytes out_;
  std::size_t used_ = 0;
};

TEST(NCrush, TablesHoldTheCodesInReadingOrder) {
  struct Row {
    bool lec;
    std::uint32_t symbol;
    const char* code;  // bits in reading order
  };
  const Row rows[] = {
      {true, 0, "001000"},
      {true, 255, "1001101"},
      {true, 256, "1111111111101"},
      {true, 257, "1111111111110"},
      {true, 289, "00011"},
      {true, 293, "1111111111111"},
      {false, 1, "00"},
      {false, 0, "1000"},
      {false, 31, "111111111"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    const std::string code = row.code;
    std::uint32_t index = 0;
    for (std::size_t i = 0; i < code.size(); ++i) index |= std::uint32_t(code[i] - '0') << i;
    const std::uint16_t entry = row.lec ? HuffTableLEC[index] : HuffTableLOM[index];
    EXPECT_EQ(entry, (code.size() << 12) | row.symbol);
  }
}

TEST(NCrush, EndOfStreamAloneLeavesTheOffset) {
  NCrushContext ncrush;
  NCrushWriter w;
  w.literal('a');
  w.literal('b');
  w.end();
  ASSERT_TRUE(ncrush.decompress(w.finish(), 0x22));
  ASSERT_EQ(ncrush.history_offset(), 2u);

  NCrushWriter eos;
  eos.end();
  auto out = ncrush.decompress(eos.finish(), 0x22);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(ncrush.history_offset(), 2u);
}

TEST(NCrush, MatchesAndTheOffsetCache) {
  NCrushContext ncrush;
  NCrushWriter w;
  for (std::uint8_t c : {'a', 'b', 'c', 'd'}) w.literal(c);
  w.copy(2, 0, 1);                         // distance 3 - 1 = 2, length 3, overlapping: "cdc"
  w.copy(5, 1, 0);                         // distance 7 + 1 - 1 = 7, length 2: "ab"
  w.copy(3, 0, 0);                         // distance 3, length 2: "ca"
  w.code(HuffTableLEC, kCacheIndex0 + 2);  // cache (3, 7, 2, 0): entry 2 is distance 2
  w.length(2);                             // length 4, overlapping: "caca"
  w.end();
  auto out = ncrush.decompress(w.finish(), 0x22);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(std::string(out->begin(), out->end()), "abcdcdcabcacaca");
  EXPECT_EQ(ncrush.offset_cache(), (std::array<std::uint32_t, 4>{2, 7, 3, 0}));
}

TEST(NCrush, RunningOutOfBitsBeforeTheEndFails) {
  NCrushContext ncrush;
  NCrushWriter w;
  for (int i = 0; i < 6; ++i) w.literal(0);  // 36 bits, no end of stream
  auto out = ncrush.decompress(w.finish(), 0x22);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), BulkError::unexpected_end_of_input());
  EXPECT_EQ(ncrush.history_offset(), 0u);
}

TEST(NCrush, AtFrontKeepsTheLast32KiB) {
  NCrushContext ncrush;
  // 40,000 bytes: 'x' runs with a 'w' at 7,232 and "yz" at the end.
  NCrushWriter w;
  w.literal('x');
  w.repeat_last(7231);
  w.literal('w');
  w.literal('x');
  w.repeat_last(16385);
  w.repeat_last(16379);
  w.literal('y');
  w.literal('z');
  w.end();
  auto filled = ncrush.decompress(w.finish(), 0x22);
  ASSERT_TRUE(filled) << filled.error().to_string();
  ASSERT_EQ(ncrush.history_offset(), 40000u);

  NCrushWriter eos;
  eos.end();
  ASSERT_TRUE(ncrush.decompress(eos.finish(), 0x62));
  EXPECT_EQ(ncrush.history_offset(), 32768u);
  EXPECT_EQ(ncrush.history()[0], 'w');
  EXPECT_EQ(ncrush.history()[32766], 'y');
  EXPECT_EQ(ncrush.history()[32767], 'z');
  EXPECT_EQ(ncrush.history()[32768], 0);

  // At 32,768 there is nothing to move.
  auto again = ncrush.decompress(eos.finish(), 0x62);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "invalid compressed data: NCRUSH: history offset too small for AT_FRONT");
}

TEST(NCrush, RefusedInput) {
  struct Case {
    const char* name;
    Bytes input;
    std::string error;
  };
  NCrushWriter bad_cache;
  bad_cache.code(HuffTableLEC, 293);
  NCrushWriter bad_lom;
  bad_lom.literal('a');
  bad_lom.code(HuffTableLEC, kCopyOffset0 + 1);
  bad_lom.code(HuffTableLOM, 30);
  NCrushWriter overflow;
  overflow.literal('a');
  for (int i = 0; i < 4; ++i) overflow.repeat_last(16385);  // reaches 65,541
  const Case cases[] = {
      {"short", Bytes{0, 0, 0}, "invalid compressed data: NCRUSH: compressed input too short (< 4 bytes)"},
      {"symbol 293", bad_cache.finish(), "invalid compressed data: NCRUSH: offset cache index out of range"},
      {"LOM 30", bad_lom.finish(), "invalid compressed data: NCRUSH: LOM lookup out of range"},
      {"overflow", overflow.finish(), "history buffer overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NCrushContext ncrush;
    auto out = ncrush.decompress(c.input, 0x22);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), c.error);
    EXPECT_EQ(ncrush.history_offset(), 0u);
  }
}

TEST(NCrush, FlushedClearsHistoryAndCache) {
  NCrushContext ncrush;
  NCrushWriter w;
  w.literal('a');
  w.copy(1, 0, 1);
  w.end();
  ASSERT_TRUE(ncrush.decompress(w.finish(), 0x22));
  ASSERT_EQ(ncrush.offset_cache()[0], 1u);

  const Bytes raw = {9, 8, 7};
  auto out = ncrush.decompress(raw, 0x82);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data(), raw.data());
  EXPECT_EQ(ncrush.history_offset(), 0u);
  EXPECT_EQ(ncrush.history()[0], 0);
  EXPECT_EQ(ncrush.offset_cache(), (std::array<std::uint32_t, 4>{}));
}

// A flush clears only what was written since the last clear: whatever got there, by a decoded PDU,
// one refused part-way, or an at-front move, must read zero afterwards.
TEST(NCrush, FlushedClearsEveryByteWritten) {
  NCrushWriter long_run;
  long_run.literal('x');
  long_run.repeat_last(16385);
  long_run.repeat_last(16385);
  long_run.repeat_last(7000);
  long_run.end();
  NCrushWriter overflow;
  overflow.literal('a');
  for (int i = 0; i < 4; ++i) overflow.repeat_last(16385);
  NCrushWriter eos;
  eos.end();
  struct Step {
    Bytes input;
    std::uint8_t flags;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"decoded", {{long_run.finish(), 0x22}}},
      {"refused after writing", {{overflow.finish(), 0x22}}},
      {"at front", {{long_run.finish(), 0x22}, {eos.finish(), 0x62}}},
      {"refused after at front", {{long_run.finish(), 0x22}, {eos.finish(), 0x62}, {overflow.finish(), 0x22}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NCrushContext ncrush;
    for (const Step& step : c.steps) (void)ncrush.decompress(step.input, step.flags);
    ASSERT_TRUE(ncrush.decompress(eos.finish(), 0xA2));
    const auto history = ncrush.history();
    EXPECT_EQ(std::count(history.begin(), history.end(), 0), static_cast<std::ptrdiff_t>(history.size()));
  }
}

}  // namespace
}  // namespace tessel::bulk
