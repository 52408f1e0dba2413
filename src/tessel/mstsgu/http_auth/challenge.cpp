/*
 * Cuts header values into challenges and matches each against one scheme name, working on text
 * alone. A value is first split at its unquoted commas, and each piece can then be tested against
 * one scheme after another. Both steps share the same trimming, which also removes Unicode spaces.
 */
#include "tessel/mstsgu/http_auth/challenge.hpp"

#include <cstdint>

namespace tessel::mstsgu {
namespace {

// Length of the white-space character that starts `s` at `i` (ASCII white space and the Unicode
// spaces of UTF-8 text), or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  // Reads past the end give 0, which equals none of the bytes tested below, so a sequence cut
  // short at the end is not taken for a space.
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (b == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (b == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (b == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (b == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (b == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

std::string_view trim(std::string_view s) {
  std::size_t n;
  while (!s.empty() && (n = space_at(s, 0)) != 0) s.remove_prefix(n);
  // Trailing: a white-space character of one, two or three bytes ending the text.
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
      // The length must equal k so that the space ends exactly at the end: for "a" C2 A0, k = 1
      // sees A0 and fails, k = 2 finds the space.
      if (space_at(s, s.size() - k) == k) {
        s.remove_suffix(k);
        cut = true;
        break;
      }
    }
  }
  return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_plain_header_value(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return false;
  }
  return true;
}

std::vector<std::string> split_challenge_list(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  bool quoted = false;
  bool escaped = false;
  auto piece = [&](std::size_t end) {
    std::string_view p = trim(value.substr(start, end - start));
    if (!p.empty()) out.emplace_back(p);
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (escaped) {
      escaped = false;
    } else if (quoted && c == '\\') {
      escaped = true;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      // Commas between a scheme's parameters split too: `Digest a=1, b=2` gives "Digest a=1" and
      // "b=2". An unclosed quote keeps the rest of the value in one piece.
      piece(i);
      start = i + 1;
    }
  }
  piece(value.size());
  return out;
}

std::optional<std::string> split_auth_challenge(std::string_view challenge, std::string_view scheme) {
  std::string_view c = trim(challenge);
  if (c.size() < scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (lower(c[i]) != lower(scheme[i])) return std::nullopt;
  std::string_view rest = c.substr(scheme.size());
  // The name must end here, so "NTLMv2 x" does not match "NTLM".
  if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') return std::nullopt;
  return std::string(trim(rest));
}

}  // namespace tessel::mstsgu
