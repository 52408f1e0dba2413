/*
 * Converts UTF-8 text to UTF-16LE bytes or to upper case by way of a list of code points. Both
 * public functions decode the whole input first, so malformed text fails before any output is
 * built. No error detail is given, only the failure itself.
 */
#include "tessel/auth/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <variant>

namespace tessel::auth {
namespace {

// Decodes UTF-8 into code points; rejects overlong forms, surrogates and values past U+10FFFF.
std::expected<std::u32string, std::monostate> decode_utf8(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length. Zero marks bytes that cannot start one:
    // stray continuation bytes and 0xF8 upwards.
    std::size_t n = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    // The length is checked before the loop below reads the continuation bytes, which keeps `s[i +
    // k]` inside the text.
    if (n == 0 || i + n > s.size()) return std::unexpected(std::monostate{});
    char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return std::unexpected(std::monostate{});
      cp = cp << 6 | (b & 0x3F);
    }
    // The smallest code point that needs each length, indexed by n. C0 80 decodes to 0 with n = 2,
    // which is below 0x80, and is refused as overlong.
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::unexpected(std::monostate{});
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Expects a code point of at most U+10FFFF. U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void encode_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

locale_t utf8_locale() {
  // Created once on first use and kept for the life of the process. Having its own locale keeps
  // the result independent of setlocale; it is null where "C.UTF-8" is not installed.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::monostate> utf16le(std::string_view utf8) {
  auto cps = decode_utf8(utf8);
  if (!cps) return std::unexpected(std::monostate{});
  std::vector<std::uint8_t> out;
  out.reserve(cps->size() * 2);
  auto put = [&](std::uint32_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  };
  for (char32_t cp : *cps) {
    if (cp < 0x10000) {
      put(cp);
    } else {
      // Splits into a surrogate pair. For U+1F600, v is 0xF600, the units are D83D and DE00, and
      // the bytes are 3D D8 00 DE.
      std::uint32_t v = cp - 0x10000;
      put(0xD800 | v >> 10);
      put(0xDC00 | (v & 0x3FF));
    }
  }
  return out;
}

std::expected<std::string, std::monostate> to_upper(std::string_view utf8) {
  auto cps = decode_utf8(utf8);
  if (!cps) return std::unexpected(std::monostate{});
  locale_t loc = utf8_locale();
  std::string out;
  out.reserve(utf8.size());
  for (char32_t cp : *cps) {
    char32_t up = cp;
    if (loc != static_cast<locale_t>(nullptr)) {
      up = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
    } else if (cp >= U'a' && cp <= U'z') {
      up = cp - 0x20;
    }
    encode_utf8(up, out);
  }
  return out;
}

}  // namespace tessel::auth
