// Texts and debug forms of the device-redirection records.
//
// Texts inside the client are UTF-8; on the wire they are UTF-16LE or 8-bit. The helpers here
// convert without a second library so that the records link only the core. Debug forms of flag
// sets follow one rule for every set of the channel (see `flags_debug`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::rdpdr {

// Bytes of the UTF-16LE form of a UTF-8 text, computed without encoding it; no terminator.
std::size_t utf16_byte_len(std::string_view text);
// Writes the UTF-16LE form of the text (no terminator); the caller has checked the room.
void write_utf16(core::WriteCursor& cursor, std::string_view text);

// UTF-16LE to UTF-8, leniently: an odd last byte is ignored, an unpaired surrogate becomes U+FFFD,
// zero units are kept.
std::string utf16_lossy(core::Bytes bytes);
// UTF-16LE to UTF-8 with every trailing U+0000 removed (an odd last byte is ignored). Fails with
// InvalidField "UTF16 decode" / "buffer" on an unpaired surrogate. Embedded U+0000 is kept.
core::DecodeResult<std::string> utf16_strict(core::Bytes bytes, std::size_t offset);
// The bytes as UTF-8 text with trailing zero bytes removed; InvalidField "UTF8 decode" / "buffer"
// when they are not well-formed UTF-8.
core::DecodeResult<std::string> utf8_strict(core::Bytes bytes, std::size_t offset);

void strip_trailing_nuls(std::string& text);

// Unicode scalar values of a UTF-8 text; a malformed sequence yields U+FFFD and the walk goes on.
template <class F>
void for_each_scalar(std::string_view text, F&& f);

// One named flag of a flag table.
struct FlagName {
  std::uint32_t bits;
  const char* name;
};

// "Type(A | B | 0x40)": the named flags in table order, each taken when all its bits are set and it
// still adds a bit not named before; the bits left over as one lower-case hexadecimal number; an
// empty set prints "Type(0x0)".
std::string flags_debug(std::string_view type, std::uint32_t bits, std::span<const FlagName> table);

// "0x" and eight upper-case hexadecimal digits.
std::string hex_u32_upper(std::uint32_t value);

// ---- implementation of the template

namespace detail {
char32_t next_scalar(std::string_view text, std::size_t& pos);
}

template <class F>
void for_each_scalar(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!f(detail::next_scalar(text, pos))) return;
  }
}

}  // namespace tessel::rdpdr
