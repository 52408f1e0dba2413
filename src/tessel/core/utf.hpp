// UTF-8 and UTF-16LE conversions shared by every protocol's text fields. Texts inside the client
// are UTF-8; on the wire they are mostly UTF-16LE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessel/core/cursor.hpp"

namespace tessel::core {

// The next Unicode scalar value of a UTF-8 text. A malformed sequence (bad lead byte, short or
// overlong sequence, surrogate, above U+10FFFF) yields U+FFFD and moves on by one byte.
char32_t next_scalar(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t scalar);

// UTF-16 code units of a UTF-8 text (malformed bytes count as U+FFFD).
std::size_t utf16_units(std::string_view text);

// Writes the UTF-16LE form of the text, no terminator; the caller has checked the room
// (2 * utf16_units bytes).
void write_utf16(WriteCursor& cursor, std::string_view text);

// Appends the UTF-8 form of UTF-16LE bytes; an odd last byte is ignored and zero units are kept.
// An unpaired surrogate becomes U+FFFD, or, when `strict`, makes it return false with `out` as it
// was.
bool utf16_to_utf8(Bytes bytes, bool strict, std::string& out);

// Well-formed UTF-8: no overlong forms, surrogates or scalars above U+10FFFF.
bool is_valid_utf8(Bytes bytes);

}  // namespace tessel::core
