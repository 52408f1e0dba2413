#include "tessel/bulk/ncrush.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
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

// Writes tokens and keeps what they must decode to: the bytes, by a byte-by-byte copy for matches,
// and the offset cache.
class NCrushModel {
 public:
  void literal(std::uint8_t byte) {
    writer.literal(byte);
    bytes.push_back(byte);
  }
  // Copy-offset code `k` with `extra` bits, then length-of-match symbol `lom` with `lom_extra`.
  void copy(std::uint32_t k, std::uint32_t extra, std::uint32_t lom, std::uint32_t lom_extra) {
    writer.copy(k, extra, lom, lom_extra);
    const std::uint32_t distance = CopyOffsetBaseLUT[k] + extra - 1;
    cache = {distance, cache[0], cache[1], cache[2]};
    repeat(distance, LOMBaseLUT[lom] + lom_extra);
  }
  void cached(std::uint32_t index, std::uint32_t lom, std::uint32_t lom_extra) {
    writer.code(HuffTableLEC, kCacheIndex0 + index);
    writer.length(lom, lom_extra);
    std::swap(cache[0], cache[index]);
    repeat(cache[0], LOMBaseLUT[lom] + lom_extra);
  }
  // Copy-offset code and extra bits of a distance.
  static std::pair<std::uint32_t, std::uint32_t> offset_code(std::uint32_t distance) {
    std::uint32_t k = 31;
    while (CopyOffsetBaseLUT[k] > distance + 1) --k;
    return {k, distance + 1 - CopyOffsetBaseLUT[k]};
  }

  NCrushWriter writer;
  Bytes bytes;
  std::array<std::uint32_t, 4> cache{};

 private:
  void repeat(std::uint32_t distance, std::uint32_t length) {
    const std::size_t source = bytes.size() - distance;
    for (std::uint32_t i = 0; i < length; ++i) bytes.push_back(bytes[source + i]);
  }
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

// A long stream of every kind of token, mostly far from the ends of input and history: literals of
// every byte, every length-of-match symbol with its extra bits, copy offsets near and far (every
// code), and every offset-cache entry. Past the end of the output the history must still read zero.
TEST(NCrush, EveryKindOfTokenDecodesLikeAByteCopy) {
  NCrushModel m;
  for (int byte = 0; byte < 256; ++byte) m.literal(static_cast<std::uint8_t>(byte));
  std::uint32_t seed = 12345;
  const auto next = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int i = 0; i < 6000; ++i) {
    const std::uint32_t kind = next(8);
    const std::uint32_t lom = next(4) == 0 ? next(30) : next(12);
    const std::uint32_t lom_extra = next(1u << LOMBitsLUT[lom]) % 64;
    if (kind == 0) {
      m.literal(static_cast<std::uint8_t>(next(256)));
    } else if (kind <= 3) {
      const std::uint32_t index = next(4);
      if (m.cache[index] != 0) m.cached(index, lom, lom_extra);
    } else {
      // Distances of 1 to 20 (a pattern, words that overlap), or anywhere back in the history.
      const std::uint32_t distance =
          kind <= 5 ? 1 + next(20) : 1 + next(static_cast<std::uint32_t>(std::min<std::size_t>(m.bytes.size(), 65535)));
      if (distance > m.bytes.size()) continue;
      const auto [k, extra] = NCrushModel::offset_code(distance);
      m.copy(k, extra, lom, lom_extra);
    }
    if (m.bytes.size() > 60000) break;
  }
  // A short match from far back last, stored in whole words; then input after the end of stream,
  // never read, so that the last tokens are far from the end of the input.
  const auto [k, extra] = NCrushModel::offset_code(1000);
  m.copy(k, extra, 0, 0);
  m.writer.end();
  for (int i = 0; i < 16; ++i) m.writer.code(HuffTableLEC, 293);

  NCrushContext ncrush;
  auto out = ncrush.decompress(m.writer.finish(), 0x22);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(Bytes(out->begin(), out->end()), m.bytes);
  EXPECT_EQ(ncrush.offset_cache(), m.cache);
  const auto after = ncrush.history().subspan(ncrush.history_offset());
  EXPECT_EQ(std::count(after.begin(), after.end(), 0), static_cast<std::ptrdiff_t>(after.size()));
}

