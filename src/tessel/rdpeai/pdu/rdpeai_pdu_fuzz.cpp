// The audio input records: any input decodes or fails cleanly, and a decoded message encodes back
// to exactly the bytes it was read from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tessel/core/encode.hpp"
#include "tessel/rdpeai/pdu/pdu.hpp"

using namespace tessel;
using namespace tessel::rdpeai;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  core::ReadCursor cursor(core::Bytes(data, size));
  auto pdu = RdpeaiPdu::decode(cursor);
  if (!pdu) return 0;
  (void)pdu->debug();
  if (pdu->size() != cursor.pos()) std::abort();
  const auto bytes = core::encode_vec(*pdu);
  if (!bytes || !std::equal(bytes->begin(), bytes->end(), data)) std::abort();
  return 0;
}
