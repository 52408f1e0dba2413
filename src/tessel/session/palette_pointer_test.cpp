/*
 * Tests the palette, the pointer cache and the text of session errors. The palette cases feed
 * hand-built update bodies to one object and compare its entries with a snapshot, while the cache
 * cases insert, replace, remove and adopt shared shapes and tell them apart by pointer identity.
 * The error case compares complete strings, so a change in wording or punctuation fails it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tessel/session/error.hpp"
#include "tessel/session/palette.hpp"
#include "tessel/session/pointer.hpp"

namespace tessel::session {
namespace {

// Builds a little-endian header followed by `entry_bytes` bytes that count up from 1 and wrap at
// 256. `count` and `entry_bytes` are independent so that a test can make the two disagree.
std::vector<std::uint8_t> palette_update(std::uint16_t type, std::uint32_t count, std::size_t entry_bytes) {
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(type),
                                   static_cast<std::uint8_t>(type >> 8),
                                   0,
                                   0,
                                   static_cast<std::uint8_t>(count),
                                   static_cast<std::uint8_t>(count >> 8),
                                   static_cast<std::uint8_t>(count >> 16),
                                   static_cast<std::uint8_t>(count >> 24)};
  for (std::size_t i = 0; i < entry_bytes; ++i) out.push_back(static_cast<std::uint8_t>(i + 1));
  return out;
}

TEST(Palette, StartsWithTheSystemColours) {
  const Palette palette;
  const auto& e = palette.entries();
  // An entry starts at three times its number: byte 21 is entry 7, 300 is entry 100 in the black
  // middle, 738 is entry 246 and 765 is entry 255.
  EXPECT_EQ((std::vector<std::uint8_t>{e[21], e[22], e[23]}), (std::vector<std::uint8_t>{0xC0, 0xC0, 0xC0}));
  EXPECT_EQ((std::vector<std::uint8_t>{e[300], e[301], e[302]}), (std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_EQ((std::vector<std::uint8_t>{e[738], e[739], e[740]}), (std::vector<std::uint8_t>{0xFF, 0xFB, 0xF0}));
  EXPECT_EQ((std::vector<std::uint8_t>{e[765], e[766], e[767]}), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF}));
}

TEST(Palette, OnlyCompleteUpdatesOf256ColoursApply) {
  Palette palette;
  const auto initial = palette.entries();
  // Each body trips a different check: shorter than the header, wrong type, wrong count with full
  // data, and one byte short of 768.
  for (const auto& bad : {std::vector<std::uint8_t>(7, 2), palette_update(3, 256, 768), palette_update(2, 16, 768),
                          palette_update(2, 256, 767)}) {
    palette.process_update(bad);
    EXPECT_EQ(palette.entries(), initial);
  }
  palette.process_update(palette_update(2, 256, 770));  // trailing bytes are ignored
  EXPECT_EQ(palette.entries()[0], 1);
  // Byte 767 holds 768 cut to 8 bits, which is 0, where the initial palette had 0xFF.
  EXPECT_EQ(palette.entries()[767], static_cast<std::uint8_t>(768));
}

TEST(PointerCache, ReplacesByIndexAndRefusesIndexesBeyondItsSize) {
  PointerCache cache(25);
  auto first = std::make_shared<const graphics::DecodedPointer>();
  auto second = std::make_shared<const graphics::DecodedPointer>(graphics::DecodedPointer{{}, 0, 0, 1, 1});
  EXPECT_EQ(cache.insert(5, first).value(), nullptr);
  EXPECT_EQ(cache.insert(5, second).value(), first);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get(5), second);
  EXPECT_EQ(cache.insert(24, first).value(), nullptr);

  // 25 is the lowest index a cache of 25 refuses; 24 was accepted above.
  for (std::size_t index : {25u, 65535u}) {
    const auto refused = cache.insert(index, first);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().kind().is<SessionErrorKind::Reason>());
    EXPECT_EQ(cache.get(index), nullptr);
  }
  EXPECT_EQ(cache.insert(24, second).value(), first);
  EXPECT_EQ(cache.remove(5), second);
  EXPECT_EQ(cache.get(5), nullptr);
  EXPECT_EQ(cache.size(), 1u);
}

// A cache of a new activation takes over the shapes of the one before, as far as its size goes.
TEST(PointerCache, AdoptsTheShapesThatFitItsSize) {
  auto shape = std::make_shared<const graphics::DecodedPointer>();
  PointerCache earlier(32);
  ASSERT_TRUE(earlier.insert(3, shape));
  ASSERT_TRUE(earlier.insert(31, shape));
  PointerCache next(25);
  // Index 4 is filled so that the null result below proves that adopting replaces the old contents
  // instead of merging with them.
  ASSERT_TRUE(next.insert(4, shape));
  next.adopt(std::move(earlier));
  EXPECT_EQ(next.get(3), shape);
  EXPECT_EQ(next.get(31), nullptr);
  EXPECT_EQ(next.get(4), nullptr);
  EXPECT_EQ(next.size(), 1u);
  EXPECT_EQ(next.capacity(), 25u);
}

// A minimal error type to serve as a cause: `write_text` supplies the reported text and the null
// `source` ends the chain.
struct Io {
  void write_text(std::string& out, bool) const { out += "connection reset"; }
  void write_debug(std::string& out) const { out += "Io"; }
  const tessel::error::Source* source() const { return nullptr; }
};

// `to_string` gives the error's own line, while `report` also appends its cause.
TEST(SessionError, TextsAndCauses) {
  const SessionError reason("message channel", {SessionErrorKind::Reason{"no message channel negotiated"}});
  EXPECT_EQ(reason.to_string(), "[message channel] reason: no message channel negotiated");

  const auto pdu = SessionErrorExt::pdu(pdu::pdu_other_err("SVC", "bad chunk"));
  EXPECT_EQ(error::report(pdu), "[payload error] PDU error, caused by: [SVC] other (bad chunk)");

  EXPECT_EQ(error::report(SessionErrorExt::custom("IO channel", Io{})),
            "[IO channel] custom error, caused by: connection reset");
  EXPECT_EQ(SessionErrorExt::general("width is zero").to_string(), "[width is zero] general error");

  const SessionError decode("decode error",
                            {SessionErrorKind::Decode(core::other_err<core::DecodeError>("FastPathHeader", "bad"))});
  EXPECT_EQ(error::report(decode), "[decode error] decode error, caused by: [FastPathHeader] other (bad)");
}

}  // namespace
}  // namespace tessel::session