// Tokens the decoder refuses or that need care, each with plenty of input before and after it:
// the result, the history offset and the offset cache must be as for the same token at the end of
// the input.
TEST(NCrush, UnusualTokensInTheMiddleOfTheInput) {
  struct Case {
    const char* name;
    void (*token)(NCrushModel&);
    std::string error;  // empty: decodes to the model's bytes
    std::size_t offset;
    std::array<std::uint32_t, 4> cache;
  };
  const auto text = [](NCrushModel& m, int count) {
    for (int i = 0; i < count; ++i) m.literal(static_cast<std::uint8_t>('a' + i % 26));
  };
  const Case cases[] = {
      {"offset-cache symbol 293",
       [](NCrushModel& m) { m.writer.code(HuffTableLEC, 293); },
       "invalid compressed data: NCRUSH: offset cache index out of range",
       0,
       {}},
      {"length-of-match symbol 31",
       [](NCrushModel& m) {
         m.writer.code(HuffTableLEC, kCopyOffset0 + 5);
         m.writer.bits(0, 1);
         m.writer.code(HuffTableLOM, 31);
       },
       "invalid compressed data: NCRUSH: LOM lookup out of range",
       0,
       {}},
      {"13-bit literal", [](NCrushModel& m) { m.literal(171); }, "", 121, {}},
      // A distance of 0 copies the bytes over themselves: they stay as they were (zero).
      {"copy offset 0",
       [](NCrushModel& m) {
         m.writer.copy(0, 0, 3);
         m.bytes.insert(m.bytes.end(), 5, 0);
       },
       "",
       125,
       {0, 0, 0, 0}},
      {"empty cache entry",
       [](NCrushModel& m) {
         m.writer.code(HuffTableLEC, kCacheIndex0 + 2);
         m.writer.length(0);
         m.bytes.insert(m.bytes.end(), 2, 0);
       },
       "",
       122,
       {0, 0, 0, 0}},
      // A distance past the start wraps round to the end of the history, still zero.
      {"source past the start",
       [](NCrushModel& m) {
         m.writer.copy(14, 30, 4);  // distance 129 + 30 - 1 = 158
         m.bytes.insert(m.bytes.end(), 6, 0);
       },
       "",
       126,
       {158, 0, 0, 0}},
      // Decoding stops at the end of stream; what follows it is not read.
      {"end of stream",
       [](NCrushModel& m) {
         m.writer.end();
         for (int i = 0; i < 40; ++i) m.writer.code(HuffTableLEC, 293);
       },
       "",
       60,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NCrushModel m;
    text(m, 60);
    c.token(m);
    text(m, 60);
    m.writer.end();
    NCrushContext ncrush;
    auto out = ncrush.decompress(m.writer.finish(), 0x22);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().to_string();
      ASSERT_LE(c.offset, m.bytes.size());
      EXPECT_EQ(Bytes(out->begin(), out->end()), Bytes(m.bytes.begin(), m.bytes.begin() + c.offset));
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().to_string(), c.error);
    }
    EXPECT_EQ(ncrush.history_offset(), c.error.empty() ? c.offset : 0);
    EXPECT_EQ(ncrush.offset_cache(), c.cache);
  }
}

// A literal at the last history byte, or a match that would reach it, is refused wherever it lies
// in the input; a match's distance has already gone into the offset cache.
TEST(NCrush, TokensPastTheHistoryEndInTheMiddleOfTheInput) {
  struct Case {
    const char* name;
    void (*tokens)(NCrushWriter&);
    std::array<std::uint32_t, 4> cache;
  };
  const Case cases[] = {
      // From 65,526: distance 10, length 10 ends at 65,536.
      {"match", [](NCrushWriter& w) { w.copy(6, 2, 8, 0); }, {10, 1, 1, 1}},
      // From 65,526: eight literals fit, the ninth would be the last byte.
      {"literal",
       [](NCrushWriter& w) {
         for (int i = 0; i < 9; ++i) w.literal('c');
       },
       {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NCrushWriter w;
    w.literal('a');
    for (int i = 0; i < 3; ++i) w.repeat_last(16385);
    w.repeat_last(16370);  // 65,526 bytes
    c.tokens(w);
    for (int i = 0; i < 40; ++i) w.literal('b');
    w.end();
    NCrushContext ncrush;
    auto out = ncrush.decompress(w.finish(), 0x22);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), BulkError::history_buffer_overflow());
    EXPECT_EQ(ncrush.history_offset(), 0u);
    EXPECT_EQ(ncrush.offset_cache(), c.cache);
  }
}

// After a PDU refused part-way, the bytes it wrote past the next PDU's end are history that later
// matches may read: the next PDU's matches must leave them as they are.
TEST(NCrush, BytesAfterTheEndOfAPduAreKept) {
  NCrushContext ncrush;
  NCrushWriter refused;
  for (int i = 0; i < 300; ++i) refused.literal('q');
  refused.code(HuffTableLEC, 293);
  ASSERT_FALSE(ncrush.decompress(refused.finish(), 0x22));

  NCrushModel m;
  for (int i = 0; i < 40; ++i) m.literal(static_cast<std::uint8_t>('a' + i % 26));
  for (int i = 0; i < 20; ++i) m.copy(9, static_cast<std::uint32_t>(i % 8), 1, 0);  // distance 24 to 31, length 3
  m.writer.end();
  for (int i = 0; i < 16; ++i) m.writer.code(HuffTableLEC, 293);  // not read
  auto out = ncrush.decompress(m.writer.finish(), 0x22);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(Bytes(out->begin(), out->end()), m.bytes);
  const auto history = ncrush.history();
  EXPECT_EQ(std::count(history.begin() + 100, history.begin() + 300, 'q'), 200);
  EXPECT_EQ(history[300], 0);
}

}  // namespace
}  // namespace tessel::bulk
