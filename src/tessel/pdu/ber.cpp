/*
 * Reads and writes tag-length-value elements on a cursor supplied by the caller. The typed readers
 * match the tag, then take the length through `read_length`. The integer and enumerated readers
 * also consume the value, while the sequence, application and octet string readers stop after the
 * length and leave the content to the caller. The writers return byte counts, so the size of
 * nested elements can be added up. No failure rewinds the cursor: it stays behind whatever was
 * read or written before the error.
 */
#include "tessel/pdu/ber.hpp"

#include "tessel/core/int.hpp"

namespace tessel::pdu::ber {

using core::DecodeError;
using core::DecodeResult;
using core::EncodeError;
using core::EncodeResult;
using core::ReadCursor;
using core::WriteCursor;

namespace {

// Takes the caller's context so that the error names the public reader that lacked its tag.
DecodeResult<std::uint8_t> read_tag_byte(ReadCursor& c, const char* context) {
  if (c.remaining() < 1) return core::fail(core::not_enough_bytes_err<DecodeError>(context, 0, 1, c.pos()));
  return c.read_u8();
}

}  // namespace

// A first byte below 0x80 is the length itself; otherwise its low seven bits count the length
// bytes that follow. So 82 01 90 gives 0x190, which is 400. Longer forms than needed are accepted,
// and the result is not compared with the bytes left on the cursor.
DecodeResult<std::uint16_t> read_length(ReadCursor& c) {
  static constexpr const char* kCtx = "tessel_pdu::ber::read_length";
  TESSEL_TRY(core::require_remaining(kCtx, c, 1));
  const std::uint8_t first = c.read_u8();
  if (first < 0x80) return first;
  switch (first & 0x7F) {
    case 2:
      TESSEL_TRY(core::require_remaining(kCtx, c, 2));
      return c.read_u16_be();
    case 1:
      TESSEL_TRY(core::require_remaining(kCtx, c, 1));
      return c.read_u8();
    // Zero length bytes (0x80, the indefinite form) and counts above two end here, which keeps the
    // result within 16 bits.
    default:
      return core::fail(core::invalid_field_err<DecodeError>(kCtx, "len", "invalid length of the length", c.pos()));
  }
}

// The tag byte is consumed even on a mismatch, so a caller that probes for an optional element has
// to restore the position itself. The reported offset is one past the tag.
DecodeResult<void> read_universal_tag(ReadCursor& c, std::uint8_t tag) {
  static constexpr const char* kCtx = "tessel_pdu::ber::read_universal_tag";
  const std::uint8_t got = TESSEL_TRY(read_tag_byte(c, kCtx));
  if (got != tag)
    return core::fail(
        core::invalid_field_err<DecodeError>(kCtx, "identifier", "invalid universal tag identifier", c.pos()));
  return {};
}

DecodeResult<std::uint16_t> read_sequence_tag(ReadCursor& c) {
  static constexpr const char* kCtx = "tessel_pdu::ber::read_sequence_tag";
  const std::uint8_t got = TESSEL_TRY(read_tag_byte(c, kCtx));
  if (got != kTagSequence)
    return core::fail(
        core::invalid_field_err<DecodeError>(kCtx, "identifier", "invalid sequence tag identifier", c.pos()));
  return read_length(c);
}

DecodeResult<std::uint16_t> read_application_tag(ReadCursor& c, std::uint8_t tagnum) {
  static constexpr const char* kCtx = "tessel_pdu::ber::read_application_tag";
  static constexpr const char* kReason = "invalid application tag identifier";
  const std::uint8_t first = TESSEL_TRY(read_tag_byte(c, kCtx));
  // Tag numbers above 30 do not fit the identifier's five low bits. The identifier is then 0x7F
  // and the number follows in its own byte: 101 is read as 7F 65, while 2 is simply 62.
  if (tagnum > 30) {
    if (first != 0x7F) return core::fail(core::invalid_field_err<DecodeError>(kCtx, "identifier", kReason, c.pos()));
    const std::uint8_t num = TESSEL_TRY(read_tag_byte(c, kCtx));
    if (num != tagnum) return core::fail(core::invalid_field_err<DecodeError>(kCtx, "tagnum", kReason, c.pos()));
  } else if (first != 0x60 + tagnum) {
    return core::fail(core::invalid_field_err<DecodeError>(kCtx, "identifier", kReason, c.pos()));
  }
  return read_length(c);
}

// Bytes are taken as unsigned, without sign extension: 02 01 FF gives 255.
DecodeResult<std::uint64_t> read_integer(ReadCursor& c) {
  static constexpr const char* kCtx = "tessel_pdu::ber::read_integer";
  TESSEL_TRY(read_universal_tag(c, kTagInteger));
  const std::uint16_t len = TESSEL_TRY(read_length(c));
  if (len != 1 && len != 2 && len != 3 && len != 4 && len != 8)
    return core::fail(core::invalid_field_err<DecodeError>(kCtx, "len", "invalid integer len", c.pos()));
  // One check covers the whole value, so the loop below needs none per byte.
  TESSEL_TRY(core::require_remaining(kCtx, c, len));
  std::uint64_t value = 0;
  for (std::uint16_t i = 0; i < len; ++i) value = (value << 8) | c.read_u8();
  return value;
}

// `count` is an exclusive bound: 16 accepts 0 to 15, and 0 refuses every value.
DecodeResult<std::uint8_t> read_enumerated(ReadCursor& c, std::uint8_t count) {
  static constexpr const char* kCtx = "tessel_pdu::ber::read_enumerated";
  TESSEL_TRY(read_universal_tag(c, kTagEnumerated));
  const std::uint16_t len = TESSEL_TRY(read_length(c));
  if (len != 1) return core::fail(core::invalid_field_err<DecodeError>(kCtx, "len", "invalid enumerated len", c.pos()));
  TESSEL_TRY(core::require_remaining(kCtx, c, 1));
  const std::uint8_t value = c.read_u8();
  if (value >= count)
    return core::fail(core::invalid_field_err<DecodeError>(kCtx, "enumerated", "invalid enumerated value", c.pos()));
  return value;
}

DecodeResult<std::uint16_t> read_octet_string_tag(ReadCursor& c) {
  TESSEL_TRY(read_universal_tag(c, kTagOctetString));
  return read_length(c);
}

// Picks the shortest form and checks room for all of it first, so a failure here writes nothing.
// 300 becomes 82 01 2C.
EncodeResult<std::size_t> write_length(WriteCursor& c, std::uint16_t length) {
  const std::size_t n = sizeof_length(length);
  TESSEL_TRY(core::require_remaining("tessel_pdu::ber::write_length", c, n));
  if (n == 1) {
    c.write_u8(static_cast<std::uint8_t>(length));
  } else if (n == 2) {
    c.write_u8(0x81);
    c.write_u8(static_cast<std::uint8_t>(length));
  } else {
    c.write_u8(0x82);
    c.write_u16_be(length);
  }
  return n;
}

EncodeResult<std::size_t> write_universal_tag(WriteCursor& c, std::uint8_t tag) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::ber::write_universal_tag", c, 1));
  c.write_u8(tag);
  return 1;
}

