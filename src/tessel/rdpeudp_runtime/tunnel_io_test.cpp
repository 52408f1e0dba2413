/*
 * Checks how the PDU reader cuts a byte stream into PDUs and how it tells an end of stream from a
 * failure. `frame` loads the whole input and its ending into a shared buffer before reading
 * starts, then collects PDUs until the reader stops, so no network or timing is involved.
 */
#include "tessel/rdpeudp_runtime/tunnel_io.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

namespace tessel::rdpeudp_runtime {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// Every PDU read from `input` until the end, and how reading ended.
struct Framed {
  std::vector<Bytes> pdus;
  std::optional<async::IoError> error;
};

// Without `failure` the stream is closed, which the reader sees as an end after the delivered
// bytes; with it, the stream fails with that kind.
Framed frame(const Bytes& input, std::optional<async::IoErrorKind> failure = std::nullopt) {
  asio::io_context io;
  auto shared = SharedIo::make();
  shared->deliver(input);
  if (failure) {
    shared->fail(*failure);
  } else {
    shared->close();
  }
  RdpeudpStream stream(shared, io.get_executor());
  Framed out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Bytes pdu;
        for (;;) {
          async::IoResult<PduRead> read = co_await read_tunnel_pdu(stream, pdu);
          if (!read) {
            out.error = std::move(read).error();
            co_return;
          }
          if (*read == PduRead::End) co_return;
          // Copied, because the next read reuses the storage of `pdu`.
          out.pdus.push_back(pdu);
        }
      },
      asio::detached);
  // Returns once the coroutine has ended, so its references to locals stay valid.
  io.run();
  return out;
}

TEST(ReadTunnelPdu, FramesByHeaderAndPayloadLength) {
  // Byte 3 gives a 4-byte header and bytes 1 and 2 a payload of 4, so the PDU is 8 bytes long.
  const Bytes response = {0x01, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
  // HeaderLength 6: one empty sub-header; PayloadLength 3.
  const Bytes data = {0x02, 0x03, 0x00, 0x06, 0x02, 0x00, 0xAA, 0xBB, 0xCC};
  // A header length below 4 takes no header bytes beyond the first four.
  const Bytes short_header = {0x02, 0x01, 0x00, 0x02, 0x7F};
  Bytes input = response;
  input.insert(input.end(), data.begin(), data.end());
  input.insert(input.end(), short_header.begin(), short_header.end());

  const Framed framed = frame(input);
  EXPECT_FALSE(framed.error);
  EXPECT_EQ(framed.pdus, (std::vector<Bytes>{response, data, short_header}));
}

TEST(ReadTunnelPdu, AnEndInsideAPduIsTheEndAndATransportErrorAnError) {
  // The cuts fall inside the first four bytes, inside a 5-byte payload, and inside a header that
  // claims 8 bytes.
  for (const Bytes& cut :
       {Bytes{0x02, 0x05}, Bytes{0x02, 0x05, 0x00, 0x04, 0x01, 0x02}, Bytes{0x02, 0x00, 0x00, 0x08}}) {
    const Framed framed = frame(cut);
    EXPECT_TRUE(framed.pdus.empty());
    EXPECT_FALSE(framed.error);
  }
  const Framed failed = frame(Bytes{0x02, 0x05}, async::IoErrorKind::ConnectionAborted);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->kind(), async::IoErrorKind::ConnectionAborted);
  EXPECT_EQ(failed.error->text(), "RDPEUDP2 transport error");
}

}  // namespace
}  // namespace tessel::rdpeudp_runtime
