// Standard base64 (RFC 4648, "+" and "/") for the tokens of HTTP authentication headers. Encoding
// always pads; decoding accepts only the canonical form: padding present, no white space, and no
// stray bits in the last group.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::mstsgu {

std::string base64_encode(core::Bytes bytes);

// Errors: DecodeError "base64" of kind Other when the text is not canonical base64 (a length that
// is not a multiple of four, a character outside the alphabet, misplaced padding, non-zero bits
// after the last encoded byte).
core::DecodeResult<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace tessel::mstsgu
