/*
 * Turns what the host reports about a file into the form the server expects, and decides which
 * names a listing leaves out. The functions are independent, keep no state and make no system
 * calls; each result follows from the arguments alone.
 */
#include "tessel/rdpdr_native/nix/rules.hpp"

#include <sys/stat.h>

#include <array>

namespace tessel::rdpdr_native {

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

rdpdr::FileAttributes host_attributes(mode_t mode, std::string_view name) {
  std::uint32_t bits = S_ISDIR(mode) ? 0x10 : 0x20;
  // A folder .git with mode 0555 gets 0x10, 0x2 and 0x1, together 0x13.
  if (name.size() >= 2 && name[0] == '.' && name[1] != '.') bits |= 0x2;
  if ((mode & 0222) == 0) bits |= 0x1;
  return rdpdr::FileAttributes{bits};
}

// The constant is the span from 1601 to 1970 in ticks, so 0 maps to it and 1 to
// 116444736010000000.
std::int64_t filetime(std::int64_t unix_seconds) { return unix_seconds * 10'000'000 + 116'444'736'000'000'000; }

bool is_hidden_entry(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kBookkeeping = {
      ".", "..", ".DS_Store", ".Trashes", ".fseventsd", ".Spotlight-V100", ".TemporaryItems"};
  for (std::string_view hidden : kBookkeeping)
    if (name == hidden) return true;
  if (name.size() >= 2 && name.starts_with("._")) return true;
  for (const char c : name) {
    // Without the cast, bytes from 0x80 on could be negative and pass for control bytes, hiding
    // names with non-ASCII letters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) return true;
    switch (c) {
      case '"':
      case '*':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        return true;
      default:
        break;
    }
  }
  return false;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Checks the bound before reading, so a sequence cut off at the end counts as invalid.
  const auto cont = [&](std::size_t k) { return k < bytes.size() && (at(k) & 0xC0) == 0x80; };
  while (i < bytes.size()) {
    const unsigned char b = at(i);
    std::size_t len = 0;
    if (b < 0x80) {
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = cont(i + 1) ? 2 : 0;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (cont(i + 1) && cont(i + 2)) {
        const unsigned char b1 = at(i + 1);
        const bool overlong = b == 0xE0 && b1 < 0xA0;
        const bool surrogate = b == 0xED && b1 >= 0xA0;
        len = overlong || surrogate ? 0 : 3;
      }
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        const unsigned char b1 = at(i + 1);
        const bool bad = (b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 >= 0x90);
        len = bad ? 0 : 4;
      }
    }
    if (len == 0) {
      // Skips one byte only, so a valid character right after a bad byte survives; a trailing E2
      // 82 gives two replacements.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace tessel::rdpdr_native
