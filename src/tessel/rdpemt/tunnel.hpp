// The client side of the multitransport tunnel as a state machine without I/O of its own.
//
// The tunnel is created with the server's request id and security cookie and at once queues its
// Tunnel Create Request; the runtime writes what `poll_pdu` gives, hands every complete PDU it
// reads to `handle_pdu` and takes the results from `poll_event`. The server's Create Response
// settles the tunnel (an HRESULT of 0 or above establishes it, a negative one rejects it); after
// that only Data PDUs are accepted, each becoming a `Data` event. Outgoing data is encoded by the
// runtime itself (`encode_tunnel_data`). A failing call changes neither the state nor the queues.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/rdpemt/error.hpp"
#include "tessel/rdpemt/pdu.hpp"

namespace tessel::rdpemt {

// What the server's Initiate Multitransport Request gave the client to identify itself with.
struct TunnelRequest {
  SecurityCookie security_cookie{};
  std::uint32_t request_id = 0;
};

struct TunnelEvent {
  struct Established {
    bool operator==(const Established&) const = default;
  };
  // The server refused the tunnel; the HRESULT as sent (negative read as a signed value).
  struct Rejected {
    std::uint32_t hr_response;
    bool operator==(const Rejected&) const = default;
  };
  struct Data {
    TunnelData data;
    bool operator==(const Data&) const = default;
  };

  std::variant<Established, Rejected, Data> value;
  bool operator==(const TunnelEvent&) const = default;
};

class RdpemtTunnel {
 public:
  enum class State : std::uint8_t { AwaitingResponse, Established, Rejected };

  // A tunnel awaiting the server's response, its Create Request queued.
  static RdpemtTunnel client(const TunnelRequest& request);

  // The next encoded PDU to write, oldest first.
  std::optional<std::vector<std::uint8_t>> poll_pdu();
  // One complete PDU read from the server. Errors: `Decode` (context "decode error") when the
  // bytes are no tunnel PDU; `InvalidState` (context "handle tunnel PDU") for a PDU the state does
  // not accept: anything but a Create Response while awaiting it, anything but Data once
  // established, anything at all after a rejection.
  RdpemtResult<void> handle_pdu(core::Bytes pdu);
  std::optional<TunnelEvent> poll_event();

  State state() const { return state_; }
  const TunnelRequest& request() const { return request_; }

 private:
  explicit RdpemtTunnel(const TunnelRequest& request) : request_(request) {}

  TunnelRequest request_;
  State state_ = State::AwaitingResponse;
  std::deque<std::vector<std::uint8_t>> outgoing_;
  std::deque<TunnelEvent> events_;
};

}  // namespace tessel::rdpemt
