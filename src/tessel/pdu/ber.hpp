// The BER subset of the MCS connect PDUs: definite lengths of at most two bytes, unsigned integers,
// enumerations, octet strings, sequence and application tags. Integers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::ber {

inline constexpr std::uint8_t kTagBoolean = 0x01;
inline constexpr std::uint8_t kTagInteger = 0x02;
inline constexpr std::uint8_t kTagOctetString = 0x04;
inline constexpr std::uint8_t kTagEnumerated = 0x0A;
inline constexpr std::uint8_t kTagSequence = 0x30;

// Bytes a length takes: 1 below 0x80, 2 below 0x100, else 3.
constexpr std::size_t sizeof_length(std::size_t length) { return length < 0x80 ? 1 : length < 0x100 ? 2 : 3; }
// Bytes `write_integer` writes for a value.
constexpr std::size_t sizeof_integer(std::uint32_t value) {
  return value < 0x80 ? 3 : value < 0x8000 ? 4 : value < 0x800000 ? 5 : 6;
}
// Bytes of an application tag with its length.
constexpr std::size_t sizeof_application_tag(std::uint8_t tagnum, std::size_t length) {
  return (tagnum > 30 ? 2 : 1) + sizeof_length(length);
}
// Bytes of an octet string's tag and length.
constexpr std::size_t sizeof_octet_string_tag(std::size_t length) { return 1 + sizeof_length(length); }

core::DecodeResult<std::uint16_t> read_length(core::ReadCursor& cursor);
core::DecodeResult<void> read_universal_tag(core::ReadCursor& cursor, std::uint8_t tag);
core::DecodeResult<std::uint16_t> read_sequence_tag(core::ReadCursor& cursor);
core::DecodeResult<std::uint16_t> read_application_tag(core::ReadCursor& cursor, std::uint8_t tagnum);
core::DecodeResult<std::uint64_t> read_integer(core::ReadCursor& cursor);
core::DecodeResult<std::uint8_t> read_enumerated(core::ReadCursor& cursor, std::uint8_t count);
core::DecodeResult<std::uint16_t> read_octet_string_tag(core::ReadCursor& cursor);

// Each writer returns the number of bytes written.
core::EncodeResult<std::size_t> write_length(core::WriteCursor& cursor, std::uint16_t length);
core::EncodeResult<std::size_t> write_universal_tag(core::WriteCursor& cursor, std::uint8_t tag);
core::EncodeResult<std::size_t> write_bool(core::WriteCursor& cursor, bool value);
core::EncodeResult<std::size_t> write_integer(core::WriteCursor& cursor, std::uint32_t value);
core::EncodeResult<std::size_t> write_octet_string(core::WriteCursor& cursor, core::Bytes value);
core::EncodeResult<std::size_t> write_octet_string_tag(core::WriteCursor& cursor, std::uint16_t length);
core::EncodeResult<std::size_t> write_application_tag(core::WriteCursor& cursor, std::uint8_t tagnum,
                                                      std::uint16_t length);
core::EncodeResult<std::size_t> write_sequence_tag(core::WriteCursor& cursor, std::uint16_t length);

}  // namespace tessel::pdu::ber
