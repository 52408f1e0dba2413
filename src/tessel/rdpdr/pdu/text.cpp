#include "tessel/rdpdr/pdu/text.hpp"

#include <cstdio>

namespace tessel::rdpdr {

namespace detail {

// One scalar from UTF-8; malformed input (bad lead, short or overlong sequence, surrogate, above
// U+10FFFF) yields U+FFFD and consumes one byte.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t n;
  char32_t cp;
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
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += n;
  return cp;
}

}  // namespace detail

namespace {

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

// UTF-16LE to UTF-8; false on an unpaired surrogate when strict.
bool utf16_to_utf8(core::Bytes bytes, bool strict, std::string& out) {
  const std::size_t units = bytes.size() / 2;
  const auto unit = [&](std::size_t k) {
    return static_cast<std::uint16_t>(bytes[2 * k] | (static_cast<unsigned>(bytes[2 * k + 1]) << 8));
  };
  for (std::size_t k = 0; k < units; ++k) {
    const std::uint16_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (unit(k + 1) - 0xDC00)));
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      if (strict) return false;
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return true;
}

bool valid_utf8(core::Bytes bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t cp = detail::next_scalar(text, pos);
    // A real U+FFFD is three bytes; a replacement for malformed input consumed one.
    if (cp == 0xFFFD && pos - at == 1) return false;
  }
  return true;
}

}  // namespace

std::size_t utf16_byte_len(std::string_view text) {
  std::size_t n = 0;
  for_each_scalar(text, [&](char32_t cp) {
    n += cp >= 0x10000 ? 4 : 2;
    return true;
  });
  return n;
}

void write_utf16(core::WriteCursor& cursor, std::string_view text) {
  for_each_scalar(text, [&](char32_t cp) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      cursor.write_u16(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      cursor.write_u16(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      cursor.write_u16(static_cast<std::uint16_t>(cp));
    }
    return true;
  });
}

std::string utf16_lossy(core::Bytes bytes) {
  std::string out;
  utf16_to_utf8(bytes, false, out);
  return out;
}

core::DecodeResult<std::string> utf16_strict(core::Bytes bytes, std::size_t offset) {
  std::string out;
  if (!utf16_to_utf8(bytes, true, out))
    return core::fail(
        core::invalid_field_err<core::DecodeError>("UTF16 decode", "buffer", "Failed to decode UTF16 string", offset));
  strip_trailing_nuls(out);
  return out;
}

core::DecodeResult<std::string> utf8_strict(core::Bytes bytes, std::size_t offset) {
  if (!valid_utf8(bytes))
    return core::fail(
        core::invalid_field_err<core::DecodeError>("UTF8 decode", "buffer", "Failed to decode UTF8 string", offset));
  std::string out(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  strip_trailing_nuls(out);
  return out;
}

void strip_trailing_nuls(std::string& text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
}

std::string flags_debug(std::string_view type, std::uint32_t bits, std::span<const FlagName> table) {
  std::string out(type);
  out += '(';
  std::uint32_t named = 0;
  bool first = true;
  for (const FlagName& flag : table) {
    if ((bits & flag.bits) != flag.bits || (flag.bits & ~named) == 0) continue;
    if (!first) out += " | ";
    out += flag.name;
    named |= flag.bits;
    first = false;
  }
  const std::uint32_t rest = bits & ~named;
  if (rest != 0 || first) {
    if (!first) out += " | ";
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", rest);
    out += buf;
  }
  out += ')';
  return out;
}

std::string hex_u32_upper(std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", value);
  return buf;
}

}  // namespace tessel::rdpdr
