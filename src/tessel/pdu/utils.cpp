/*
 * Converts text between UTF-8 and UTF-16LE and moves it through cursors. Writing first computes
 * the encoded size, checks the room once and then writes text and terminator. Reading first looks
 * ahead to find where the text ends, then consumes that many bytes, validates them and strips
 * trailing zeros. The multistring reader repeats the single read until it gets an empty text, and
 * the fixed-size conversion shares one loop with the unlimited one.
 */
#include "tessel/pdu/utils.hpp"

#include <optional>

#include "tessel/core/utf.hpp"

namespace tessel::pdu {
namespace {

// Decodes little-endian UTF-16 units; nullopt on an unpaired surrogate when strict.
std::optional<std::string> utf16_to_utf8(core::Bytes bytes, bool strict) {
  std::string out;
  if (!core::utf16_to_utf8(bytes, strict, out)) return std::nullopt;
  return out;
}

void strip_trailing_nuls(std::string& s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
}

}  // namespace

std::size_t utf16_len(std::string_view text) { return core::utf16_units(text); }

std::vector<std::uint8_t> to_utf16_bytes_at_most(std::string_view text, std::size_t max_units) {
  // One pass into a buffer of the most the text can need (a UTF-8 byte never gives more than one
  // unit), with ASCII and two-byte sequences read here and only the rest by the full decoder: a
  // large copied text is mostly spent here. A buffer much larger than its text is then copied
  // into one of the right size.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  // Taking the smaller value bounds the buffer by the text even when max_units is the largest
  // size_t, so 2 * most does not overflow for that limit. A four-byte sequence gives two units and
  // a three-byte one gives one, so the byte count is enough.
  const std::size_t most = std::min(size, max_units);
  std::vector<std::uint8_t> out;
  // Room for the terminator most callers append, so that appending it does not copy the text.
  out.reserve(2 * most + 2);
  out.resize(2 * most);
  std::uint8_t* p = out.data();
  std::size_t units = 0;
  for (std::size_t i = 0; i < size;) {
    const unsigned char c = bytes[i];
    char32_t cp;
    if (c < 0x80) {
      cp = c;
      ++i;
    } else if (c >= 0xC2 && c < 0xE0 && i + 1 < size && (bytes[i + 1] & 0xC0) == 0x80) {
      // Lead bytes C0 and C1 are kept out of this branch because they could only start overlong
      // forms. Example: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
      cp = (static_cast<char32_t>(c & 0x1F) << 6) | (bytes[i + 1] & 0x3F);
      i += 2;
    } else {
      // Through a copy, so that `i` stays out of memory on the common paths.
      std::size_t at = i;
      // The loop ends only because this call moves `at` past what it read; `i` takes over that
      // position.
      cp = core::next_scalar(text, at);
      i = at;
    }
    if (cp >= 0x10000) {
      // Both halves must fit or the loop stops before writing either: with room for one unit, a
      // character above U+FFFF is left out altogether.
      if (units + 2 > most) break;
      // Example: U+1F600 becomes 0xF600, whose top bits 0x3D give the high half D83D and whose low
      // ten bits 0x200 give the low half DE00. The bytes written are 3D D8 00 DE.
      cp -= 0x10000;
      const auto high = static_cast<std::uint16_t>(0xD800 + (cp >> 10));
      const auto low = static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF));
      p[0] = static_cast<std::uint8_t>(high);
      p[1] = static_cast<std::uint8_t>(high >> 8);
      p[2] = static_cast<std::uint8_t>(low);
      p[3] = static_cast<std::uint8_t>(low >> 8);
      p += 4;
      units += 2;
    } else {
      if (units + 1 > most) break;
      p[0] = static_cast<std::uint8_t>(cp);
      p[1] = static_cast<std::uint8_t>(cp >> 8);
      p += 2;
      units += 1;
    }
  }
  const std::size_t length = 2 * units;
  // Tolerates spare room of a quarter of the result plus 64 bytes. 900 ASCII bytes fill the
  // 1800-byte buffer and keep it; 300 three-byte characters also take 900 bytes but give only 600,
  // leaving about 1200 spare against a limit of 214, so they are copied.
  if (out.capacity() - length > length / 4 + 64) {
    std::vector<std::uint8_t> exact;
    exact.reserve(length + 2);
    exact.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length));
    return exact;
  }
  // Shrinking keeps the capacity, so the two bytes reserved for a terminator remain available.
  out.resize(length);
  return out;
}

std::vector<std::uint8_t> to_utf16_bytes(std::string_view text) {
  return to_utf16_bytes_at_most(text, static_cast<std::size_t>(-1));
}

// The dereference depends on the lenient conversion succeeding for every input; a failure there
// would leave the optional empty.
std::string from_utf16_bytes(core::Bytes bytes) { return *utf16_to_utf8(bytes, false); }

std::optional<std::string> from_utf16_bytes_strict(core::Bytes bytes) { return utf16_to_utf8(bytes, true); }

