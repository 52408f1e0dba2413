// Rectangles, protocol strings and the security header.
#include <gtest/gtest.h>

#include <array>

#include "tessel/core/core.hpp"
#include "tessel/core/utf.hpp"
#include "tessel/pdu/error.hpp"
#include "tessel/pdu/geometry.hpp"
#include "tessel/pdu/rdp/client_info.hpp"
#include "tessel/pdu/rdp/headers.hpp"
#include "tessel/pdu/utils.hpp"

namespace tessel::pdu {
namespace {

using core::Bytes;
using core::ReadCursor;
using core::WriteCursor;
using V = std::vector<std::uint8_t>;

// Checks the wire layout and the failure behaviour of the basic PDU helpers: rectangles, strings,
// the security header, compression flags and error reports. The tests run on small byte arrays,
// and many also check the cursor position, since callers continue reading or writing from there.
// Failing cases pin the error's exact numbers or text, so a change to a context string or to the
// order of checks shows up here.
TEST(Rectangle, DecodeEncodeAndRoomCheck) {
  // The ninth byte lies past the 8-byte rectangle; it must still be unread after decoding.
  const std::array<std::uint8_t, 9> in{1, 0, 2, 0, 3, 0, 4, 0, 0xEE};
  ReadCursor c(in);
  auto r = InclusiveRectangle::decode(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (InclusiveRectangle{{1, 2, 3, 4}}));
  EXPECT_EQ(c.remaining(), 1u);

  // One byte short: 7 present, 8 needed, at offset 0. The position staying at 0 shows that the
  // room check comes before the first read.
  ReadCursor short_input(Bytes(in.data(), 7));
  auto bad = ExclusiveRectangle::decode(short_input);
  ASSERT_FALSE(bad);
  EXPECT_EQ(*bad.error().kind().get<core::NotEnoughBytes>(), (core::NotEnoughBytes{7, 8, 0}));
  EXPECT_STREQ(bad.error().context(), "tessel_pdu::geometry::ExclusiveRectangle::decode");
  EXPECT_EQ(short_input.pos(), 0u);

  EXPECT_EQ(*core::encode_vec(InclusiveRectangle{{0, 0, 65535, 65535}}), (V{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(Rectangle, Union) {
  using R = InclusiveRectangle;
  // The union takes the smaller left and top and the larger right and bottom: min(10, 5), min(10,
  // 15), max(20, 12), max(20, 30).
  EXPECT_EQ((R{{10, 10, 20, 20}}.union_with(R{{5, 15, 12, 30}})), (R{{5, 10, 20, 30}}));
  EXPECT_EQ((R{{10, 10, 5, 20}}.union_with(R{{0, 0, 8, 1}})), (R{{0, 0, 8, 20}}));  // inverted: larger right wins
  // No rectangles means no result, which differs from the all-zero rectangle that the next check
  // gets from a single input.
  EXPECT_FALSE(R::union_all({}));
  const R one[] = {R{{0, 0, 0, 0}}};
  EXPECT_EQ(*R::union_all(one), (R{{0, 0, 0, 0}}));
  // Each edge can come from a different input: left 1 and bottom 10 from the second, top 0 and
  // right 8 from the third.
  const R many[] = {R{{3, 4, 5, 6}}, R{{1, 9, 2, 10}}, R{{7, 0, 8, 1}}};
  EXPECT_EQ(*R::union_all(many), (R{{1, 0, 8, 10}}));
}

TEST(Strings, EncodedLengthAndEncoding) {
  // The terminator costs one code unit, so 1 byte in UTF-8 and 2 in UTF-16.
  EXPECT_EQ(encoded_str_len("abc", StringEncoding::Utf8, false), 3u);
  EXPECT_EQ(encoded_str_len("abc", StringEncoding::Utf8, true), 4u);
  EXPECT_EQ(encoded_str_len("abc", StringEncoding::Utf16, false), 6u);
  EXPECT_EQ(encoded_str_len("abc", StringEncoding::Utf16, true), 8u);
  // A code point above U+FFFF takes two UTF-16 units, hence 4 bytes for one character.
  EXPECT_EQ(encoded_str_len("\U0001F600", StringEncoding::Utf16, false), 4u);

  std::array<std::uint8_t, 8> out{};
  WriteCursor w(out);
  EXPECT_EQ(*encode_string(w, "abc", StringEncoding::Utf16, true), 8u);
  EXPECT_EQ(out, (std::array<std::uint8_t, 8>{0x61, 0, 0x62, 0, 0x63, 0, 0, 0}));

  // Seven bytes would hold the text but only half of the terminator. The full 8 are required up
  // front, so nothing is written and the position stays at 0.
  std::array<std::uint8_t, 7> small{};
  WriteCursor ws(small);
  auto e = encode_string(ws, "abc", StringEncoding::Utf16, true);
  ASSERT_FALSE(e);
  EXPECT_EQ(*e.error().kind().get<core::NotEnoughBytes>(), (core::NotEnoughBytes{7, 8, 0}));
  EXPECT_STREQ(e.error().context(), "Encode string (UTF-16)");
  EXPECT_EQ(ws.pos(), 0u);
}

TEST(Strings, NonAsciiAndSurrogatePairsRoundTrip) {
  const std::string text = "Привет \U0001F600 ж";
  V utf16 = to_utf16_bytes(text);
  // Six letters and a space make 7 units, the surrogate pair 2, the last space and letter 2. That
  // is 22 bytes, with the pair starting at byte 14.
  EXPECT_EQ(utf16.size(), 2 * (7 + 2 + 2));
  // U+1F600 is D83D DE00.
  EXPECT_EQ(utf16[14], 0x3D);
  // Units are little-endian, so the low byte 3D comes before D8.
  EXPECT_EQ(utf16[15], 0xD8);
  EXPECT_EQ(utf16[16], 0x00);
  EXPECT_EQ(utf16[17], 0xDE);
  EXPECT_EQ(from_utf16_bytes(utf16), text);
  EXPECT_EQ(*decode_string(utf16, StringEncoding::Utf16, false), text);
}

TEST(Strings, CutAtCodePointBoundary) {
  // "ab" then U+1F600 (two units): cutting to 3 units must not keep half of the pair.
  const std::string text = "ab\U0001F600c";
  EXPECT_EQ(to_utf16_bytes_at_most(text, 3), (V{0x61, 0, 0x62, 0}));
  // Four units have room for the whole pair: a, b and two surrogates make 8 bytes.
  EXPECT_EQ(to_utf16_bytes_at_most(text, 4).size(), 8u);
  EXPECT_EQ(to_utf16_bytes_at_most(text, 5), to_utf16_bytes(text));
  // The limit counts UTF-16 units, not UTF-8 bytes: the first letter takes two bytes in UTF-8 but
  // is the single unit 0x0414.
  EXPECT_EQ(to_utf16_bytes_at_most("Дж", 1), (V{0x14, 0x04}));
  EXPECT_TRUE(to_utf16_bytes_at_most(text, 0).empty());
}

// Each malformed byte becomes one U+FFFD, whatever path of the converter reads it; well-formed
// sequences of every length keep their value.
TEST(Strings, MalformedUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string in;
    std::u16string units;
  };
  const Case cases[] = {
      {"\xC0\x80", u"\uFFFD\uFFFD"},          // overlong two-byte form
      {"\xC1\xBF", u"\uFFFD\uFFFD"},          // overlong two-byte form
      {"\xD0", u"\uFFFD"},                    // cut at the end
      {"\xD0\x41", u"\uFFFDA"},               // continuation missing
      {"\x80\x61", u"\uFFFDa"},               // a lone continuation byte
      {"\xC2\x80\xDF\xBF", u"\u0080\u07FF"},  // the ends of the two-byte range
      {"a\xE2\x82\xAC\xF0\x9F\x98\x80", u"a\u20AC\U0001F600"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
  };
  for (const Case& k : cases) {
    V want;
    // Builds the expected bytes low byte first, so that the table can hold readable UTF-16
    // literals.
    for (char16_t u : k.units) {
      want.push_back(static_cast<std::uint8_t>(u));
      want.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    EXPECT_EQ(to_utf16_bytes(k.in), want) << testing::PrintToString(k.in);
    // In each case the first unit is a whole code point, never half of a pair, so a limit of one
    // unit gives exactly the first two bytes. A new case that starts with a surrogate pair would
    // break this.
    EXPECT_EQ(to_utf16_bytes_at_most(k.in, 1), V(want.begin(), want.begin() + 2)) << testing::PrintToString(k.in);
  }
  // A strict conversion that fails leaves what was there.
  std::string out = "kept";
  // The input is a valid letter followed by the lone low surrogate DC00. The letter must not reach
  // the output either.
  EXPECT_FALSE(core::utf16_to_utf8(V{0x61, 0, 0x00, 0xDC}, true, out));
  EXPECT_EQ(out, "kept");
}

TEST(Strings, Reading) {
  // consumed is the cursor position afterwards and includes a terminator that was found: a UTF-16
  // letter and its two zero bytes make 4.
  struct Case {
    V in;
    StringEncoding enc;
    bool terminated;
    std::string text;
    std::size_t consumed;
  };
  // Without the terminated flag, reading runs to the end of the input, but an odd last byte in
  // UTF-16 stays unread, and zeros at the end are consumed without entering the text: 61 00 00
  // gives one letter and consumes 3.
  const Case cases[] = {
      {{0x61, 0, 0, 0, 0x62, 0}, StringEncoding::Utf16, true, "a", 4},
      {{0x61, 0, 0x62}, StringEncoding::Utf16, false, "a", 2},
      {{0x61, 0x62}, StringEncoding::Utf8, true, "ab", 2},
      {{0x61, 0, 0}, StringEncoding::Utf8, false, "a", 3},
      {{0x61, 0, 0x62, 0}, StringEncoding::Utf16, true, "ab", 4},  // no terminator found: all whole units
      {{}, StringEncoding::Utf16, true, "", 0},
      {{0xD0, 0x96, 0}, StringEncoding::Utf8, true, "Ж", 3},
  };
  for (const Case& k : cases) {
    ReadCursor c(k.in);
    auto s = read_string_from_cursor(c, k.enc, k.terminated);
    ASSERT_TRUE(s) << k.text;
    EXPECT_EQ(*s, k.text);
    EXPECT_EQ(c.pos(), k.consumed) << k.text;
  }
}

TEST(Strings, InvalidInputIsRefusedStrictlyButReplacedLeniently) {
  // D800 is a high surrogate with no partner. The cursor reader refuses it, while from_utf16_bytes
  // puts U+FFFD in its place. The reported offset 2 is the position after the bytes were taken,
  // not where the bad unit starts.
  const V lone_high{0x00, 0xD8};
  ReadCursor c(lone_high);
  auto r = read_string_from_cursor(c, StringEncoding::Utf16, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "[UTF16 decode] invalid `buffer` at offset 2: Failed to decode UTF16 string");
  EXPECT_EQ(from_utf16_bytes(lone_high), "\uFFFD");

  // C3 opens a two-byte sequence, but 28 is no continuation byte. Offset 3 shows that the
  // terminator was consumed before the text was checked.
  const V bad_utf8{0xC3, 0x28, 0};
  ReadCursor c8(bad_utf8);
  auto r8 = read_string_from_cursor(c8, StringEncoding::Utf8, true);
  ASSERT_FALSE(r8);
  EXPECT_EQ(r8.error().to_string(), "[UTF8 decode] invalid `buffer` at offset 3: Failed to decode UTF8 string");
}

TEST(Strings, MultiString) {
  // Each string ends in a zero and an empty string ends the list: 61 00, then 62 63 00, then 00.
  const V all{0x61, 0, 0x62, 0x63, 0, 0};
  ReadCursor c(all);
  EXPECT_EQ(*read_multistring_from_cursor(c, StringEncoding::Utf8), (std::vector<std::string>{"a", "bc"}));
  EXPECT_EQ(c.pos(), 6u);
  // The second zero in a row ends the list, so 62 00 stays for the next reader.
  const V early{0x61, 0, 0, 0x62, 0};
  ReadCursor c2(early);
  EXPECT_EQ(*read_multistring_from_cursor(c2, StringEncoding::Utf8), (std::vector<std::string>{"a"}));
  EXPECT_EQ(c2.remaining(), 2u);
}

TEST(Strings, SplitCombine) {
  // The low half comes first in the pair, and combine_u64 takes its arguments in that same order.
  EXPECT_EQ(split_u64((1ull << 32) + 2), (std::pair<std::uint32_t, std::uint32_t>{2, 1}));
  EXPECT_EQ(combine_u64(2, 1), (1ull << 32) + 2);
}

TEST(SecurityHeader, KeepsUnknownBitsAndSkipsFlagsHi) {
  // The flags are the little-endian 0x0080. The next two bytes are read past and the fifth is left
  // alone.
  const V in{0x80, 0x00, 0x28, 0x14, 0xAA};  // LICENSE_PKT, flagsHi 0x1428
  ReadCursor c(in);
  auto h = BasicSecurityHeader::decode(c);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->flags.contains(BasicSecurityHeaderFlags::LICENSE_PKT));
  EXPECT_EQ(c.pos(), 4u);

  // 0x0141 is 0x0100 + 0x0040 + 0x0001; all three bits must survive decoding.
  const V odd{0x41, 0x01, 0, 0};  // INFO_PKT | EXCHANGE_PKT | LICENSE_ENCRYPT_CS
  EXPECT_EQ(core::decode<BasicSecurityHeader>(odd)->flags.bits, 0x0141);

  const V three{0x40, 0, 0};
  auto e = core::decode<BasicSecurityHeader>(three);
  ASSERT_FALSE(e);
  EXPECT_EQ(*e.error().kind().get<core::NotEnoughBytes>(), (core::NotEnoughBytes{3, 4, 0}));
}

TEST(Compression, PackedByte) {
  // One byte carries two fields: the low nibble 1 is the type and the high nibble 0x60 the flags.
  const std::uint8_t packed = 0x61;
  EXPECT_EQ(compression_type_from_code(packed & 0x0F), CompressionType::K64);
  CompressionFlags flags(packed & 0xF0);
  EXPECT_TRUE(flags.contains(CompressionFlags::COMPRESSED | CompressionFlags::AT_FRONT));
  EXPECT_FALSE(flags.contains(CompressionFlags::FLUSHED));
  // A code without a type gives an empty result, not a default type.
  EXPECT_FALSE(compression_type_from_code(4));
}

TEST(PduError, ReportsDecodeCause) {
  // The report must show the handler's context first and then the codec error that was moved in as
  // its source.
  auto inner = core::invalid_field_err<core::DecodeError>("codec", "len", "bad", 2);
  PduError e = pdu_decode_err("handler", std::move(inner));
  EXPECT_EQ(error::report(e), "[handler] decode error, caused by: [codec] invalid `len` at offset 2: bad");
}

}  // namespace
}  // namespace tessel::pdu
