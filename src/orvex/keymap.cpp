#include "orvex/keymap.hpp"

#include <iterator>

namespace orvex {

namespace {

constexpr std::uint16_t NONE = 0xFFFF;
constexpr std::uint16_t E0 = 0x100;

// Indexed by macOS key code; the low byte is the scan code, E0 marks an extended one.
constexpr std::uint16_t MAC_TO_SCANCODE[] = {
    // 0x00: A S D F H G Z X C V (ISO section) B Q W E R
    0x1E,
    0x1F,
    0x20,
    0x21,
    0x23,
    0x22,
    0x2C,
    0x2D,
    0x2E,
    0x2F,
    0x56,
    0x30,
    0x10,
    0x11,
    0x12,
    0x13,
    // 0x10: Y T 1 2 3 4 6 5 = 9 7 - 8 0 ] O
    0x15,
    0x14,
    0x02,
    0x03,
    0x04,
    0x05,
    0x07,
    0x06,
    0x0D,
    0x0A,
    0x08,
    0x0C,
    0x09,
    0x0B,
    0x1B,
    0x18,
    // 0x20: U [ I P Return L J ' K ; \ , / N M .
    0x16,
    0x1A,
    0x17,
    0x19,
    0x1C,
    0x26,
    0x24,
    0x28,
    0x25,
    0x27,
    0x2B,
    0x33,
    0x35,
    0x31,
    0x32,
    0x34,
    // 0x30: Tab Space ` Backspace - Escape RightCommand Command Shift CapsLock Option Control
    //       RightShift RightOption RightControl Function
    0x0F,
    0x39,
    0x29,
    0x0E,
    NONE,
    0x01,
    E0 | 0x5C,
    E0 | 0x5B,
    0x2A,
    0x3A,
    0x38,
    0x1D,
    0x36,
    E0 | 0x38,
    E0 | 0x1D,
    NONE,
    // 0x40: F17 Keypad. - Keypad* - Keypad+ - Clear VolumeUp VolumeDown Mute Keypad/ KeypadEnter - Keypad- F18
    0x68,
    0x53,
    NONE,
    0x37,
    NONE,
    0x4E,
    NONE,
    0x45,
    E0 | 0x30,
    E0 | 0x2E,
    E0 | 0x20,
    E0 | 0x35,
    E0 | 0x1C,
    NONE,
    0x4A,
    0x69,
    // 0x50: F19 Keypad= Keypad0..Keypad7 F20 Keypad8 Keypad9 Yen Underscore KeypadComma
    0x6A,
    0x59,
    0x52,
    0x4F,
    0x50,
    0x51,
    0x4B,
    0x4C,
    0x4D,
    0x47,
    0x6B,
    0x48,
    0x49,
    0x7D,
    0x73,
    0x7E,
    // 0x60: F5 F6 F7 F3 F8 F9 Eisu F11 Kana F13 F16 F14 - F10 ContextMenu F12
    0x3F,
    0x40,
    0x41,
    0x3D,
    0x42,
    0x43,
    0x7B,
    0x57,
    0x70,
    0x64,
    0x67,
    0x65,
    NONE,
    0x44,
    E0 | 0x5D,
    0x58,
    // 0x70: - F15 Help/Insert Home PageUp ForwardDelete F4 End F2 PageDown F1 Left Right Down Up
    NONE,
    0x66,
    E0 | 0x52,
    E0 | 0x47,
    E0 | 0x49,
    E0 | 0x53,
    0x3E,
    E0 | 0x4F,
    0x3C,
    E0 | 0x51,
    0x3B,
    E0 | 0x4B,
    E0 | 0x4D,
    E0 | 0x50,
    E0 | 0x48,
};
static_assert(std::size(MAC_TO_SCANCODE) == 0x7F);

}  // namespace

std::optional<tessel::input::Scancode> mac_to_scancode(std::uint16_t mac_key_code) {
  if (mac_key_code >= std::size(MAC_TO_SCANCODE)) return std::nullopt;
  const std::uint16_t entry = MAC_TO_SCANCODE[mac_key_code];
  if (entry == NONE) return std::nullopt;
  return tessel::input::Scancode{static_cast<std::uint8_t>(entry & 0xFF), (entry & E0) != 0};
}

}  // namespace orvex
