// The tunnel's connect sequence as a step machine over packets, and the gateway's consent message.
//
// `TunnelSequence` does no I/O: it hands out the next packet to send (`take_outgoing`) and takes
// each packet the gateway answers with (`receive`), in the order handshake, NTLM extended
// authentication (when the transport's HTTP authentication offered it), tunnel, tunnel
// authorisation and channel. Every answer is checked in a fixed order (a gateway error code before
// the versions, then bytes left over), and the first failure ends the sequence; there are no
// retries. The caller (`GwConn`) writes what the machine returns and reads one packet per answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/mstsgu/error.hpp"
#include "tessel/mstsgu/http_auth/http_auth.hpp"
#include "tessel/mstsgu/proto/packets.hpp"

namespace tessel::mstsgu {

// Receives the gateway's consent text; true accepts it.
using ConsentCallback = std::function<bool(std::string_view)>;

// The consent message of a tunnel response (raw UTF-16LE). An empty message is accepted without a
// word. Errors (all context "TunnelConsent"): Decode for an odd length or an unpaired surrogate;
// ConsentDeclined when the callback says no, or when there is no callback and
// `decline_without_callback` is set. One trailing NUL is removed before the callback sees the text.
GwResult<void> evaluate_consent_message(core::Bytes message, const ConsentCallback* callback,
                                        bool decline_without_callback);

// Encodes one packet record into a zero-filled buffer of its size. Errors: Encode "packet encode"
// with the encoder's error as cause.
template <class Packet>
GwResult<std::vector<std::uint8_t>> encode_packet(const Packet& packet);

struct TunnelSequenceParams {
  std::string client_name;
  // The target server: the channel's one resource, and its RDP port.
  std::string server;
  std::uint16_t port = 0;
  // The transport's HTTP authentication offered SSPI_NTLM.
  bool extended_auth_offered = false;
  // The gateway's reauthentication context, for a run started by a reauthentication request.
  std::optional<std::uint64_t> reauth_context;
  // Consulted for a consent message; may be empty.
  ConsentCallback consent;
  bool decline_without_callback = false;
  // Makes the NTLM context of the extended authentication (needed only when it is offered).
  std::function<GwResult<GatewayHttpAuth>()> new_extended_auth;
};

class TunnelSequence {
 public:
  enum class Stage { Handshake, ExtendedAuth, Tunnel, TunnelAuth, Channel, Done, Failed };

  explicit TunnelSequence(TunnelSequenceParams params);

  // The packet to send next, once; nothing while an answer is awaited or after the end. The
  // handshake request is ready from the start.
  std::optional<std::vector<std::uint8_t>> take_outgoing();

  // One packet of the gateway: its header and the bytes after it. On success the next packet to
  // send (if any) is ready; a failure ends the sequence (Failed). Errors: as the steps name them,
  // and the extended authentication's provider errors unchanged.
  GwResult<void> receive(const PktHdr& header, core::Bytes body);

  Stage stage() const { return stage_; }
  bool done() const { return stage_ == Stage::Done; }
  // The tunnel authorisation response, once the sequence has got that far.
  const std::optional<TunnelAuthRespPkt>& tunnel_auth_response() const { return tunnel_auth_; }

 private:
  GwResult<void> on_handshake(const PktHdr& header, core::Bytes body);
  GwResult<void> on_extended_auth(const PktHdr& header, core::Bytes body);
  GwResult<void> on_tunnel(core::Bytes body);
  GwResult<void> on_tunnel_auth(core::Bytes body);
  GwResult<void> on_channel(const PktHdr& header, core::Bytes body);

  GwResult<void> queue_extended_auth(std::vector<std::uint8_t> token);
  template <class Packet>
  GwResult<void> queue(const Packet& packet, Stage next);

  TunnelSequenceParams params_;
  Stage stage_ = Stage::Handshake;
  std::optional<std::vector<std::uint8_t>> outgoing_;
  std::optional<GatewayHttpAuth> ntlm_;
  bool ntlm_complete_ = false;
  std::optional<TunnelAuthRespPkt> tunnel_auth_;
};

}  // namespace tessel::mstsgu
