// One framed version-2 datagram unframed in place and its packet decoded; a packet that decodes
// must frame again and come back as the same record. Framing any non-empty input and unframing it
// must give the input back (an empty packet cannot be framed: short length 0 means "the rest").
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tessel/core/decode.hpp"
#include "tessel/rdpeudp/pdu/prefix.hpp"
#include "tessel/rdpeudp/pdu/v2.hpp"

namespace {

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel::rdpeudp;
  const std::span<const std::uint8_t> input(data, size);

  if (!input.empty()) {
    std::vector<std::uint8_t> framed;
    if (!encode_with_prefix(input, PacketType::Data, framed)) std::abort();
    auto back = unframe(framed);
    if (!back || back->type != PacketType::Data || !same_bytes(back->packet, input)) std::abort();
  }

  std::vector<std::uint8_t> datagram(input.begin(), input.end());
  auto unframed = unframe(datagram);
  if (!unframed) return 0;
  if (unframed->packet.size() + 1 > size) std::abort();
  auto packet = tessel::core::decode<V2Packet>(unframed->packet);
  if (!packet) return 0;
  if (packet->wire_flags() != packet->flags) std::abort();

  std::vector<std::uint8_t> reframed;
  if (!encode_packet_with_prefix(*packet, unframed->type, reframed)) std::abort();
  auto again = unframe(reframed);
  if (!again || again->type != unframed->type) std::abort();
  auto decoded_again = tessel::core::decode<V2Packet>(again->packet);
  if (!decoded_again || !(*decoded_again == *packet)) std::abort();
  return 0;
}
