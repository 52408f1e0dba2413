// Location PDUs from the peer: decoded, re-encoded when they decode, and fed to a started client.
#include <cstddef>
#include <cstdint>

#include "tessel/core/encode.hpp"
#include "tessel/rdpel/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tessel::core::Bytes input(data, size);
  tessel::core::ReadCursor cursor(input);
  if (auto pdu = tessel::rdpel::LocationPdu::decode(cursor)) (void)tessel::core::encode_vec(*pdu);
  tessel::rdpel::LocationClient client;
  (void)client.start(1);
  (void)client.process(1, input);
  return 0;
}
