/*
 * Runs the client's handshake and data intake on two queues, one of encoded PDUs to write and one
 * of events to read. Creation fills the first; each PDU handed in is decoded, matched against the
 * state and, if accepted, turned into one event. The caller empties both queues by polling.
 */
#include "tessel/rdpemt/tunnel.hpp"

#include <cstdlib>

#include "tessel/core/encode.hpp"

namespace tessel::rdpemt {

RdpemtTunnel RdpemtTunnel::client(const TunnelRequest& request) {
  RdpemtTunnel tunnel(request);
  auto pdu = core::encode_vec(TunnelCreateRequest{request.request_id, request.security_cookie});
  // A fixed-size record into a buffer of its size: encoding cannot fail.
  if (!pdu) std::abort();
  tunnel.outgoing_.push_back(std::move(*pdu));
  return tunnel;
}

std::optional<std::vector<std::uint8_t>> RdpemtTunnel::poll_pdu() {
  if (outgoing_.empty()) return std::nullopt;
  std::vector<std::uint8_t> pdu = std::move(outgoing_.front());
  outgoing_.pop_front();
  return pdu;
}

// State and events change only after the PDU has decoded and matched, so both error returns leave
// the tunnel as it was. A rejected tunnel has no branch here, so every decodable PDU falls through
// to the final error.
RdpemtResult<void> RdpemtTunnel::handle_pdu(core::Bytes bytes) {
  core::ReadCursor cursor(bytes);
  auto pdu = TunnelPdu::decode(cursor);
  if (!pdu) return std::unexpected(decode_error(std::move(pdu).error()));

  if (state_ == State::AwaitingResponse) {
    if (const auto* response = std::get_if<TunnelCreateResponse>(&pdu->value)) {
      if (response->accepted()) {
        state_ = State::Established;
        events_.push_back(TunnelEvent{TunnelEvent::Established{}});
      } else {
        state_ = State::Rejected;
        events_.push_back(TunnelEvent{TunnelEvent::Rejected{response->hr_response}});
      }
      return {};
    }
  } else if (state_ == State::Established) {
    if (auto* data = std::get_if<TunnelData>(&pdu->value)) {
      // The decoded record is local, so its buffers can be moved into the event without copying
      // the payload.
      events_.push_back(TunnelEvent{TunnelEvent::Data{std::move(*data)}});
      return {};
    }
  }
  return std::unexpected(invalid_state("handle tunnel PDU"));
}

std::optional<TunnelEvent> RdpemtTunnel::poll_event() {
  if (events_.empty()) return std::nullopt;
  TunnelEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

}  // namespace tessel::rdpemt
