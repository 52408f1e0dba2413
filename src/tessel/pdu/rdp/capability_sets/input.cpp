/*
 * Converts the input capability set between its 84-byte wire form and Input: 20 bytes of flags,
 * padding and keyboard numbers, then a fixed 64-byte UTF-16 file name. Both directions check the
 * full size once and then handle the fields in wire order.
 */
#include "tessel/pdu/rdp/capability_sets/input.hpp"

#include <fmt/format.h>

#include "tessel/pdu/utils.hpp"

namespace tessel::pdu::capability_sets {

core::DecodeResult<Input> Input::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::input::Input::decode", c, kSize));
  Input in;
  in.input_flags = InputFlags(c.read_u16());
  c.advance(2);  // pad2octetsA
  in.keyboard_layout = c.read_u32();
  // Zero leaves the optional empty, while any other number is kept even if it has no name.
  if (const std::uint32_t type = c.read_u32(); type != 0) in.keyboard_type = KeyboardType{type};
  in.keyboard_subtype = c.read_u32();
  in.keyboard_function_key = c.read_u32();
  // A cursor of its own confines the string to its 64 bytes, and the outer cursor passes the whole
  // field however short the name is.
  core::ReadCursor name(c.read_slice(kImeFileNameSize));
  in.keyboard_ime_filename = TESSEL_TRY(read_string_from_cursor(name, StringEncoding::Utf16, false));
  return in;
}

core::EncodeResult<void> Input::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::input::Input::encode", c, kSize));
  c.write_u16(input_flags.bits);
  c.write_u16(0);  // pad2octetsA
  c.write_u32(keyboard_layout);
  // An absent type and a present type of value 0 produce the same bytes, and both decode as
  // absent.
  c.write_u32(keyboard_type ? keyboard_type->value : 0);
  c.write_u32(keyboard_subtype);
  c.write_u32(keyboard_function_key);
  // Cut at a character boundary so that a surrogate pair is never split; the last unit stays 0.
  const std::vector<std::uint8_t> name = to_utf16_bytes_at_most(keyboard_ime_filename, kImeFileNameSize / 2 - 1);
  c.write_slice(name);
  // The name takes at most 62 bytes, so at least one zero unit follows. "ime" takes 6 bytes and
  // gets 58 zeros.
  c.write_zeros(kImeFileNameSize - name.size());
  return {};
}

std::string Input::debug() const {
  return fmt::format(
      "Input {{ input_flags: {:#06x}, keyboard_layout: {:#x}, keyboard_type: {}, keyboard_subtype: {}, "
      "keyboard_function_key: {}, keyboard_ime_filename: \"{}\" }}",
      input_flags.bits, keyboard_layout, keyboard_type ? std::to_string(keyboard_type->value) : "None",
      keyboard_subtype, keyboard_function_key, keyboard_ime_filename);
}

}  // namespace tessel::pdu::capability_sets