EncodeResult<std::size_t> write_bool(WriteCursor& c, bool value) {
  std::size_t n = TESSEL_TRY(write_universal_tag(c, kTagBoolean));
  n += TESSEL_TRY(write_length(c, 1));
  TESSEL_TRY(core::require_remaining("tessel_pdu::ber::write_bool", c, 1));
  c.write_u8(value ? 0xFF : 0x00);
  return n + 1;
}

EncodeResult<std::size_t> write_integer(WriteCursor& c, std::uint32_t value) {
  // `sizeof_integer` includes the tag and a one-byte length; without these two, the value bytes
  // remain. 128 takes two, 00 80, because a lone 80 would have its sign bit set.
  const std::size_t len = sizeof_integer(value) - 2;
  std::size_t n = TESSEL_TRY(write_universal_tag(c, kTagInteger));
  n += TESSEL_TRY(write_length(c, static_cast<std::uint16_t>(len)));
  TESSEL_TRY(core::require_remaining("tessel_pdu::ber::write_integer", c, len));
  // Most significant byte first. `len` is at most 4, so the shift stays at or below 24.
  for (std::size_t i = len; i > 0; --i) c.write_u8(static_cast<std::uint8_t>(value >> (8 * (i - 1))));
  return n + len;
}

EncodeResult<std::size_t> write_octet_string(WriteCursor& c, core::Bytes value) {
  // Narrowing comes before the first write, because 65535 is the largest size the length can
  // express.
  auto len = core::try_narrow<std::uint16_t>(value.size());
  if (!len)
    return core::fail(core::invalid_field_err_with_source<EncodeError>("tessel_pdu::ber::write_octet_string", "len",
                                                                       "too many elements", c.pos(), len.error()));
  // The tag and length go out before the room for the content is checked, so a failure at that
  // check leaves them in the buffer.
  std::size_t n = TESSEL_TRY(write_octet_string_tag(c, *len));
  TESSEL_TRY(core::require_remaining("tessel_pdu::ber::write_octet_string", c, value.size()));
  c.write_slice(value);
  return n + value.size();
}

EncodeResult<std::size_t> write_octet_string_tag(WriteCursor& c, std::uint16_t length) {
  std::size_t n = TESSEL_TRY(write_universal_tag(c, kTagOctetString));
  return n + TESSEL_TRY(write_length(c, length));
}

EncodeResult<std::size_t> write_application_tag(WriteCursor& c, std::uint8_t tagnum, std::uint16_t length) {
  const std::size_t n = sizeof_application_tag(tagnum, length);
  TESSEL_TRY(core::require_remaining("tessel_pdu::ber::write_application_tag", c, n));
  if (tagnum > 30) {
    c.write_u8(0x7F);
    c.write_u8(tagnum);
  } else {
    c.write_u8(static_cast<std::uint8_t>(0x60 + tagnum));
  }
  // `n` already counts these bytes, so the returned size is dropped.
  TESSEL_TRY(write_length(c, length));
  return n;
}

EncodeResult<std::size_t> write_sequence_tag(WriteCursor& c, std::uint16_t length) {
  std::size_t n = TESSEL_TRY(write_universal_tag(c, kTagSequence));
  return n + TESSEL_TRY(write_length(c, length));
}

}  // namespace tessel::pdu::ber
