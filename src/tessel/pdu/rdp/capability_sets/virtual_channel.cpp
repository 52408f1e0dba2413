/*
 * Converts the virtual channel body between its wire form of four or eight bytes and a record
 * whose chunk size may be absent.
 */
#include "tessel/pdu/rdp/capability_sets/virtual_channel.hpp"

#include <fmt/format.h>

namespace tessel::pdu::capability_sets {

core::DecodeResult<VirtualChannel> VirtualChannel::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::virtual_channel::VirtualChannel::decode", c,
                                     kFixedSize));
  VirtualChannel vc{VirtualChannelFlags(c.read_u32()), std::nullopt};
  // Presence is judged only by what is left in the cursor, so the cursor must end with this set's
  // body; otherwise the next four bytes would be taken as the chunk size. One to three leftover
  // bytes stay unread.
  if (c.remaining() >= 4) vc.chunk_size = c.read_u32();
  return vc;
}

core::EncodeResult<void> VirtualChannel::encode(core::WriteCursor& c) const {
  TESSEL_TRY(
      core::require_remaining("tessel_pdu::rdp::capability_sets::virtual_channel::VirtualChannel::encode", c, size()));
  c.write_u32(flags.bits);
  if (chunk_size) c.write_u32(*chunk_size);
  return {};
}

std::string VirtualChannel::debug() const {
  return fmt::format("VirtualChannel {{ flags: {:#x}, chunk_size: {} }}", flags.bits,
                     chunk_size ? std::to_string(*chunk_size) : "None");
}

}  // namespace tessel::pdu::capability_sets
