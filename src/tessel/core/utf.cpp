/*
 * Converts text between UTF-8 and UTF-16LE and checks UTF-8. Counting units, writing UTF-16 and
 * validating all step through the text with one decoder, `next_scalar`, so they agree on where
 * each scalar ends and what malformed bytes become. That agreement lets a caller size a buffer
 * from the unit count before writing. The opposite direction measures its output first and then
 * fills it in place, so its two loops must classify units alike.
 */
#include "tessel/core/utf.hpp"

namespace tessel::core {

// `pos` must be below `text.size()`, since the lead byte is read unchecked. Each call advances by
// at least one byte, which is what ends the callers' loops.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t n;
  char32_t cp;
  // The smallest scalar that needs this many bytes. It exposes overlong forms: C0 80 decodes to 0,
  // below 0x80.
  char32_t min;
  if ((lead & 0xE0) == 0xC0) {
    n = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  if (text.size() - pos < n) {
    ++pos;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char c = byte(pos + k);
    if ((c & 0xC0) != 0x80) {
      // Skipping just the lead lets the offending byte be read afresh: C3 41 yields U+FFFD and
      // then "A".
      ++pos;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  // The upper bound is needed because four-byte leads can carry values up to 0x1FFFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += n;
  return cp;
}

// Picks the length from the value alone and does not reject surrogates; U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) units += next_scalar(text, pos) >= 0x10000 ? 2 : 1;
  return units;
}

void write_utf16(WriteCursor& cursor, std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = next_scalar(text, pos);
    if (cp >= 0x10000) {
      // The remaining 20 bits split into two halves: U+1F600 leaves 0xF600, written as D83D DE00.
      cp -= 0x10000;
      cursor.write_u16(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      cursor.write_u16(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      cursor.write_u16(static_cast<std::uint16_t>(cp));
    }
  }
}

bool utf16_to_utf8(Bytes bytes, bool strict, std::string& out) {
  const std::size_t units = bytes.size() / 2;
  const auto unit = [&](std::size_t k) {
    // Joining the bytes by hand gives little-endian units on any host and needs no alignment.
    return static_cast<std::uint16_t>(bytes[2 * k] | (static_cast<unsigned>(bytes[2 * k + 1]) << 8));
  };
  const auto high = [](std::uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; };
  const auto low = [](std::uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
  // Two passes, the exact length and then the bytes in place: appending character by character is
  // what a large pasted text would spend its time on.
  std::size_t length = 0;
  for (std::size_t k = 0; k < units; ++k) {
    const std::uint16_t u = unit(k);
    if (u < 0x80) {
      length += 1;
    } else if (u < 0x800) {
      // `k + 1 < units` keeps a high surrogate in last place from reading past the end; it counts
      // as unpaired.
      length += 2;
    } else if (high(u) && k + 1 < units && low(unit(k + 1))) {
      length += 4;
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // Leaving before the resize below is what keeps `out` unchanged on failure.
      if (strict) return false;
      length += 3;  // U+FFFD
    } else {
      length += 3;
    }
  }
  const std::size_t start = out.size();
  out.resize(start + length);
  // Taken after the resize, which may move the string's storage.
  char* p = out.data() + start;
  const auto put = [&p](char32_t cp) {
    if (cp < 0x80) {
      *p++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
      *p++ = static_cast<char>(0xC0 | (cp >> 6));
      *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *p++ = static_cast<char>(0xE0 | (cp >> 12));
      *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *p++ = static_cast<char>(0xF0 | (cp >> 18));
      *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  // Must write exactly the bytes counted above, as `put` has no bounds check.
  for (std::size_t k = 0; k < units; ++k) {
    const std::uint16_t u = unit(k);
    if (u < 0x80) {
      *p++ = static_cast<char>(u);
    } else if (high(u) && k + 1 < units && low(unit(k + 1))) {
      put(0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (unit(k + 1) - 0xDC00)));
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // Reached only when not strict, as the first pass has already returned otherwise.
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return true;
}

// Empty input is valid.
bool is_valid_utf8(Bytes bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    // A real U+FFFD is three bytes; the replacement for a malformed sequence consumed one.
    if (next_scalar(text, pos) == 0xFFFD && pos - at == 1) return false;
  }
  return true;
}

}  // namespace tessel::core
