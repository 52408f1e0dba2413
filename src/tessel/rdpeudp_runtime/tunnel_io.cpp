/*
 * Carries tunnel PDUs over an established TLS stream. The creation step sends the client's
 * request, reads one answer and hands back the tunnel state, which the data loop then owns and
 * feeds with each PDU it reads. The pump works in the other direction and needs no tunnel state,
 * only the encoder. Payloads cross to the rest of the program through two queues, and a queue
 * whose other end is gone ends its task quietly, while stream and protocol failures end it with an
 * error.
 */
#include "tessel/rdpeudp_runtime/tunnel_io.hpp"

#include <boost/asio/write.hpp>

#include "tessel/core/overloaded.hpp"

namespace tessel::rdpeudp_runtime {

namespace asio = boost::asio;
using E = UdpTransportErrorExt;

namespace {

// `async_write` ends once the TLS records are handed to the layer below, so that layer is flushed
// separately. `bytes` is not owned here: its storage must stay unchanged until both steps are
// done, which the callers ensure by keeping the buffer in their own frame.
asio::awaitable<async::IoResult<void>> write_and_flush(TlsOverUdp& tls, core::Bytes bytes) {
  std::tuple<error_code, std::size_t> written = co_await asio::async_write(
      tls.stream, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(written)) co_return std::unexpected(stream_io_error(std::get<0>(written)));
  std::tuple<error_code> flushed = co_await tls.stream.next_layer().async_flush(asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(flushed)) co_return std::unexpected(stream_io_error(std::get<0>(flushed)));
  co_return async::IoResult<void>{};
}

}  // namespace

asio::awaitable<UdpTransportResult<rdpemt::RdpemtTunnel>> establish_tunnel_split(TlsOverUdp& tls,
                                                                                 const rdpemt::TunnelRequest& request) {
  rdpemt::RdpemtTunnel tunnel = rdpemt::RdpemtTunnel::client(request);
  std::optional<std::vector<std::uint8_t>> create = tunnel.poll_pdu();
  if (create) {
    async::IoResult<void> written = co_await write_and_flush(tls, *create);
    if (!written) co_return std::unexpected(E::tls("write tunnel pdu", std::move(written).error()));
  }

  std::vector<std::uint8_t> pdu;
  async::IoResult<PduRead> read = co_await read_tunnel_pdu(tls.stream, pdu);
  if (!read) co_return std::unexpected(E::tls("read tunnel pdu", std::move(read).error()));
  if (*read == PduRead::End) {
    co_return std::unexpected(
        E::tls("establish tunnel split",
               async::IoError(async::IoErrorKind::UnexpectedEof, "connection closed before tunnel response")));
  }
  auto handled = tunnel.handle_pdu(pdu);
  if (!handled) co_return std::unexpected(E::rdpemt("establish tunnel split", std::move(handled).error()));

  // One PDU is read and one event looked at. No event, or a Data event before the tunnel exists,
  // falls through to the invalid-state error at the end.
  std::optional<rdpemt::TunnelEvent> event = tunnel.poll_event();
  if (event) {
    if (std::holds_alternative<rdpemt::TunnelEvent::Established>(event->value)) co_return std::move(tunnel);
    if (const auto* rejected = std::get_if<rdpemt::TunnelEvent::Rejected>(&event->value)) {
      co_return std::unexpected(E::tunnel_rejected("establish tunnel split", rejected->hr_response));
    }
  }
  co_return std::unexpected(E::rdpemt("establish tunnel split", rdpemt::invalid_state("establish tunnel split")));
}

// The loop and the pump each hold a shared pointer, so the stream lives until the later of them
// ends. `establish_tunnel_split` takes a reference instead, and its caller must keep the stream
// alive.
asio::awaitable<UdpTransportResult<void>> tunnel_data_loop(std::shared_ptr<TlsOverUdp> tls, rdpemt::RdpemtTunnel tunnel,
                                                           PayloadSender inbound) {
  std::vector<std::uint8_t> pdu;
  for (;;) {
    async::IoResult<PduRead> read = co_await read_tunnel_pdu(tls->stream, pdu);
    if (!read) co_return std::unexpected(E::tls("read tunnel pdu", std::move(read).error()));
    if (*read == PduRead::End) co_return UdpTransportResult<void>{};
    auto handled = tunnel.handle_pdu(pdu);
    if (!handled) co_return std::unexpected(E::rdpemt("tunnel data loop", std::move(handled).error()));
    while (std::optional<rdpemt::TunnelEvent> event = tunnel.poll_event()) {
      if (auto* data = std::get_if<rdpemt::TunnelEvent::Data>(&event->value)) {
        // Suspends while the queue is full. No further PDU is read meanwhile, so a slow receiver
        // holds back the TLS stream instead of growing memory.
        asio::awaitable<bool> queueing = inbound.send(std::move(data->data.payload));
        if (!co_await std::move(queueing)) co_return UdpTransportResult<void>{};
      } else if (const auto* rejected = std::get_if<rdpemt::TunnelEvent::Rejected>(&event->value)) {
        co_return std::unexpected(E::tunnel_rejected("tunnel data loop", rejected->hr_response));
      }
      // A repeated Established changes nothing.
    }
  }
}

asio::awaitable<UdpTransportResult<void>> write_pump(std::shared_ptr<TlsOverUdp> tls, PayloadReceiver outbound) {
  std::vector<std::uint8_t> pdu;
  for (;;) {
    std::optional<Payload> payload = co_await outbound.recv();
    if (!payload) co_return UdpTransportResult<void>{};
    // A payload over 65535 bytes does not fit the 16-bit length and ends the pump; it is neither
    // split nor skipped.
    auto encoded = rdpemt::encode_tunnel_data(*payload, pdu);
    if (!encoded) {
      co_return std::unexpected(E::rdpemt("write pump", rdpemt::encode_error(std::move(encoded).error())));
    }
    // The next payload is taken only after this flush, so `pdu` can be reused and PDUs leave in
    // queue order.
    async::IoResult<void> written = co_await write_and_flush(*tls, pdu);
    if (!written) co_return std::unexpected(E::tls("write pump", std::move(written).error()));
  }
}

}  // namespace tessel::rdpeudp_runtime
