#pragma once

#include <expected>
#include <utility>

#include "tessel/error/error.hpp"

namespace tessel::core {

// Converts an integer to a narrower wire type, failing when the value does not fit.
template <class To, class From>
std::expected<To, tessel::error::IntConversionError> try_narrow(From value) {
  if (!std::in_range<To>(value)) return std::unexpected(tessel::error::IntConversionError{});
  return static_cast<To>(value);
}

}  // namespace tessel::core
