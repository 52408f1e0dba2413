// Display control PDUs from the peer: decoded, re-encoded when they decode, and fed to the client.
#include <cstddef>
#include <cstdint>

#include "tessel/core/encode.hpp"
#include "tessel/displaycontrol/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tessel::core::Bytes input(data, size);
  tessel::core::ReadCursor cursor(input);
  if (auto pdu = tessel::displaycontrol::DisplayControlPdu::decode(cursor)) (void)tessel::core::encode_vec(*pdu);
  tessel::displaycontrol::DisplayControlClient client;
  (void)client.process(1, input);
  return 0;
}
