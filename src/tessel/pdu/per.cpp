/*
 * Reads and writes PER primitives one after another on a shared cursor, each call starting where
 * the last one stopped. Strings and 32-bit integers carry a length prefix, and several functions
 * take a minimum that is subtracted before writing and added back after reading, so both sides
 * must pass the same one. Readers report short or out-of-range input as a PerError, except the two
 * plain single-byte ones, which rely on the caller's check. Writers that return a result fail on
 * the value itself, before writing anything.
 */
#include "tessel/pdu/per.hpp"

#include <string>

namespace tessel::pdu::per {

using core::ReadCursor;
using core::WriteCursor;

// Appends to out and keeps what it already holds. The unnamed flag does not change the text.
void PerError::write_text(std::string& out, bool) const {
  switch (kind) {
    case Kind::NotEnoughBytes:
      out += "not enough bytes to read PEM element: " + std::to_string(available) + " bytes availables, required " +
             std::to_string(required) + " bytes";
      break;
    case Kind::InvalidLength:
      out += "invalid length: ";
      out += reason;
      break;
    case Kind::Overflow:
      out += "overflow";
      break;
    case Kind::Underflow:
      out += "underflow";
      break;
    case Kind::UnexpectedEnumVariant:
      out += "enumerated value does not fall within the expected range";
      break;
    case Kind::OctetStringTooSmall:
      out += "octet string too small";
      break;
    case Kind::OctetStringTooBig:
      out += "octet string too big";
      break;
    case Kind::NumericStringTooSmall:
      out += "numeric string too small";
      break;
    case Kind::NumericStringTooBig:
      out += "numeric string too big";
      break;
  }
}

void PerError::write_debug(std::string& out) const {
  switch (kind) {
    case Kind::NotEnoughBytes:
      out +=
          "NotEnoughBytes { available: " + std::to_string(available) + ", required: " + std::to_string(required) + " }";
      break;
    case Kind::InvalidLength:
      out += "InvalidLength { reason: \"";
      out += reason;
      out += "\" }";
      break;
    case Kind::Overflow:
      out += "Overflow";
      break;
    case Kind::Underflow:
      out += "Underflow";
      break;
    case Kind::UnexpectedEnumVariant:
      out += "UnexpectedEnumVariant";
      break;
    case Kind::OctetStringTooSmall:
      out += "OctetStringTooSmall";
      break;
    case Kind::OctetStringTooBig:
      out += "OctetStringTooBig";
      break;
    case Kind::NumericStringTooSmall:
      out += "NumericStringTooSmall";
      break;
    case Kind::NumericStringTooBig:
      out += "NumericStringTooBig";
      break;
  }
}

namespace {

PerResult<std::uint8_t> read_byte(ReadCursor& c) {
  // The test fails only when nothing is left, so the available count is 0 here by definition.
  if (c.remaining() < 1) return std::unexpected(PerError::not_enough_bytes(0, 1));
  return c.read_u8();
}

}  // namespace

std::uint8_t read_choice(ReadCursor& c) { return c.read_u8(); }
std::uint8_t read_number_of_sets(ReadCursor& c) { return c.read_u8(); }

PerResult<std::pair<std::uint16_t, std::uint8_t>> read_length(ReadCursor& c) {
  const std::uint8_t first = TESSEL_TRY(read_byte(c));
  // A clear high bit means the byte itself is the length, 0 to 127.
  if ((first & 0x80) == 0) return std::pair<std::uint16_t, std::uint8_t>{first, 1};
  const std::uint8_t second = TESSEL_TRY(read_byte(c));
  // The bytes 0x81 0x05 give (1 << 8) | 5 = 261. If the second byte is absent, the first has
  // already been consumed.
  return std::pair<std::uint16_t, std::uint8_t>{static_cast<std::uint16_t>(((first & 0x7F) << 8) | second), 2};
}

PerResult<std::uint8_t> read_enum(ReadCursor& c, std::uint8_t count) {
  const std::uint8_t value = TESSEL_TRY(read_byte(c));
  // count is the number of variants, so valid values run from 0 to count - 1.
  if (value >= count) return std::unexpected(PerError::of(PerError::Kind::UnexpectedEnumVariant));
  return value;
}

PerResult<std::uint16_t> read_u16(ReadCursor& c, std::uint16_t minimum) {
  if (c.remaining() < 2) return std::unexpected(PerError::not_enough_bytes(c.remaining(), 2));
  // The sum is made in 32 bits so that going past 0xFFFF is seen instead of wrapping: with a
  // minimum of 1001, wire value 6 gives 1007, while 0xFFFF gives 66536 and fails.
  const std::uint32_t value = std::uint32_t{c.read_u16_be()} + minimum;
  if (value > 0xFFFF) return std::unexpected(PerError::of(PerError::Kind::Overflow));
  return static_cast<std::uint16_t>(value);
}

PerResult<std::uint32_t> read_u32(ReadCursor& c) {
  const auto [len, _] = TESSEL_TRY(read_length(c));
  switch (len) {
    // No content bytes stand for zero. write_u32 does not produce this form; it spends one byte on
    // a zero.
    case 0:
      return 0u;
    case 1:
    case 2:
    case 4: {
      if (c.remaining() < len) return std::unexpected(PerError::not_enough_bytes(c.remaining(), len));
      std::uint32_t value = 0;
      // Most significant byte first: 0x01 0x2C gives (1 << 8) | 0x2C = 300.
      for (std::uint16_t i = 0; i < len; ++i) value = (value << 8) | c.read_u8();
      return value;
    }
    default:
      return std::unexpected(PerError::invalid_length("U32 with length greater than 4 bytes"));
  }
}

PerResult<ObjectId> read_object_id(ReadCursor& c) {
  const std::uint8_t len = TESSEL_TRY(read_byte(c));
  // Six arcs with the first two packed into one byte make five content bytes, so no other length
  // fits ObjectId.
  if (len != 5) return std::unexpected(PerError::invalid_length("invalid OID length advertised"));
  ObjectId oid{};
  const std::uint8_t first = TESSEL_TRY(read_byte(c));
  // Undoes first * 40 + second: a byte of 42 gives the arcs 1 and 2.
  oid[0] = first / 40;
  oid[1] = first % 40;
  for (std::size_t i = 2; i < oid.size(); ++i) oid[i] = TESSEL_TRY(read_byte(c));
  return oid;
}

PerResult<core::Bytes> read_octet_string(ReadCursor& c, std::size_t minimum) {
  const auto [len, _] = TESSEL_TRY(read_length(c));
  // The prefix counts just the bytes beyond the minimum, so a length of 0 with a minimum of 4
  // still reads 4 bytes.
  const std::size_t required = std::size_t{len} + minimum;
  if (c.remaining() < required) return std::unexpected(PerError::not_enough_bytes(c.remaining(), required));
  return c.read_slice(required);
}

void write_choice(WriteCursor& c, std::uint8_t choice) { c.write_u8(choice); }
void write_selection(WriteCursor& c, std::uint8_t selection) { c.write_u8(selection); }
void write_number_of_sets(WriteCursor& c, std::uint8_t count) { c.write_u8(count); }
void write_enum(WriteCursor& c, std::uint8_t value) { c.write_u8(value); }

void write_length(WriteCursor& c, std::uint16_t length) {
  if (length > 0x7F) {
    // The top bit marks the two-byte form that read_length looks for: 300 goes out as 0x81 0x2C.
    c.write_u16_be(static_cast<std::uint16_t>(length | 0x8000));
  } else {
    c.write_u8(static_cast<std::uint8_t>(length));
  }
}

// Picks the shortest of the 1, 2 and 4 byte forms. sizeof_u32 repeats these limits, so the two
// must change together.
void write_u32(WriteCursor& c, std::uint32_t value) {
  if (value < 0x100) {
    c.write_u8(0x01);
    c.write_u8(static_cast<std::uint8_t>(value));
  } else if (value < 0x10000) {
    c.write_u8(0x02);
    c.write_u16_be(static_cast<std::uint16_t>(value));
  } else {
    c.write_u8(0x04);
    c.write_u32_be(value);
  }
}

PerResult<void> write_u16(WriteCursor& c, std::uint16_t value, std::uint16_t minimum) {
  // Without this test the unsigned offset below would wrap to a large number and be read back as
  // another value.
  if (value < minimum) return std::unexpected(PerError::of(PerError::Kind::Underflow));
  c.write_u16_be(static_cast<std::uint16_t>(value - minimum));
  return {};
}

void write_object_id(WriteCursor& c, const ObjectId& oid) {
  c.write_u8(0x05);
  c.write_u8(static_cast<std::uint8_t>(oid[0] * 40 + oid[1]));
  for (std::size_t i = 2; i < oid.size(); ++i) c.write_u8(oid[i]);
}

PerResult<void> write_octet_string(WriteCursor& c, core::Bytes bytes, std::size_t minimum) {
  if (bytes.size() < minimum) return std::unexpected(PerError::of(PerError::Kind::OctetStringTooSmall));
  // The minimum has to be tested first, because this subtraction would wrap for a shorter input.
  if (bytes.size() - minimum > 0xFFFF) return std::unexpected(PerError::of(PerError::Kind::OctetStringTooBig));
  write_length(c, static_cast<std::uint16_t>(bytes.size() - minimum));
  c.write_slice(bytes);
  return {};
}

PerResult<void> write_numeric_string(WriteCursor& c, std::string_view digits, std::size_t minimum) {
  if (digits.size() < minimum) return std::unexpected(PerError::of(PerError::Kind::NumericStringTooSmall));
  if (digits.size() - minimum > 0xFFFF) return std::unexpected(PerError::of(PerError::Kind::NumericStringTooBig));
  // The prefix counts digits beyond the minimum, not the packed bytes that follow.
  write_length(c, static_cast<std::uint16_t>(digits.size() - minimum));
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    auto digit = [](char ch) { return static_cast<std::uint8_t>((ch - '0') & 0x0F); };
    // Two digits share a byte, the first in the high half, and an odd last digit leaves the low
    // half zero: "123" becomes 0x12 0x30.
    std::uint8_t byte = static_cast<std::uint8_t>(digit(digits[i]) << 4);
    if (i + 1 < digits.size()) byte |= digit(digits[i + 1]);
    c.write_u8(byte);
  }
  return {};
}

void write_padding(WriteCursor& c, std::size_t count) { c.write_zeros(count); }

}  // namespace tessel::pdu::per
