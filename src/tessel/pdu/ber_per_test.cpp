// BER and PER primitives of the MCS and GCC records.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "tessel/core/core.hpp"
#include "tessel/pdu/ber.hpp"
#include "tessel/pdu/per.hpp"

namespace tessel::pdu {
namespace {

using core::ReadCursor;
using core::WriteCursor;
using V = std::vector<std::uint8_t>;

// Runs a writer into a roomy buffer and returns what it wrote.
template <class F>
V written(F&& write) {
  // Only the bytes before the cursor's position are returned, so a writer that emits too few or
  // too many fails the comparison by size.
  std::array<std::uint8_t, 64> buf{};
  WriteCursor c(buf);
  write(c);
  return V(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(c.pos()));
}

const core::InvalidField* invalid(const core::DecodeError& e) { return e.kind().get<core::InvalidField>(); }

TEST(Ber, LengthAndIntegerEncodings) {
  struct Case {
    std::uint32_t value;
    V length;
    V integer;
  };
  // The values sit at the points where an encoding grows. Lengths gain a byte at 128 and at 256;
  // integers gain one at 128, 32768 and 8388608, where the top bit of the shorter form would be
  // set.
  const Case cases[] = {
      {127, {0x7F}, {0x02, 0x01, 0x7F}},
      {128, {0x81, 0x80}, {0x02, 0x02, 0x00, 0x80}},
      {255, {0x81, 0xFF}, {0x02, 0x02, 0x00, 0xFF}},
      {256, {0x82, 0x01, 0x00}, {0x02, 0x02, 0x01, 0x00}},
      {32768, {0x82, 0x80, 0x00}, {0x02, 0x03, 0x00, 0x80, 0x00}},
      {8388608, {}, {0x02, 0x04, 0x00, 0x80, 0x00, 0x00}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    // 8388608 does not fit a 16-bit length, so its row leaves the length empty and tests only the
    // integer.
    if (!k.length.empty()) {
      EXPECT_EQ(
          written([&](WriteCursor& c) { EXPECT_EQ(*ber::write_length(c, std::uint16_t(k.value)), k.length.size()); }),
          k.length);
      ReadCursor r(k.length);
      EXPECT_EQ(*ber::read_length(r), k.value);
    }
    EXPECT_EQ(written([&](WriteCursor& c) { EXPECT_EQ(*ber::write_integer(c, k.value), k.integer.size()); }),
              k.integer);
    // `write_integer` derives its value length from this function, so the two have to agree.
    EXPECT_EQ(k.integer.size(), ber::sizeof_integer(k.value));
    ReadCursor r(k.integer);
    EXPECT_EQ(*ber::read_integer(r), k.value);
  }
}

TEST(Ber, ReadIntegerAcceptsEightBytesAndRefusesOddLengths) {
  // The writer takes 32-bit values only, so the eight-byte form is spelled out by hand.
  const V eight{0x02, 0x08, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  ReadCursor r(eight);
  EXPECT_EQ(*ber::read_integer(r), 0x0102030405060708u);

  // All five value bytes are present, which leaves the length as the only reason to refuse.
  const V five{0x02, 0x05, 0, 0, 0, 0, 1};
  ReadCursor bad(five);
  auto e = ber::read_integer(bad);
  ASSERT_FALSE(e);
  EXPECT_STREQ(invalid(e.error())->reason, "invalid integer len");

  // The length announces four value bytes and one follows. The error expects 4, the size of the
  // value alone, since tag and length have been read by then.
  const V truncated{0x02, 0x04, 0x00};
  ReadCursor t(truncated);
  auto short_err = ber::read_integer(t);
  ASSERT_FALSE(short_err);
  EXPECT_EQ(short_err.error().kind().get<core::NotEnoughBytes>()->expected, 4u);
}

// The error of a read, or none when it succeeded.
template <class T>
std::optional<core::DecodeError> err_of(core::DecodeResult<T> r) {
  // Dropping the value type lets readers with different results share one function type in the
  // table below.
  if (r) return std::nullopt;
  return std::move(r).error();
}

TEST(Ber, ReadErrors) {
  using Read = std::function<std::optional<core::DecodeError>(ReadCursor&)>;
  const Read length = [](ReadCursor& c) { return err_of(ber::read_length(c)); };
  const Read integer = [](ReadCursor& c) { return err_of(ber::read_integer(c)); };
  // 101 is above 30, so this reader expects the two-byte identifier.
  const Read app101 = [](ReadCursor& c) { return err_of(ber::read_application_tag(c, 101)); };
  const Read enumerated = [](ReadCursor& c) { return err_of(ber::read_enumerated(c, 16)); };
  struct Case {
    const char* what;
    V input;
    Read read;
    const char* context;
    const char* field;  // nullptr: NotEnoughBytes
    std::size_t offset;
  };
  // Offsets show how far the cursor had moved. A bad field is reported just past the offending
  // byte, a missing one where it would have started: the out-of-range enumerated value gives 3,
  // the missing one gives 2.
  const Case cases[] = {
      {"indefinite length", {0x80}, length, "tessel_pdu::ber::read_length", "len", 1},
      {"three-byte length", {0x83, 0, 0, 1}, length, "tessel_pdu::ber::read_length", "len", 1},
      {"missing long length", {0x82, 0x01}, length, "tessel_pdu::ber::read_length", nullptr, 1},
      {"wrong universal tag", {0x04, 0x01}, integer, "tessel_pdu::ber::read_universal_tag", "identifier", 1},
      {"no tag",
       {},
       [](ReadCursor& c) { return err_of(ber::read_octet_string_tag(c)); },
       "tessel_pdu::ber::read_universal_tag",
       nullptr,
       0},
      {"wrong sequence tag",
       {0x31, 0x00},
       [](ReadCursor& c) { return err_of(ber::read_sequence_tag(c)); },
       "tessel_pdu::ber::read_sequence_tag",
       "identifier",
       1},
      {"application tag number mismatch",
       {0x7F, 0x66, 0x00},
       app101,
       "tessel_pdu::ber::read_application_tag",
       "tagnum",
       2},
      {"application tag short form", {0x65, 0x00}, app101, "tessel_pdu::ber::read_application_tag", "identifier", 1},
      {"application tag number missing", {0x7F}, app101, "tessel_pdu::ber::read_application_tag", nullptr, 1},
      {"enumerated of two bytes", {0x0A, 0x02, 0, 0}, enumerated, "tessel_pdu::ber::read_enumerated", "len", 2},
      {"enumerated out of range", {0x0A, 0x01, 16}, enumerated, "tessel_pdu::ber::read_enumerated", "enumerated", 3},
      {"enumerated value missing", {0x0A, 0x01}, enumerated, "tessel_pdu::ber::read_enumerated", nullptr, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ReadCursor c(k.input);
    auto e = k.read(c);
    // A fatal check, because the lines below dereference the error.
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->context(), k.context);
    if (k.field) {
      ASSERT_NE(invalid(*e), nullptr);
      EXPECT_STREQ(invalid(*e)->field, k.field);
      EXPECT_EQ(invalid(*e)->offset, k.offset);
    } else {
      ASSERT_TRUE(e->kind().is<core::NotEnoughBytes>());
      EXPECT_EQ(e->kind().get<core::NotEnoughBytes>()->offset, k.offset);
    }
  }

  // The content is absent on purpose: the reader returns the announced length, 0x190, without
  // asking whether that many bytes follow.
  const V ok{0x7F, 0x65, 0x82, 0x01, 0x90};
  ReadCursor c(ok);
  EXPECT_EQ(*ber::read_application_tag(c, 101), 0x190);
}

TEST(Ber, Writers) {
  EXPECT_EQ(written([](WriteCursor& c) { EXPECT_EQ(*ber::write_bool(c, true), 3u); }), (V{0x01, 0x01, 0xFF}));
  EXPECT_EQ(written([](WriteCursor& c) { EXPECT_EQ(*ber::write_bool(c, false), 3u); }), (V{0x01, 0x01, 0x00}));
  const V sel{0x01};
  EXPECT_EQ(written([&](WriteCursor& c) { EXPECT_EQ(*ber::write_octet_string(c, sel), 3u); }), (V{0x04, 0x01, 0x01}));
  // 300 is 0x12C and needs the three-byte length, which with the two-byte tag makes five.
  EXPECT_EQ(written([](WriteCursor& c) { EXPECT_EQ(*ber::write_application_tag(c, 101, 300), 5u); }),
            (V{0x7F, 0x65, 0x82, 0x01, 0x2C}));
  // The low tag number is added to 0x60 and the short length takes one byte.
  EXPECT_EQ(written([](WriteCursor& c) { EXPECT_EQ(*ber::write_application_tag(c, 2, 5), 2u); }), (V{0x62, 0x05}));
  EXPECT_EQ(written([](WriteCursor& c) { EXPECT_EQ(*ber::write_sequence_tag(c, 26), 2u); }), (V{0x30, 0x1A}));

  // The application tag checks tag and length room together.
  std::array<std::uint8_t, 4> small{};
  // Four bytes would hold the tag 7F 65 but not the length after it. The position of 0 shows that
  // the tag was not written on its own.
  WriteCursor w(small);
  auto e = ber::write_application_tag(w, 101, 300);
  ASSERT_FALSE(e);
  EXPECT_STREQ(e.error().context(), "tessel_pdu::ber::write_application_tag");
  EXPECT_EQ(e.error().kind().get<core::NotEnoughBytes>()->expected, 5u);
  EXPECT_EQ(w.pos(), 0u);

  // An integer without room for its value bytes.
  std::array<std::uint8_t, 3> three{};
  // 0x8000 needs three value bytes after a two-byte header. The header fits and one byte is left,
  // so the error comes from the value check.
  WriteCursor wi(three);
  auto ei = ber::write_integer(wi, 0x8000);
  ASSERT_FALSE(ei);
  EXPECT_STREQ(ei.error().context(), "tessel_pdu::ber::write_integer");
  EXPECT_EQ(ei.error().kind().get<core::NotEnoughBytes>()->expected, 3u);

  // An octet string too long for a 16-bit length is refused before anything is written.
  V big(65536);
  // The output has room to spare, so only the length limit can cause the failure.
  V out(70000);
  WriteCursor wb(out);
  auto eb = ber::write_octet_string(wb, big);
  ASSERT_FALSE(eb);
  EXPECT_EQ(*eb.error().kind().get<core::InvalidField>(), (core::InvalidField{"len", "too many elements", 0}));
  // The narrowing error is kept as the source.
  EXPECT_NE(eb.error().source(), nullptr);
  EXPECT_EQ(wb.pos(), 0u);
}

// From 128 on, a PER length takes two bytes with the top bit set: 1000 is 0x3E8 and becomes 83 E8.
TEST(Per, LengthAndU32Encodings) {
  EXPECT_EQ(written([](WriteCursor& c) { per::write_length(c, 127); }), (V{0x7F}));
  EXPECT_EQ(written([](WriteCursor& c) { per::write_length(c, 128); }), (V{0x80, 0x80}));
  EXPECT_EQ(written([](WriteCursor& c) { per::write_length(c, 1000); }), (V{0x83, 0xE8}));

  struct Case {
    std::uint32_t value;
    V bytes;
  };
  // The value size goes from two bytes straight to four, so 65536 is padded to 00 01 00 00. 255
  // fits one byte, unlike in BER, as no sign bit is reserved.
  const Case cases[] = {{255, {0x01, 0xFF}},
                        {256, {0x02, 0x01, 0x00}},
                        {65535, {0x02, 0xFF, 0xFF}},
                        {65536, {0x04, 0x00, 0x01, 0x00, 0x00}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    EXPECT_EQ(written([&](WriteCursor& c) { per::write_u32(c, k.value); }), k.bytes);
    EXPECT_EQ(per::sizeof_u32(k.value), k.bytes.size());
    ReadCursor r(k.bytes);
    EXPECT_EQ(*per::read_u32(r), k.value);
  }

  // Three lengths back to back on one cursor. The second member of each result is the number of
  // bytes the length took.
  const V lengths{0x7F, 0x83, 0xE8, 0xC0, 0x01};
  ReadCursor r(lengths);
  EXPECT_EQ(*per::read_length(r), (std::pair<std::uint16_t, std::uint8_t>{127, 1}));
  EXPECT_EQ(*per::read_length(r), (std::pair<std::uint16_t, std::uint8_t>{1000, 2}));
  // The fragmented form is not recognised: it reads as a 15-bit length.
  EXPECT_EQ(*per::read_length(r), (std::pair<std::uint16_t, std::uint8_t>{0x4001, 2}));
}

TEST(Per, ReadFailures) {
  using K = per::PerError::Kind;
  // A length of zero with no value bytes reads as 0 and is not an error.
  const V zero{0x00};
  ReadCursor z(zero);
  EXPECT_EQ(*per::read_u32(z), 0u);

  // Three value bytes are refused even though they are all there, matching the writer, which has
  // no such size.
  const V three{0x03, 0x00, 0x00, 0x01};
  ReadCursor t(three);
  EXPECT_EQ(per::read_u32(t).error(), per::PerError::invalid_length("U32 with length greater than 4 bytes"));

  // Two bytes are announced and one is left, hence available 1 and required 2.
  const V short_u32{0x02, 0x01};
  ReadCursor s(short_u32);
  EXPECT_EQ(per::read_u32(s).error(), per::PerError::not_enough_bytes(1, 2));

  // The second argument is added to the value read: 0xFC16 is 64534, and with 1001 it reaches
  // exactly 65535. One more, 0xFC17, overflows.
  const V max{0xFC, 0x16};
  ReadCursor m(max);
  EXPECT_EQ(*per::read_u16(m, 1001), 65535);
  const V over{0xFC, 0x17};
  ReadCursor o(over);
  EXPECT_EQ(per::read_u16(o, 1001).error().kind, K::Overflow);
  const V one{0x01};
  ReadCursor u(one);
  EXPECT_EQ(per::read_u16(u, 0).error(), per::PerError::not_enough_bytes(1, 2));

  // 0x10 is 16, the first value outside a range of 16.
  const V en{0x10};
  ReadCursor e(en);
  EXPECT_EQ(per::read_enum(e, 16).error().kind, K::UnexpectedEnumVariant);

  // The top bit asks for a second length byte, and none is left.
  const V missing{0x80};
  ReadCursor ml(missing);
  EXPECT_EQ(per::read_length(ml).error(), per::PerError::not_enough_bytes(0, 1));

  // The length byte holds the length minus the minimum: 1 plus 4 gives five octets, so the final
  // 'y' is not part of the string.
  const V octets{0x01, 'M', 'c', 'D', 'n', 'x', 'y'};
  ReadCursor os(octets);
  auto got = per::read_octet_string(os, 4);
  ASSERT_TRUE(got);
  EXPECT_EQ(V(got->begin(), got->end()), (V{'M', 'c', 'D', 'n', 'x'}));
  // The view ends after the length byte and four of the five octets.
  ReadCursor os_short(core::Bytes(octets.data(), 5));
  EXPECT_EQ(per::read_octet_string(os_short, 4).error(), per::PerError::not_enough_bytes(4, 5));
}

TEST(Per, ObjectIdRoundTrip) {
  // Six components take five bytes after the length, because the first two share one byte.
  const per::ObjectId t124{0, 0, 20, 124, 0, 1};
  const V bytes{0x05, 0x00, 0x14, 0x7C, 0x00, 0x01};
  EXPECT_EQ(written([&](WriteCursor& c) { per::write_object_id(c, t124); }), bytes);
  ReadCursor r(bytes);
  EXPECT_EQ(*per::read_object_id(r), t124);

  const V bad{0x04, 0x00, 0x14, 0x7C, 0x00};
  ReadCursor b(bad);
  EXPECT_EQ(per::read_object_id(b).error(), per::PerError::invalid_length("invalid OID length advertised"));
  // The length is valid but the input stops after three of the five bytes. The error asks for a
  // single byte, so the components are fetched one at a time.
  ReadCursor cut(core::Bytes(bytes.data(), 4));
  EXPECT_EQ(per::read_object_id(cut).error(), per::PerError::not_enough_bytes(0, 1));
}

TEST(Per, StringsAndU16Writers) {
  // Digits are packed two to a byte, high half first. A lone "1" leaves the low half zero, giving
  // 0x10, and the leading byte is the digit count minus the minimum.
  EXPECT_EQ(written([](WriteCursor& c) { ASSERT_TRUE(per::write_numeric_string(c, "1", 1)); }), (V{0x00, 0x10}));
  EXPECT_EQ(written([](WriteCursor& c) { ASSERT_TRUE(per::write_numeric_string(c, "1234", 1)); }),
            (V{0x03, 0x12, 0x34}));
  const V duca{'D', 'u', 'c', 'a'};
  EXPECT_EQ(written([&](WriteCursor& c) { ASSERT_TRUE(per::write_octet_string(c, duca, 4)); }),
            (V{0x00, 'D', 'u', 'c', 'a'}));
  // The base is subtracted before writing: 1007 minus 1001 is 6.
  EXPECT_EQ(written([](WriteCursor& c) { ASSERT_TRUE(per::write_u16(c, 1007, 1001)); }), (V{0x00, 0x06}));

  // The three refused writes share one cursor, so the final position of 0 proves that none of them
  // wrote a byte.
  std::array<std::uint8_t, 8> buf{};
  WriteCursor c(buf);
  // 1000 lies below the base of 1001, so the difference would be negative.
  EXPECT_EQ(per::write_u16(c, 1000, 1001).error().kind, per::PerError::Kind::Underflow);
  EXPECT_EQ(per::write_octet_string(c, duca, 5).error().kind, per::PerError::Kind::OctetStringTooSmall);
  EXPECT_EQ(per::write_numeric_string(c, "", 1).error().kind, per::PerError::Kind::NumericStringTooSmall);
  EXPECT_EQ(c.pos(), 0u);
}

TEST(Per, ErrorTexts) {
  // Texts are compared character for character, so a change of wording has to be made here too.
  EXPECT_EQ(per::PerError::not_enough_bytes(0, 1).to_string(),
            "not enough bytes to read PEM element: 0 bytes availables, required 1 bytes");
  EXPECT_EQ(per::PerError::invalid_length("invalid OID length advertised").to_string(),
            "invalid length: invalid OID length advertised");
  std::string debug;
  per::PerError::not_enough_bytes(3, 4).write_debug(debug);
  EXPECT_EQ(debug, "NotEnoughBytes { available: 3, required: 4 }");

  // As the cause of a record's error it shows up in the report chain.
  auto err = core::invalid_field_err_with_source<core::DecodeError>("ChannelJoinConfirm", "initiator", "PER", 5,
                                                                    per::PerError::of(per::PerError::Kind::Overflow));
  // The PER error's own text comes last, after the message of the record that wraps it.
  EXPECT_EQ(error::report(err), "[ChannelJoinConfirm] invalid `initiator` at offset 5: PER, caused by: overflow");
}

}  // namespace
}  // namespace tessel::pdu
