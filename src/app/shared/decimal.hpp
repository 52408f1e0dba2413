// A whole decimal number with an optional sign and nothing around it.
#pragma once

#include <QString>
#include <optional>

namespace orvex::app {

// "150", "+7", "-3"; absent for an empty text, other characters, or a value out of int's range.
std::optional<int> parse_decimal(const QString& text);

}  // namespace orvex::app
