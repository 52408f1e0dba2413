/*
 * Formats both rectangle kinds as a type name and four edges; doubled braces in the format strings
 * print as single ones.
 */
#include "tessel/pdu/geometry.hpp"

#include <fmt/format.h>

namespace tessel::pdu {

std::string InclusiveRectangle::debug() const {
  return fmt::format("InclusiveRectangle {{ left: {}, top: {}, right: {}, bottom: {} }}", left, top, right, bottom);
}

std::string ExclusiveRectangle::debug() const {
  return fmt::format("ExclusiveRectangle {{ left: {}, top: {}, right: {}, bottom: {} }}", left, top, right, bottom);
}

}  // namespace tessel::pdu
