// Reading HTTP authentication challenges out of WWW-Authenticate values. Pure text work: nothing
// here decodes a token or knows a scheme's rules beyond its name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::mstsgu {

// Whether a header value holds only TAB and the visible ASCII range 32..126; other values are
// skipped wherever headers are read.
bool is_plain_header_value(std::string_view value);

// Splits one header value at commas outside double quotes (inside quotes a backslash makes the
// next character literal). Pieces are trimmed; empty pieces are dropped.
std::vector<std::string> split_challenge_list(std::string_view value);

// Matches `challenge` (trimmed) against `scheme`: the scheme's letters, ASCII case-insensitively,
// then the end or a blank or TAB. The result is the rest, trimmed (empty for the bare scheme), or
// nothing when the challenge is of another scheme.
std::optional<std::string> split_auth_challenge(std::string_view challenge, std::string_view scheme);

}  // namespace tessel::mstsgu
