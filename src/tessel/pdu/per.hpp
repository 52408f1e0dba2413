// The aligned-PER subset of the MCS domain PDUs and the GCC conference create records. Integers are
// big-endian. Readers check their own bytes; writers check no room: they run inside a record
// encoder that has made room for the whole record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "tessel/core/cursor.hpp"
#include "tessel/error/error.hpp"

namespace tessel::pdu::per {

// A PER failure; records attach it as the cause of their own error.
struct PerError {
  enum class Kind : std::uint8_t {
    NotEnoughBytes,
    InvalidLength,
    Overflow,
    Underflow,
    UnexpectedEnumVariant,
    OctetStringTooSmall,
    OctetStringTooBig,
    NumericStringTooSmall,
    NumericStringTooBig,
  };

  Kind kind;
  std::size_t available = 0;  // NotEnoughBytes
  std::size_t required = 0;   // NotEnoughBytes
  const char* reason = "";    // InvalidLength

  static PerError not_enough_bytes(std::size_t available, std::size_t required) {
    return PerError{Kind::NotEnoughBytes, available, required, ""};
  }
  static PerError invalid_length(const char* reason) { return PerError{Kind::InvalidLength, 0, 0, reason}; }
  static PerError of(Kind kind) { return PerError{kind, 0, 0, ""}; }

  bool operator==(const PerError& o) const {
    return kind == o.kind && available == o.available && required == o.required && std::string_view(reason) == o.reason;
  }

  void write_text(std::string& out, bool alternate = false) const;
  void write_debug(std::string& out) const;
  const tessel::error::Source* source() const { return nullptr; }
  std::string to_string() const {
    std::string out;
    write_text(out);
    return out;
  }
};

template <class T>
using PerResult = std::expected<T, PerError>;

using ObjectId = std::array<std::uint8_t, 6>;

// Bytes `write_length` writes: 1 up to 127, else 2.
constexpr std::size_t sizeof_length(std::size_t length) { return length > 0x7F ? 2 : 1; }
// Bytes `write_u32` writes.
constexpr std::size_t sizeof_u32(std::uint32_t value) { return value < 0x100 ? 2 : value < 0x10000 ? 3 : 5; }

// The caller has made sure the byte is present.
std::uint8_t read_choice(core::ReadCursor& cursor);
std::uint8_t read_number_of_sets(core::ReadCursor& cursor);
// The length and the number of bytes it took (1 or 2). The two-byte form keeps 15 bits; the
// fragmented form of X.691 is not used by these PDUs.
PerResult<std::pair<std::uint16_t, std::uint8_t>> read_length(core::ReadCursor& cursor);
PerResult<std::uint8_t> read_enum(core::ReadCursor& cursor, std::uint8_t count);
PerResult<std::uint16_t> read_u16(core::ReadCursor& cursor, std::uint16_t minimum);
PerResult<std::uint32_t> read_u32(core::ReadCursor& cursor);
PerResult<ObjectId> read_object_id(core::ReadCursor& cursor);
// Borrowed from the input.
PerResult<core::Bytes> read_octet_string(core::ReadCursor& cursor, std::size_t minimum);

void write_choice(core::WriteCursor& cursor, std::uint8_t choice);
void write_selection(core::WriteCursor& cursor, std::uint8_t selection);
void write_number_of_sets(core::WriteCursor& cursor, std::uint8_t count);
void write_enum(core::WriteCursor& cursor, std::uint8_t value);
void write_length(core::WriteCursor& cursor, std::uint16_t length);
void write_u32(core::WriteCursor& cursor, std::uint32_t value);
PerResult<void> write_u16(core::WriteCursor& cursor, std::uint16_t value, std::uint16_t minimum);
void write_object_id(core::WriteCursor& cursor, const ObjectId& oid);
PerResult<void> write_octet_string(core::WriteCursor& cursor, core::Bytes bytes, std::size_t minimum);
PerResult<void> write_numeric_string(core::WriteCursor& cursor, std::string_view digits, std::size_t minimum);
void write_padding(core::WriteCursor& cursor, std::size_t count);

}  // namespace tessel::pdu::per
