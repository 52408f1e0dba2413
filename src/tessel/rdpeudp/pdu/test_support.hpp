// Helpers of the record tests: bytes from hexadecimal text and the checks of codec errors.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/encode.hpp"
#include "tessel/core/error.hpp"

namespace tessel::rdpeudp::testing {

using Bytes = std::vector<std::uint8_t>;

// "01 02 ff" or "0102ff": whitespace is ignored.
inline Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != '\n') digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Expects an invalid-field error with these three texts.
template <class T, class E>
void expect_invalid_field(const std::expected<T, E>& result, std::string_view record, std::string_view field,
                          std::string_view reason) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(std::string_view(result.error().context()), record);
  const auto* invalid = result.error().kind().template get<core::InvalidField>();
  ASSERT_NE(invalid, nullptr) << result.error().to_string();
  EXPECT_EQ(std::string_view(invalid->field), field);
  EXPECT_EQ(std::string_view(invalid->reason), reason);
}

template <class T, class E>
void expect_not_enough_bytes(const std::expected<T, E>& result) {
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().kind().template is<core::NotEnoughBytes>()) << result.error().to_string();
}

// Encodes into a buffer of exactly the record's size.
template <core::Encode T>
auto encode(const T& record) {
  return core::encode_vec(record);
}

}  // namespace tessel::rdpeudp::testing
