/*
 * Writes and reads the body of an uninterpreted data TPDU, with the size on reading derived from
 * the two headers already decoded.
 */
#include "tessel/pdu/x224.hpp"

namespace tessel::pdu {

core::EncodeResult<void> X224Data::x224_body_encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::x224::X224Data::x224_body_encode", c, data.size()));
  c.write_slice(data.bytes());
  return {};
}

core::DecodeResult<X224Data> X224Data::x224_body_decode(core::ReadCursor& c, const TpktHeader& tpkt,
                                                        const TpduHeader& tpdu) {
  // For a packet length of 9 and an LI of 2, this is 9 - 4 - 3 = 2 bytes.
  const std::size_t n = tpdu_user_data_size(tpkt, tpdu);
  TESSEL_TRY(core::require_remaining("tessel_pdu::x224::X224Data::x224_body_decode", c, n));
  return X224Data{MaybeOwnedBytes::borrowed(c.read_slice(n))};
}

}  // namespace tessel::pdu
