/*
 * Converts the four-byte sound body to and from its record and prints it for debugging. Both
 * directions check the room for the whole body first, so a short buffer fails before a field is
 * touched.
 */
#include "tessel/pdu/rdp/capability_sets/sound.hpp"

#include <fmt/format.h>

namespace tessel::pdu::capability_sets {

core::DecodeResult<Sound> Sound::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::sound::Sound::decode", c, kSize));
  Sound s{SoundFlags(c.read_u16())};
  // The padding is dropped whatever it holds, so a nonzero value is accepted and goes back out as
  // 0.
  c.advance(2);  // pad2octetsA
  return s;
}

core::EncodeResult<void> Sound::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::sound::Sound::encode", c, kSize));
  c.write_u16(flags.bits);
  c.write_u16(0);  // pad2octetsA
  return {};
}

std::string Sound::debug() const { return fmt::format("Sound {{ flags: {:#06x} }}", flags.bits); }

}  // namespace tessel::pdu::capability_sets
