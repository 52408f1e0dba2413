/*
 * Checks the encoding core from the bottom up: cursor reads and the room check, then whole records
 * going through vectors and reusable buffers, then error texts, flags and narrowing. Two small
 * records stand in for real codecs, one able to claim more bytes than it writes and one mixing
 * byte orders. The tests share no state. Error texts are compared in full, so a change of wording
 * fails here.
 */
#include <gtest/gtest.h>

#include <array>

#include "tessel/core/core.hpp"

namespace tessel::core {
namespace {

// A record whose encoder may write fewer bytes than it claims.
struct Short {
  std::size_t claimed;
  std::size_t written;
  EncodeResult<void> encode(WriteCursor& c) const {
    // The check uses the bytes really written, so a larger claim alone does not make encoding
    // fail.
    TESSEL_TRY(require_remaining("test::Short::encode", c, written));
    for (std::size_t i = 0; i < written; ++i) c.write_u8(0xAB);
    return {};
  }
  const char* name() const { return "Short"; }
  std::size_t size() const { return claimed; }
};

struct Pair {
  std::uint16_t a;
  std::uint32_t b;
  static DecodeResult<Pair> decode(ReadCursor& c) {
    // Covers both fields, 2 + 4 bytes, before the first read, so a short input leaves the cursor
    // where it was.
    TESSEL_TRY(require_remaining("test::Pair::decode", c, 6));
    Pair p;
    p.a = c.read_u16();
    p.b = c.read_u32_be();
    return p;
  }
};

TEST(Cursor, ReadsBothByteOrders) {
  // The first three reads take 5 of 14 bytes, leaving 9. Skipping the 6 leaves eight bytes that,
  // read low byte first, are the largest signed 64-bit value.
  const std::array<std::uint8_t, 14> in{1, 2, 3, 4, 5, 6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  ReadCursor c(in);
  EXPECT_EQ(c.read_u16(), 0x0201);
  EXPECT_EQ(c.read_u16_be(), 0x0304);
  EXPECT_EQ(c.read_u8(), 5);
  EXPECT_EQ(c.remaining(), 9u);
  c.advance(1);
  EXPECT_EQ(c.read_i64(), 0x7FFFFFFFFFFFFFFF);
  EXPECT_TRUE(c.is_empty());
  EXPECT_TRUE(c.read_remaining().empty());
  // A broken contract stays inside the span.
  EXPECT_EQ(c.read_u32(), 0u);
  // The position stays at the end and does not move past it.
  EXPECT_EQ(c.pos(), in.size());
}

TEST(Cursor, FallibleReadsLeavePositionOnFailure) {
  const std::array<std::uint8_t, 3> in{1, 2, 3};
  ReadCursor c(in);
  auto r = c.try_read_u32();
  ASSERT_FALSE(r);
  // Three bytes are there and four are needed. Unlike the plain read, which would jump to the end,
  // the failed try leaves the position alone.
  EXPECT_EQ(r.error(), (NotEnoughBytesError{3, 4}));
  EXPECT_EQ(c.pos(), 0u);
  EXPECT_EQ(*c.try_peek_u8(), 1);
  EXPECT_EQ(c.pos(), 0u);
  ReadCursor empty(Bytes{});
  EXPECT_EQ(empty.try_read_u8().error(), (NotEnoughBytesError{0, 1}));
  std::string text;
  NotEnoughBytesError{0, 1}.write_text(text, false);
  EXPECT_EQ(text, "not enough bytes for operation: received 0 bytes, expected 1 bytes");
}

TEST(Cursor, RoomCheckReportsReceivedExpectedOffset) {
  const std::array<std::uint8_t, 9> in{9, 1, 0, 0, 0, 0, 0, 0, 0};
  ReadCursor c(in);
  // Skipping 4 of 9 bytes leaves 5, one fewer than Pair needs. The error reports those two numbers
  // and the offset of the check.
  c.advance(4);
  auto r = Pair::decode(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().kind().get<NotEnoughBytes>(), (NotEnoughBytes{5, 6, 4}));
  EXPECT_EQ(r.error().to_string(),
            "[test::Pair::decode] not enough bytes provided to decode at offset 4: received 5 bytes, expected 6 bytes");
  EXPECT_EQ(c.pos(), 4u) << "nothing consumed on failure";

  std::array<std::uint8_t, 3> out{};
  WriteCursor w(out);
  auto e = Short{5, 5}.encode(w);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(),
            "[test::Short::encode] not enough bytes provided to encode at offset 0: received 3 bytes, expected 5 bytes");
}

TEST(Cursor, DecodeIgnoresTrailingBytes) {
  // The first field is little-endian, 34 12, and the second big-endian, 00 00 00 07. The two EE
  // bytes remain unread without causing an error.
  const std::array<std::uint8_t, 8> in{0x34, 0x12, 0, 0, 0, 7, 0xEE, 0xEE};
  auto p = decode<Pair>(in);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->a, 0x1234);
  EXPECT_EQ(p->b, 7u);
}

TEST(Encode, VecAndBufWhenEncodeWritesLessThanSize) {
  auto v = encode_vec(Short{4, 2});
  ASSERT_TRUE(v);
  // The vector has the claimed length, and the part the encoder did not reach stays zero.
  EXPECT_EQ(*v, (std::vector<std::uint8_t>{0xAB, 0xAB, 0, 0}));

  WriteBuf buf;
  // Here the count is what was written, 2 and not 4, so the next record starts directly after it
  // with no gap.
  EXPECT_EQ(*encode_buf(Short{4, 2}, buf), 2u);
  EXPECT_EQ(buf.filled_len(), 2u);
  EXPECT_EQ(*encode_buf(LegacyBytes{{1, 2}}, buf), 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(buf.filled().begin(), buf.filled().end()),
            (std::vector<std::uint8_t>{0xAB, 0xAB, 1, 2}));
}

TEST(WriteBuf, ReusesStaleRegionWithoutOutputtingIt) {
  WriteBuf buf;
  ASSERT_TRUE(encode_buf(LegacyBytes{std::vector<std::uint8_t>(100, 7)}, buf));
  buf.clear();
  // Clearing empties the filled part but still counts the 100 bytes as initialized, so the next
  // encode can write over them.
  EXPECT_EQ(buf.initialized_len(), 100u);
  ASSERT_TRUE(encode_buf(LegacyBytes{{1, 2, 3}}, buf));
  EXPECT_EQ(buf.initialized_len(), 100u);
  // Only the three new bytes are output; the old sevens behind them stay hidden.
  EXPECT_EQ(buf.filled().size(), 3u);
}

TEST(WriteBuf, ClearTrimsLargeCapacity) {
  struct Case {
    std::size_t len;
    std::size_t capacity;
    std::size_t min_cap;
    std::size_t max_cap;
  };
  // The first case is trimmed from 20000 to 16384. In the second, 30000 initialized bytes must
  // survive, so the capacity may end anywhere from there to 40000. The third is already at 16384
  // and stays.
  for (const Case& k : {Case{12000, 20000, 16384, 16384}, Case{30000, 40000, 30000, 40000},
                        Case{1000, 16384, 16384, 16384}}) {
    WriteBuf buf;
    buf.reserve(k.capacity);
    buf.unfilled_to(k.len);
    buf.advance(k.len);
    buf.clear();
    EXPECT_GE(buf.capacity(), k.min_cap) << k.len;
    EXPECT_LE(buf.capacity(), k.max_cap) << k.len;
    EXPECT_EQ(buf.initialized_len(), k.len);
    EXPECT_EQ(buf.filled_len(), 0u);
  }
}

TEST(Padding, WritesZeros) {
  std::array<std::uint8_t, 8> out;
  // Starting from 0xFF shows which bytes were touched: seven become zero and the last must keep
  // its value.
  out.fill(0xFF);
  WriteCursor w(out);
  write_padding(w, 7);
  EXPECT_EQ(w.pos(), 7u);
  EXPECT_EQ(out, (std::array<std::uint8_t, 8>{0, 0, 0, 0, 0, 0, 0, 0xFF}));
  write_padding(w, 0);
  EXPECT_EQ(w.pos(), 7u);
}

TEST(Error, TextForms) {
  struct Case {
    DecodeError error;
    const char* text;
  };
  // The offset is optional: without one, the "at offset" words are left out and the rest of the
  // text is unchanged.
  Case cases[] = {
      {not_enough_bytes_err<DecodeError>("ctx", 7, 8, 0),
       "[ctx] not enough bytes provided to decode at offset 0: received 7 bytes, expected 8 bytes"},
      {not_enough_bytes_err<DecodeError>("ctx", 7, 8, std::nullopt),
       "[ctx] not enough bytes provided to decode: received 7 bytes, expected 8 bytes"},
      {invalid_field_err<DecodeError>("tessel_pdu::find_size", "fastPathLength",
                                      "length is smaller than the Fast-Path header", 1),
       "[tessel_pdu::find_size] invalid `fastPathLength` at offset 1: length is smaller than the Fast-Path header"},
      {unexpected_message_type_err<DecodeError>("fpOutputHeader", 1, 0),
       "[fpOutputHeader] invalid message type (1) at offset 0"},
      {unsupported_version_err<DecodeError>("v", 7, std::nullopt), "[v] unsupported version (7)"},
      {unsupported_value_err<DecodeError>("v", "codec", "0x42", 3), "[v] unsupported codec (0x42) at offset 3"},
      {other_err<DecodeError>("v", "boom"), "[v] other (boom)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(Error, AlternateFormShowsFileAndLineDebugDoesNot) {
  auto e = other_err<EncodeError>("ctx", "x");
  std::string alt = e.to_string(true);
  EXPECT_NE(alt.find("core_test.cpp:"), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(alt.rfind("[ctx @ ", 0), 0u);
  // The text is compared from the bracket on, so that edits which shift the line number do not
  // break the test.
  EXPECT_EQ(alt.substr(alt.find(']')), "] other (x)");
  EXPECT_EQ(e.debug(), "Error { context: \"ctx\", kind: Other { description: \"x\" }, source: None }");
}

TEST(Error, CauseChainAndReplacedSource) {
  auto inner = invalid_field_err_with_source<DecodeError>("inner", "cchPCB", "too many elements", 16,
                                                          IntConversionError{});
  auto outer = other_err<EncodeError>("outer", "first").with_source(error::MessageSource{"dropped"});
  // The second source replaces the first, so "dropped" must not show up in the report. The inner
  // error brings its own cause along, which gives a chain of three.
  outer = std::move(outer).with_source(std::move(inner));
  EXPECT_EQ(error::report(outer),
            "[outer] other (first), caused by: [inner] invalid `cchPCB` at offset 16: too many elements, "
            "caused by: out of range integral type conversion attempted");
  // The plain text covers this error alone; the causes appear only through report().
  EXPECT_EQ(outer.to_string(), "[outer] other (first)");
}

TEST(Flags, KeepUnknownBits) {
  struct F : Flags<F, std::uint8_t> {
    using Flags::Flags;
  };
  // 0xA5 is 1010 0101. Adding 0x02 gives 0xA7 and clearing 0x01 gives 0xA4, with the unnamed bits
  // kept. contains() needs every bit: 0x06 fails because only one of its two bits is set.
  F f(0xA5);
  EXPECT_EQ((f | F(0x02)).bits, 0xA7);
  EXPECT_TRUE(f.contains(F(0x05)));
  EXPECT_FALSE(f.contains(F(0x06)));
  EXPECT_EQ(f.with(F(0x01), false).bits, 0xA4);
}

TEST(Narrow, FailsOutOfRange) {
  // 65535 is the largest 16-bit value and the next one fails. A negative input fails too and does
  // not wrap to 255.
  EXPECT_EQ(*try_narrow<std::uint16_t>(65535u), 65535);
  EXPECT_FALSE(try_narrow<std::uint16_t>(65536u));
  EXPECT_FALSE(try_narrow<std::uint8_t>(-1));
}

}  // namespace
}  // namespace tessel::core
