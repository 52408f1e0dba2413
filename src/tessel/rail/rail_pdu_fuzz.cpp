// One "rail" order decoded; an order that decodes is encoded again and must give the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tessel/core/decode.hpp"
#include "tessel/core/encode.hpp"
#include "tessel/rail/pdu.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pdu = tessel::core::decode<tessel::rail::RailPdu>(std::span<const std::uint8_t>(data, size));
  if (!pdu) return 0;
  auto bytes = tessel::core::encode_vec(*pdu);
  if (!bytes) return 0;  // a decoded record may still fail the encoder's validation
  auto again = tessel::core::decode<tessel::rail::RailPdu>(*bytes);
  if (!again || !(*again == *pdu)) std::abort();
  return 0;
}
