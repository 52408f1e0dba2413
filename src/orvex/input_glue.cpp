/*
 * Translates the plain numbers of the C input calls into operations for the input database,
 * holding no state of its own. Key codes go through the key map and buttons through button_from_c;
 * a value with no counterpart yields nullopt, which callers must check before applying it.
 */
#include "orvex/input_glue.hpp"

#include <algorithm>

#include "orvex/keymap.hpp"

namespace orvex {

using namespace tessel::input;

namespace {

constexpr std::uint16_t MIN_DESKTOP_SIDE = 200;
constexpr std::uint16_t MAX_DESKTOP_SIDE = 8192;

constexpr Scancode CTRL = Scancode::plain(0x1D);
constexpr Scancode ALT = Scancode::plain(0x38);
// Without the E0 mark, 0x53 is the keypad's decimal key in the key map.
constexpr Scancode DELETE = Scancode::with_e0(0x53);

}  // namespace

std::optional<MouseButton> button_from_c(std::int32_t button) {
  switch (button) {
    case 0:
      return MouseButton::Left;
    case 1:
      return MouseButton::Right;
    case 2:
      return MouseButton::Middle;
    case 3:
      return MouseButton::X1;
    case 4:
      return MouseButton::X2;
    default:
      return std::nullopt;
  }
}

std::optional<Operation> key_operation(std::uint16_t mac_key_code, bool down) {
  const auto key = mac_to_scancode(mac_key_code);
  if (!key) return std::nullopt;
  if (down) return KeyPressed{*key};
  return KeyReleased{*key};
}

std::optional<Operation> button_operation(std::int32_t button, bool down) {
  const auto which = button_from_c(button);
  if (!which) return std::nullopt;
  if (down) return ButtonPressed{*which};
  return ButtonReleased{*which};
}

Operation move_operation(std::uint16_t x, std::uint16_t y) { return PointerMoved{x, y}; }

std::optional<Operation> wheel_operation(bool vertical, std::int16_t units) {
  if (units == 0) return std::nullopt;
  return WheelRotated{vertical, units};
}

const std::array<Operation, 6>& ctrl_alt_del_operations() {
  // Built once on first use and shared by later calls, hence the const reference.
  static const std::array<Operation, 6> ops = {KeyPressed{CTRL},    KeyPressed{ALT},  KeyPressed{DELETE},
                                               KeyReleased{DELETE}, KeyReleased{ALT}, KeyReleased{CTRL}};
  return ops;
}

ClampedResize clamp_resize(std::uint16_t width, std::uint16_t height, std::uint32_t scale_percent) {
  // Rounding down comes first, and the clamp keeps the result even because both limits are even:
  // 1001 becomes 1000, while 199 becomes 198 and then 200. The height may stay odd.
  const auto even_width = static_cast<std::uint16_t>(width & ~1u);
  return ClampedResize{std::clamp(even_width, MIN_DESKTOP_SIDE, MAX_DESKTOP_SIDE),
                       std::clamp(height, MIN_DESKTOP_SIDE, MAX_DESKTOP_SIDE),
                       scale_percent == 0 ? 100u : scale_percent};
}

}  // namespace orvex
