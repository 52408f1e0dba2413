// Touch and pen input PDUs from the peer: decoded, re-encoded when they decode, and fed to the
// client as channel messages (which answers SC_READY and follows suspend and resume).
#include <cstddef>
#include <cstdint>

#include "tessel/core/encode.hpp"
#include "tessel/rdpei/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tessel::core::Bytes input(data, size);
  tessel::core::ReadCursor cursor(input);
  if (auto pdu = tessel::rdpei::RdpeiPdu::decode(cursor)) (void)tessel::core::encode_vec(*pdu);
  tessel::rdpei::RdpeiClient client;
  (void)client.process(1, input);
  (void)client.encode_dismiss_hovering(1, 0);
  return 0;
}
