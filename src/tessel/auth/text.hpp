// Text conversions of the authentication messages, which carry UTF-16LE strings.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessel::auth {

// The UTF-16LE bytes of a UTF-8 text; fails on malformed UTF-8.
std::expected<std::vector<std::uint8_t>, std::monostate> utf16le(std::string_view utf8);

// The text in upper case, code point by code point with the Unicode case table of the C library
// (as NTLM's key derivation does for the user name); plain ASCII mapping where no table is
// available. Fails on malformed UTF-8.
std::expected<std::string, std::monostate> to_upper(std::string_view utf8);

}  // namespace tessel::auth
