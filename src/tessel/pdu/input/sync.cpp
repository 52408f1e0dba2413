/*
 * Converts the six-byte slow-path synchronize event. The padding comes before the flags here, so
 * it has to be skipped first to reach the 32-bit word.
 */
#include "tessel/pdu/input/sync.hpp"

namespace tessel::pdu::input {

core::DecodeResult<SyncPdu> SyncPdu::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::input::sync::SyncPdu::decode", c, ENCODED_SIZE));
  c.advance(2);  // pad2Octets
  return SyncPdu{sync::SynchronizeFlags(c.read_u32())};
}

core::EncodeResult<void> SyncPdu::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::input::sync::SyncPdu::encode", c, ENCODED_SIZE));
  c.write_u16(0);
  c.write_u32(flags.bits);
  return {};
}

}  // namespace tessel::pdu::input
