// The Initiate Multitransport Request as the client meets it: on its own, and as the user data of
// an I/O channel indication, where it must be told apart from share-control PDUs.
#include <cstddef>
#include <cstdint>

#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/rdp/headers.hpp"
#include "tessel/pdu/rdp/multitransport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel;
  const core::Bytes input(data, size);
  {
    core::ReadCursor c(input);
    (void)pdu::MultitransportRequestPdu::decode(c);
  }
  const pdu::SendDataIndication indication{1002, 1003, pdu::MaybeOwnedBytes::borrowed(input)};
  (void)pdu::decode_io_channel(indication);
  return 0;
}
