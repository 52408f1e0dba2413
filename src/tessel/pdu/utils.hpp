// Text fields of the protocols: UTF-8 (the single-byte form, written as the text's UTF-8 bytes) and
// UTF-16LE, terminated or filling a field of known size. Texts inside the system are UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu {

enum class StringEncoding : std::uint16_t { Utf8 = 1, Utf16 = 2 };

// Bytes that `encode_string` writes.
std::size_t encoded_str_len(std::string_view text, StringEncoding encoding, bool with_terminator);

core::EncodeResult<std::size_t> encode_string(core::WriteCursor& cursor, std::string_view text, StringEncoding encoding,
                                              bool with_terminator);
core::EncodeResult<void> write_string_to_cursor(core::WriteCursor& cursor, std::string_view text,
                                                StringEncoding encoding, bool with_terminator);

// Reads one text; trailing U+0000 characters are removed. An exhausted cursor gives "".
core::DecodeResult<std::string> read_string_from_cursor(core::ReadCursor& cursor, StringEncoding encoding,
                                                        bool read_to_terminator);
core::DecodeResult<std::string> decode_string(core::Bytes bytes, StringEncoding encoding, bool read_to_terminator);
// Reads terminated texts until an empty one (or the end of the input).
core::DecodeResult<std::vector<std::string>> read_multistring_from_cursor(core::ReadCursor& cursor,
                                                                          StringEncoding encoding);

// UTF-16LE code units of the text, no terminator.
std::vector<std::uint8_t> to_utf16_bytes(std::string_view text);
// The UTF-16LE bytes of the text, cut to at most `max_units` code units at a character boundary,
// so that a surrogate pair is never split. For fixed-size text fields.
std::vector<std::uint8_t> to_utf16_bytes_at_most(std::string_view text, std::size_t max_units);
// Number of UTF-16 code units of the text.
std::size_t utf16_len(std::string_view text);
// Lenient: an odd last byte is ignored, unpaired surrogates become U+FFFD, zeros are kept.
std::string from_utf16_bytes(core::Bytes bytes);
// Strict: nothing on an unpaired surrogate (an odd last byte is ignored).
std::optional<std::string> from_utf16_bytes_strict(core::Bytes bytes);
// Well-formed UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool is_valid_utf8(core::Bytes bytes);

inline std::pair<std::uint32_t, std::uint32_t> split_u64(std::uint64_t value) {
  return {static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)};
}
inline std::uint64_t combine_u64(std::uint32_t low, std::uint32_t high) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

}  // namespace tessel::pdu