bool is_valid_utf8(core::Bytes bytes) { return core::is_valid_utf8(bytes); }

// The terminator takes one code unit: one byte in UTF-8, two in UTF-16. For U+00E9 with a
// terminator that makes 3 bytes in UTF-8 and 4 in UTF-16.
std::size_t encoded_str_len(std::string_view text, StringEncoding encoding, bool with_terminator) {
  if (encoding == StringEncoding::Utf8) return text.size() + (with_terminator ? 1 : 0);
  return 2 * utf16_len(text) + (with_terminator ? 2 : 0);
}

core::EncodeResult<std::size_t> encode_string(core::WriteCursor& cursor, std::string_view text, StringEncoding encoding,
                                              bool with_terminator) {
  const bool utf8 = encoding == StringEncoding::Utf8;
  // This count must equal what is written below, since it serves as both the room check and the
  // return value. Checking first means that a cursor that is too short receives no partial text.
  const std::size_t n = encoded_str_len(text, encoding, with_terminator);
  TESSEL_TRY(core::require_remaining(utf8 ? "Encode string (UTF-8)" : "Encode string (UTF-16)", cursor, n));
  if (utf8) {
    cursor.write_slice(core::Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (with_terminator) cursor.write_u8(0);
  } else {
    cursor.write_slice(to_utf16_bytes(text));
    if (with_terminator) cursor.write_u16(0);
  }
  return n;
}

core::EncodeResult<void> write_string_to_cursor(core::WriteCursor& cursor, std::string_view text,
                                                StringEncoding encoding, bool with_terminator) {
  TESSEL_TRY(encode_string(cursor, text, encoding, with_terminator));
  return {};
}

core::DecodeResult<std::string> read_string_from_cursor(core::ReadCursor& cursor, StringEncoding encoding,
                                                        bool read_to_terminator) {
  const bool utf8 = encoding == StringEncoding::Utf8;
  // Peeking leaves the cursor in place while n is worked out. n includes the terminator if one is
  // found; otherwise the text runs to the end of the input, and a missing terminator is not an
  // error.
  core::Bytes rest = cursor.peek_remaining();
  std::size_t n;
  if (utf8) {
    n = rest.size();
    if (read_to_terminator) {
      for (std::size_t k = 0; k < rest.size(); ++k) {
        if (rest[k] == 0) {
          n = k + 1;
          break;
        }
      }
    }
  } else {
    // Rounds down to whole units: of 5 bytes, 4 are read and the last stays in the cursor.
    n = rest.size() & ~std::size_t{1};
    if (read_to_terminator) {
      // Steps by whole units, so two zero bytes from neighbouring units do not count as a
      // terminator: 41 00 00 01 is U+0041 followed by U+0100.
      for (std::size_t k = 0; k + 1 < rest.size(); k += 2) {
        if (rest[k] == 0 && rest[k + 1] == 0) {
          n = k + 2;
          break;
        }
      }
    }
  }
  // Reached with no input left, or with a single leftover byte in UTF-16, which stays unread.
  if (n == 0) return std::string();
  TESSEL_TRY(core::require_remaining(utf8 ? "Decode string (UTF-8)" : "Decode string (UTF-16)", cursor, n));
  core::Bytes bytes = cursor.read_slice(n);
  std::string text;
  if (utf8) {
    // The slice has already been consumed, so on failure the cursor, and the position in the
    // error, are past the bad text.
    if (!core::is_valid_utf8(bytes))
      return core::fail(core::invalid_field_err<core::DecodeError>("UTF8 decode", "buffer",
                                                                   "Failed to decode UTF8 string", cursor.pos()));
    text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    auto decoded = utf16_to_utf8(bytes, true);
    if (!decoded)
      return core::fail(core::invalid_field_err<core::DecodeError>("UTF16 decode", "buffer",
                                                                   "Failed to decode UTF16 string", cursor.pos()));
    text = std::move(*decoded);
  }
  // Removes the terminator counted in n and also the zero padding of a fixed-size field. Zeros
  // before the last other character stay.
  strip_trailing_nuls(text);
  return text;
}

core::DecodeResult<std::string> decode_string(core::Bytes bytes, StringEncoding encoding, bool read_to_terminator) {
  core::ReadCursor cursor(bytes);
  // The cursor is local, so bytes after the terminator are ignored without an error.
  return read_string_from_cursor(cursor, encoding, read_to_terminator);
}

core::DecodeResult<std::vector<std::string>> read_multistring_from_cursor(core::ReadCursor& cursor,
                                                                          StringEncoding encoding) {
  std::vector<std::string> out;
  for (;;) {
    std::string s = TESSEL_TRY(read_string_from_cursor(cursor, encoding, true));
    // An empty text ends the list and its terminator is consumed: "a", "b" and an empty text leave
    // the cursor after the final zero. A text that is not empty has consumed input, so the loop
    // cannot run forever.
    if (s.empty()) return out;
    out.push_back(std::move(s));
  }
}

}  // namespace tessel::pdu
