// One tunnel PDU decoded from arbitrary bytes; a PDU that decodes must encode to no more bytes than
// it was read from and decode again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tessel/core/decode.hpp"
#include "tessel/core/encode.hpp"
#include "tessel/rdpemt/pdu.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel::rdpemt;
  const std::span<const std::uint8_t> input(data, size);
  tessel::core::ReadCursor cursor(input);
  auto pdu = TunnelPdu::decode(cursor);
  if (!pdu) return 0;
  if (cursor.pos() != pdu->size()) std::abort();
  auto bytes = tessel::core::encode_vec(*pdu);
  if (!bytes || bytes->size() > size) std::abort();
  auto again = tessel::core::decode<TunnelPdu>(*bytes);
  if (!again || !(*again == *pdu)) std::abort();
  return 0;
}
