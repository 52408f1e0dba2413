// Decimal integers as .rdp files and addresses write them: an optional "+" (or "-" for a signed
// type), then one or more ASCII digits and nothing else. A value outside the type is refused,
// never wrapped. `std::from_chars` alone refuses the "+".
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace tessel::propertyset {

template <std::integral T>
std::optional<T> parse_decimal(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  std::string_view digits = text;
  if constexpr (std::signed_integral<T>) {
    if (!plus && !digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  }
  // from_chars would take a second sign ("+-1") or none at all: require a digit after the sign.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tessel::propertyset
