// What the C input functions apply, as plain functions: the C button numbering, the key and wheel
// filters, Ctrl+Alt+Del as one pass of six operations, and the clamp of a desktop resize.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "tessel/input/input.hpp"

namespace orvex {

// The C numbering: 0 left, 1 right, 2 middle, 3 first extra (X1), 4 second extra (X2); any other
// value, negative ones included, is no button.
std::optional<tessel::input::MouseButton> button_from_c(std::int32_t button);

// The operation of one C call, or nothing when the call is ignored (an unmapped key code, an
// unknown button, a wheel turn of 0 units).
std::optional<tessel::input::Operation> key_operation(std::uint16_t mac_key_code, bool down);
std::optional<tessel::input::Operation> button_operation(std::int32_t button, bool down);
tessel::input::Operation move_operation(std::uint16_t x, std::uint16_t y);
std::optional<tessel::input::Operation> wheel_operation(bool vertical, std::int16_t units);

// Ctrl, Alt and Delete pressed, then released in reverse order; applied in one locked pass.
const std::array<tessel::input::Operation, 6>& ctrl_alt_del_operations();

// A desktop size change as it is queued.
struct ClampedResize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint32_t scale_percent = 0;
  bool operator==(const ClampedResize&) const = default;
};

// Width made even, then held to 200..8192; height held to 200..8192; a scale of 0 becomes 100.
ClampedResize clamp_resize(std::uint16_t width, std::uint16_t height, std::uint32_t scale_percent);

}  // namespace orvex
