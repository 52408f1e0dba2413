// The multitransport tunnel over the TLS stream: creating it, reading its PDUs, and the two tasks
// that carry payloads once it is established.
//
// The TLS stream is read by one coroutine at a time (first the tunnel creation, then the data loop,
// which is never cancelled) and written by one (the creation, then the write pump); once the
// tunnel is up, the data loop and the pump run on one strand and use the stream at the same time,
// which a TLS stream allows.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "tessel/async/io_error.hpp"
#include "tessel/rdpemt/tunnel.hpp"
#include "tessel/rdpeudp_runtime/error.hpp"
#include "tessel/rdpeudp_runtime/payload_queue.hpp"
#include "tessel/rdpeudp_runtime/shared_io.hpp"
#include "tessel/rdpeudp_runtime/tls.hpp"

namespace tessel::rdpeudp_runtime {

// What `read_tunnel_pdu` found: a whole PDU, or the end of the stream before one.
enum class PduRead : std::uint8_t { Pdu, End };

// Reads one tunnel PDU into `pdu` (its storage is reused): the 4-byte header, the rest of the
// header when its length (byte 3) is above 4, then as many payload bytes as bytes 1 and 2 say
// (little-endian). The bytes are only framed here, not checked: `RdpemtTunnel` decodes them. An
// end of the stream inside a PDU is the end of the stream; other failures are I/O errors.
template <class ReadStream>
boost::asio::awaitable<async::IoResult<PduRead>> read_tunnel_pdu(ReadStream& stream, std::vector<std::uint8_t>& pdu) {
  namespace asio = boost::asio;
  pdu.resize(4);
  std::size_t have = 0;
  std::size_t want = 4;
  for (int part = 0; part < 3; ++part) {
    if (want > have) {
      std::tuple<error_code, std::size_t> read = co_await asio::async_read(
          stream, asio::buffer(pdu.data() + have, want - have), asio::as_tuple(asio::use_awaitable));
      const error_code ec = std::get<0>(read);
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return PduRead::End;
      if (ec) co_return std::unexpected(stream_io_error(ec));
      have = want;
    }
    if (part == 0) {
      const std::size_t header_length = pdu[3];
      if (header_length > 4) want = header_length;
    } else if (part == 1) {
      const std::size_t payload_length = std::size_t{pdu[1]} | (std::size_t{pdu[2]} << 8);
      want = have + payload_length;
    }
    pdu.resize(want);
  }
  co_return PduRead::Pdu;
}

// Writes the tunnel's Create Request and waits for the server's Create Response, over `tls`.
// Errors: Tls ("write tunnel pdu", "read tunnel pdu"; UnexpectedEof "connection closed before
// tunnel response" when the stream ends first); Rdpemt (a PDU the tunnel does not accept, or an
// answer that settles nothing); TunnelRejected (a negative HRESULT).
boost::asio::awaitable<UdpTransportResult<rdpemt::RdpemtTunnel>> establish_tunnel_split(
    TlsOverUdp& tls, const rdpemt::TunnelRequest& request);

// Reads PDUs until the stream ends and puts every data payload on `inbound`, waiting for room;
// ends without error at the end of the stream or when the receiver is gone. Errors: Tls ("read
// tunnel pdu"); Rdpemt ("tunnel data loop"); TunnelRejected.
boost::asio::awaitable<UdpTransportResult<void>> tunnel_data_loop(std::shared_ptr<TlsOverUdp> tls,
                                                                  rdpemt::RdpemtTunnel tunnel, PayloadSender inbound);

// Writes every payload from `outbound` as one tunnel data PDU and flushes it; ends without error
// when the sender is gone. Errors: Rdpemt ("write pump": a payload above 65535 bytes); Tls ("write
// pump").
boost::asio::awaitable<UdpTransportResult<void>> write_pump(std::shared_ptr<TlsOverUdp> tls, PayloadReceiver outbound);

}  // namespace tessel::rdpeudp_runtime
