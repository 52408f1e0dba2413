/*
 * Reads and writes a 4-byte clip data id behind the common header; decoding skips the header's
 * flags and length, and encoding writes them as 0 and 4.
 */
#include "tessel/cliprdr/pdu/lock.hpp"

namespace tessel::cliprdr {

DecodeResult<LockDataId> LockDataId::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(PartialHeader::decode(cursor));
  TESSEL_TRY(core::require_remaining("LockDataId::decode", cursor, 4));
  return LockDataId{cursor.read_u32()};
}

EncodeResult<void> LockDataId::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY((PartialHeader{0, 4}.encode(cursor)));
  TESSEL_TRY(core::require_remaining("LockDataId::encode", cursor, 4));
  cursor.write_u32(value);
  return {};
}

}  // namespace tessel::cliprdr
