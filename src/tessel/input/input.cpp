/*
 * Keeps the held keys, held buttons and pointer position of a session and turns host operations
 * into the fast-path events that follow from them. `apply` compares an operation with the stored
 * state, updates that state and appends events through the small builders; `release_all` walks the
 * same bit sets to undo whatever is still held. Events are appended to the caller's batch, which
 * is never cleared here.
 */
#include "tessel/input/input.hpp"

#include <algorithm>

#include "tessel/core/overloaded.hpp"

namespace tessel::input {

namespace {

using pdu::input::MousePdu;
using pdu::input::MouseXPdu;
using pdu::input::PointerFlags;
using pdu::input::PointerXFlags;
using KeyboardFlags = pdu::input::fast_path::KeyboardFlags;
using KeyboardEvent = FastPathInputEvent::KeyboardEvent;

// Both flags are independent bits: releasing an extended key sets RELEASE and EXTENDED together.
// The code byte alone does not tell an extended key from a plain one.
FastPathInputEvent key_event(Scancode key, bool released) {
  const auto flags =
      KeyboardFlags::empty().with(KeyboardFlags::RELEASE, released).with(KeyboardFlags::EXTENDED, key.extended);
  return FastPathInputEvent{KeyboardEvent{flags, key.code}};
}

FastPathInputEvent mouse_event(PointerFlags flags, std::int16_t units, std::uint16_t x, std::uint16_t y) {
  return FastPathInputEvent{MousePdu{flags, units, x, y}};
}

}  // namespace

// Builds the event at the stored position without looking at `buttons_`; the callers decide
// whether the change is real. X1 and X2 travel in a different PDU from the other three buttons,
// with flags of their own.
void Database::button_event(MouseButton button, bool pressed, EventBatch& out) const {
  switch (button) {
    case MouseButton::Left:
      out.push_back(mouse_event(PointerFlags::LEFT_BUTTON.with(PointerFlags::DOWN, pressed), 0, x_, y_));
      break;
    case MouseButton::Middle:
      out.push_back(mouse_event(PointerFlags::MIDDLE_BUTTON_OR_WHEEL.with(PointerFlags::DOWN, pressed), 0, x_, y_));
      break;
    case MouseButton::Right:
      out.push_back(mouse_event(PointerFlags::RIGHT_BUTTON.with(PointerFlags::DOWN, pressed), 0, x_, y_));
      break;
    case MouseButton::X1:
    case MouseButton::X2: {
      const auto which = button == MouseButton::X1 ? PointerXFlags::BUTTON1 : PointerXFlags::BUTTON2;
      out.push_back(FastPathInputEvent{MouseXPdu{which.with(PointerXFlags::DOWN, pressed), x_, y_}});
      break;
    }
  }
}

// Buttons and keys differ on a repeated press: a held button is ignored, while a held key gives
// two events.
void Database::apply(const Operation& op, EventBatch& out) {
  std::visit(core::Overloaded{
                 [&](const ButtonPressed& b) {
                   const auto bit = static_cast<std::size_t>(b.button);
                   if (buttons_.test(bit)) return;
                   buttons_.set(bit);
                   button_event(b.button, true, out);
                 },
                 [&](const ButtonReleased& b) {
                   const auto bit = static_cast<std::size_t>(b.button);
                   if (!buttons_.test(bit)) return;
                   buttons_.reset(bit);
                   button_event(b.button, false, out);
                 },
                 [&](const PointerMoved& m) {
                   // The stored position starts at 0,0, so a first move to 0,0 sends nothing.
                   if (m.x == x_ && m.y == y_) return;
                   x_ = m.x;
                   y_ = m.y;
                   out.push_back(mouse_event(PointerFlags::MOVE, 0, x_, y_));
                 },
                 [&](const WheelRotated& w) {
                   // Wheel turns leave no state behind, so equal turns in a row are all sent. A
                   // turn of -1000 goes out as -256.
                   const auto units =
                       std::clamp(w.units, MousePdu::MIN_WHEEL_ROTATION_UNITS, MousePdu::MAX_WHEEL_ROTATION_UNITS);
                   const auto flags = w.vertical ? PointerFlags::VERTICAL_WHEEL : PointerFlags::HORIZONTAL_WHEEL;
                   out.push_back(mouse_event(flags, units, x_, y_));
                 },
                 [&](const KeyPressed& k) {
                   // The release must come before the press, or the server would end with the key
                   // up while `keys_` says it is held.
                   if (keys_.test(k.key.as_idx())) out.push_back(key_event(k.key, true));
                   keys_.set(k.key.as_idx());
                   out.push_back(key_event(k.key, false));
                 },
                 [&](const KeyReleased& k) {
                   if (!keys_.test(k.key.as_idx())) return;
                   keys_.reset(k.key.as_idx());
                   out.push_back(key_event(k.key, true));
                 },
             },
             op);
}

// An operation sees the state left by those before it, so a press and a release in one span give
// both events.
void Database::apply(std::span<const Operation> ops, EventBatch& out) {
  for (const auto& op : ops) apply(op, out);
}

void Database::release_all(EventBatch& out) {
  for (std::size_t bit = 0; bit < buttons_.size(); ++bit) {
    if (buttons_.test(bit)) button_event(static_cast<MouseButton>(bit), false, out);
  }
  if (keys_.any()) {
    for (std::size_t idx = 0; idx < keys_.size(); ++idx) {
      if (keys_.test(idx)) {
        // Reverses `Scancode::as_idx`: index 312 is 0x138, which gives code 0x38 with the extended
        // flag.
        out.push_back(key_event(Scancode{static_cast<std::uint8_t>(idx & 0xFF), idx >= 256}, true));
      }
    }
  }
  // Cleared only after the loops, which read these bits. A second call then finds nothing to
  // release.
  buttons_.reset();
  keys_.reset();
}

}  // namespace tessel::input
