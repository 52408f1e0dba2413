/*
 * Converts message text between UTF-8 and its wire forms and formats flag sets and numbers for
 * debug output. The strict decoders report malformed input and drop trailing NULs, while
 * utf16_lossy does neither.
 */
#include "tessel/rdpdr/pdu/text.hpp"

#include <cstdio>

#include "tessel/core/utf.hpp"

namespace tessel::rdpdr {

namespace detail {

char32_t next_scalar(std::string_view text, std::size_t& pos) { return core::next_scalar(text, pos); }

}  // namespace detail

std::size_t utf16_byte_len(std::string_view text) { return 2 * core::utf16_units(text); }

void write_utf16(core::WriteCursor& cursor, std::string_view text) { core::write_utf16(cursor, text); }

std::string utf16_lossy(core::Bytes bytes) {
  std::string out;
  core::utf16_to_utf8(bytes, false, out);
  return out;
}

core::DecodeResult<std::string> utf16_strict(core::Bytes bytes, std::size_t offset) {
  std::string out;
  if (!core::utf16_to_utf8(bytes, true, out))
    return core::fail(
        core::invalid_field_err<core::DecodeError>("UTF16 decode", "buffer", "Failed to decode UTF16 string", offset));
  // Only NULs at the end go, so "PC" with its terminator becomes "PC" and a NUL in the middle
  // stays.
  strip_trailing_nuls(out);
  return out;
}

core::DecodeResult<std::string> utf8_strict(core::Bytes bytes, std::size_t offset) {
  if (!core::is_valid_utf8(bytes))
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
    // A flag needs all its bits set and must add one not yet named. With 1 and 4 listed before a
    // combined 5, the value 5 prints the two single names; listed first, the combination would
    // hide them. Zero-valued entries are skipped.
    if ((bits & flag.bits) != flag.bits || (flag.bits & ~named) == 0) continue;
    if (!first) out += " | ";
    out += flag.name;
    named |= flag.bits;
    first = false;
  }
  const std::uint32_t rest = bits & ~named;
  // If no name was printed, first is still true and even a zero remainder is written.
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
