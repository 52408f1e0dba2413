// One version-1 datagram decoded, whichever direction its flags say it travels; a datagram that
// decodes must encode again and decode to the same record. The handshake extension is also read
// on its own in both directions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tessel/core/decode.hpp"
#include "tessel/core/encode.hpp"
#include "tessel/rdpeudp/pdu/v1.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel::rdpeudp;
  const std::span<const std::uint8_t> input(data, size);
  for (bool client_to_server_syn : {false, true}) {
    tessel::core::ReadCursor cursor(input);
    auto ex = SynDataExPayload::decode_directional(cursor, client_to_server_syn);
    if (ex && ex->cookie_hash && !(client_to_server_syn && ex->version == kUdpVersion3)) std::abort();
  }

  auto datagram = tessel::core::decode<V1Datagram>(input);
  if (!datagram) return 0;
  if (datagram->flags.contains(FecFlags::kFec)) std::abort();
  if (datagram->wire_flags() != datagram->flags) std::abort();
  auto bytes = tessel::core::encode_vec(*datagram);
  if (!bytes || bytes->size() > size) std::abort();
  auto again = tessel::core::decode<V1Datagram>(*bytes);
  if (!again || !(*again == *datagram)) std::abort();
  return 0;
}
