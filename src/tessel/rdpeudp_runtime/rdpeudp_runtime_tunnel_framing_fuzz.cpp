// Tunnel PDU framing over arbitrary TLS plaintext: whatever the bytes, the reader ends, every PDU
// it hands out is a prefix-exact slice of the input of the length its header announces, and the
// slices follow one another without gap.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tessel/rdpeudp_runtime/tunnel_io.hpp"

namespace asio = boost::asio;
using namespace tessel::rdpeudp_runtime;

namespace {

asio::awaitable<void> read_all(RdpeudpStream& stream, const std::uint8_t* input, std::size_t input_size, bool& ended) {
  std::size_t consumed = 0;
  std::vector<std::uint8_t> pdu;
  for (;;) {
    auto read = co_await read_tunnel_pdu(stream, pdu);
    if (!read || *read == PduRead::End) break;
    const std::size_t header = pdu[3] > 4 ? pdu[3] : 4;
    const std::size_t payload = std::size_t{pdu[1]} | (std::size_t{pdu[2]} << 8);
    if (pdu.size() != header + payload) std::abort();
    if (consumed + pdu.size() > input_size || std::memcmp(pdu.data(), input + consumed, pdu.size()) != 0) {
      std::abort();
    }
    consumed += pdu.size();
  }
  ended = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto shared = SharedIo::make();
  // The first byte picks how the plaintext arrives: in one piece or in pieces of 1 to 8 bytes.
  const std::size_t piece = size == 0 ? 1 : (data[0] % 9 == 0 ? size : data[0] % 9);
  const std::uint8_t* input = size == 0 ? data : data + 1;
  const std::size_t input_size = size == 0 ? 0 : size - 1;
  RdpeudpStream stream(shared, io.get_executor());
  bool ended = false;
  asio::co_spawn(io, read_all(stream, input, input_size, ended), asio::detached);
  for (std::size_t at = 0; at < input_size; at += piece) {
    shared->deliver(tessel::core::Bytes(input + at, std::min(piece, input_size - at)));
    io.restart();
    io.poll();
  }
  shared->close();
  io.restart();
  io.run();
  if (!ended) std::abort();
  return 0;
}
