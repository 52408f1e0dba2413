// The proxy's answer as the client meets it: length detection over growing prefixes, strict
// decoding, re-encoding of what decoded, and classification.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <variant>

#include "tessel/rdstillway/rdstillway.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel::rdstillway;
  const tessel::core::Bytes bytes(data, size);
  for (std::size_t n = 0; n <= size && n <= 16; ++n) {
    const DetectionResult prefix = RDStillwayPdu::detect(bytes.first(n));
    if (const auto* found = std::get_if<DetectionResult::Detected>(&prefix.value)) {
      // Once detected, more bytes never change the answer.
      const DetectionResult all = RDStillwayPdu::detect(bytes);
      const auto* whole = std::get_if<DetectionResult::Detected>(&all.value);
      if (whole == nullptr || whole->total_length != found->total_length) std::abort();
    }
  }
  auto pdu = RDStillwayPdu::from_der(bytes);
  if (!pdu) return 0;
  // Strict DER has one encoding per value.
  auto again = pdu->to_der();
  if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data)) std::abort();
  auto message = std::move(*pdu).into_message();
  if (message) {
    if (auto* error = std::get_if<GeneralError>(&*message)) (void)error->error.to_string();
  }
  return 0;
}
