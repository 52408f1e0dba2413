/*
 * Decodes the server core data, taking each optional field only if enough bytes are left for it.
 */
#include "tessel/pdu/gcc/core_data/server.hpp"

namespace tessel::pdu {

core::DecodeResult<ServerCoreData> ServerCoreData::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::gcc::core_data::server::ServerCoreData::decode", c, 4));
  ServerCoreData data;
  data.version = RdpVersion{c.read_u32()};
  // Nested because the second field can only follow the first; a tail shorter than 4 bytes stays
  // unread.
  if (c.remaining() >= 4) {
    data.optional_data.client_requested_protocols = SecurityProtocol(c.read_u32());
    if (c.remaining() >= 4) data.optional_data.early_capability_flags = ServerEarlyCapabilityFlags(c.read_u32());
  }
  return data;
}

}  // namespace tessel::pdu
