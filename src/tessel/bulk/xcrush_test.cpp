/*
 * Checks XCrushContext::decompress on hand-built packets: what it returns, where it leaves the
 * history offset, and which error a malformed packet gives. The helpers build the bytes in two
 * layers, level1 for the match table and literals, then pdu for the two flag bytes in front. Calls
 * on one context build on each other, since a match copies from history written by earlier
 * packets, so their order within a test matters.
 */
#include "tessel/bulk/xcrush.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tessel::bulk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Written by level1 as eight bytes: two for length, two for output_offset, four for
// history_offset. output_offset counts from the start of this packet's output, while
// history_offset is a position in the whole history.
struct Match {
  std::uint16_t length;
  std::uint16_t output_offset;
  std::uint32_t history_offset;
};

// Level-1 data: match count, match details, literals.
Bytes level1(const std::vector<Match>& matches, const std::string& literals) {
  // The count and the fields below go out low byte first, so one match gives 1, 0. The count has
  // 16 bits, which limits a table to 65535 matches.
  Bytes out = {static_cast<std::uint8_t>(matches.size()), static_cast<std::uint8_t>(matches.size() >> 8)};
  for (const Match& m : matches) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(m.length >> (8 * i)));
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(m.output_offset >> (8 * i)));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(m.history_offset >> (8 * i)));
  }
  out.insert(out.end(), literals.begin(), literals.end());
  return out;
}

// A whole XCRUSH PDU with an uncompressed level 2.
Bytes pdu(std::uint8_t l1_flags, const Bytes& l1) {
  // The vector starts zeroed, so out[1], the level-2 flags, stays 0 unless set.
  Bytes out(2 + l1.size());
  out[0] = l1_flags;
  std::copy(l1.begin(), l1.end(), out.begin() + 2);
  return out;
}

std::string text(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

TEST(XCrush, LiteralPdusAppendToTheHistory) {
  XCrushContext xcrush;
  const std::string hello = "hello";
  auto out = xcrush.decompress(pdu(0x02, Bytes(hello.begin(), hello.end())), 0x23);
  ASSERT_TRUE(out);
  EXPECT_EQ(text(*out), "hello");
  // Compressed and not compressed together count as not compressed: all literals.
  out = xcrush.decompress(pdu(0x03, Bytes{'!', '?'}), 0x23);
  ASSERT_TRUE(out);
  EXPECT_EQ(text(*out), "!?");
  EXPECT_EQ(xcrush.history_offset(), 7u);
  EXPECT_EQ(text(xcrush.history().first(7)), "hello!?");
}

// With "abcd" in place, output starts at history 4: X lands at 4, "bcd" at 5 to 7, "YZ" at 8 and
// 9. The second match reads from 8 while writing from 10, so it repeats "YZ" three times, and "!"
// at 16 leaves the offset at 17.
TEST(XCrush, MatchesLiteralGapsAndTrailingLiterals) {
  XCrushContext xcrush;
  ASSERT_TRUE(xcrush.decompress(pdu(0x02, Bytes{'a', 'b', 'c', 'd'}), 0x23));
  // "X" + "bcd" (history 1) + "YZ" + 6 bytes from history 8 overlapping "YZ..." + "!"
  const Bytes l1 = level1({{3, 1, 1}, {6, 6, 8}}, "XYZ!");
  auto out = xcrush.decompress(pdu(0x01, l1), 0x23);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(text(*out), "XbcdYZYZYZYZ!");
  EXPECT_EQ(xcrush.history_offset(), 17u);

  // At front restarts the level-1 history at 0; flushed clears it.
  out = xcrush.decompress(pdu(0x05, level1({{2, 0, 5}}, "")), 0x23);
  ASSERT_TRUE(out);
  EXPECT_EQ(text(*out), "bc");
  EXPECT_EQ(xcrush.history_offset(), 2u);
  // A named buffer, because the output is expected to point at these very bytes instead of a copy.
  const Bytes raw = {1};
  out = xcrush.decompress(raw, 0x83);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data(), raw.data());
  EXPECT_EQ(xcrush.history_offset(), 0u);
  EXPECT_EQ(xcrush.history()[0], 0);
}

TEST(XCrush, RefusedInput) {
  struct Case {
    const char* name;
    Bytes input;
    const char* error;
  };
  // One match makes ten bytes, two of count and eight of details; dropping the last leaves the
  // details one byte short.
  Bytes nine = level1({{1, 0, 0}}, "");
  nine.pop_back();
  const Case cases[] = {
      {"no flags", Bytes{0x02}, "XCRUSH: input too short for L1/L2 flags"},
      {"empty level 1", Bytes{0x02, 0x00}, "XCRUSH L1: empty input"},
      {"no level-1 kind", pdu(0x00, Bytes{1}), "XCRUSH L1: neither compressed nor uncompressed"},
      {"one byte", pdu(0x01, Bytes{1}), "XCRUSH L1: too short for match count"},
      {"details cut", pdu(0x01, nine), "XCRUSH L1: match details exceed input"},
      {"out of order", pdu(0x01, level1({{2, 4, 0}, {2, 3, 0}}, "abcd")),
       "XCRUSH L1: match output offset out of order"},
      {"history offset", pdu(0x01, level1({{2, 0, 2'000'001}}, "")),
       "XCRUSH L1: match history offset exceeds history buffer"},
      {"gap past literals", pdu(0x01, level1({{2, 5, 0}}, "abc")), "XCRUSH L1: literal copy out of bounds"},
      {"match past history", pdu(0x01, level1({{2, 0, 1'999'999}}, "")), "XCRUSH L1: match copy out of bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context for each case, so the zero offset below shows that the refused packet did
    // not advance the history.
    XCrushContext xcrush;
    auto out = xcrush.decompress(c.input, 0x23);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), BulkError::invalid_compressed_data(c.error));
    EXPECT_EQ(xcrush.history_offset(), 0u);
  }
}

TEST(XCrush, LevelTwoMppcErrorsPassThrough) {
  XCrushContext xcrush;
  // Level 2 compressed: a literal, then a copy whose length prefix has fifteen 1s.
  const Bytes input = {0x01, 0x21, 0x41, 0xF8, 0x3F, 0xFF, 0xC0, 0x00, 0x00, 0x00};
  auto out = xcrush.decompress(input, 0x23);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "invalid compressed data: invalid LengthOfMatch encoding");
}

}  // namespace
}  // namespace tessel::bulk
