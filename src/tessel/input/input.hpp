// The input state of one session: which keys and buttons are held and where the pointer is.
//
// `Database::apply` turns one host operation (a key or button going down or up, a pointer move,
// a wheel turn) into the fast-path input events that the server must see, and nothing when the
// operation changes nothing: a held button pressed again, a release of something not held, a move
// to the current position. A held key pressed again is sent as a release and a new press, so the
// server sees the repeat. Nothing here locks, allocates for one or two events, or does I/O.
#pragma once

#include <bitset>
#include <cstdint>
#include <span>
#include <variant>

#include "tessel/core/small_vector.hpp"
#include "tessel/pdu/input/fast_path.hpp"

namespace tessel::input {

using pdu::input::FastPathInputEvent;

// The events of one operation or one pass: up to two stay inline.
using EventBatch = core::SmallVector<FastPathInputEvent, 2>;

// A set-1 scan code byte, and whether it carries the E0 prefix.
struct Scancode {
  std::uint8_t code = 0;
  bool extended = false;

  static constexpr Scancode plain(std::uint8_t code) { return {code, false}; }
  static constexpr Scancode with_e0(std::uint8_t code) { return {code, true}; }
  // The index in the key set: the code byte, plus 256 for an extended code (0 to 511).
  constexpr std::uint16_t as_idx() const { return static_cast<std::uint16_t>(code + (extended ? 256 : 0)); }
  bool operator==(const Scancode&) const = default;
};

enum class MouseButton : std::uint8_t { Left = 0, Middle = 1, Right = 2, X1 = 3, X2 = 4 };

struct ButtonPressed {
  MouseButton button;
};
struct ButtonReleased {
  MouseButton button;
};
struct PointerMoved {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
};
struct WheelRotated {
  bool vertical = true;
  std::int16_t units = 0;  // sent clamped to -256..255
};
struct KeyPressed {
  Scancode key;
};
struct KeyReleased {
  Scancode key;
};

using Operation = std::variant<ButtonPressed, ButtonReleased, PointerMoved, WheelRotated, KeyPressed, KeyReleased>;

class Database {
 public:
  // Appends the events of `op` to `out`.
  void apply(const Operation& op, EventBatch& out);
  // Applies the operations in order, as one pass.
  void apply(std::span<const Operation> ops, EventBatch& out);

  // Appends a release for every held button (Left to X2), then for every held key (plain codes
  // ascending, then extended ones), and forgets them all. The pointer position stays.
  void release_all(EventBatch& out);

  bool is_key_pressed(Scancode key) const { return keys_.test(key.as_idx()); }
  bool is_button_pressed(MouseButton button) const { return buttons_.test(static_cast<std::size_t>(button)); }
  std::uint16_t pointer_x() const { return x_; }
  std::uint16_t pointer_y() const { return y_; }

 private:
  void button_event(MouseButton button, bool pressed, EventBatch& out) const;

  std::bitset<512> keys_;
  std::bitset<5> buttons_;
  std::uint16_t x_ = 0;
  std::uint16_t y_ = 0;
};

}  // namespace tessel::input
