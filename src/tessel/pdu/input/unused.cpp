/*
 * Skips six bytes on reading and writes six zeros.
 */
#include "tessel/pdu/input/unused.hpp"

namespace tessel::pdu::input {

core::DecodeResult<UnusedPdu> UnusedPdu::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::input::unused::UnusedPdu::decode", c, ENCODED_SIZE));
  // Nothing is stored, so encoding a decoded event yields zeros and not the bytes received.
  c.advance(ENCODED_SIZE);
  return UnusedPdu{};
}

core::EncodeResult<void> UnusedPdu::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::input::unused::UnusedPdu::encode", c, ENCODED_SIZE));
  c.write_zeros(ENCODED_SIZE);
  return {};
}

}  // namespace tessel::pdu::input
