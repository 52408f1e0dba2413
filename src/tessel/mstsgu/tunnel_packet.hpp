// What the tunnel's I/O task does with one packet from the gateway, as a pure function: the packet
// and whether a reauthentication run is pending go in, the actions come out. The task carries
// them out (queues the data, logs the warning, starts the run, answers the close, ends).
//
// The header's length only guards against a short packet: the body is decoded from every byte
// after the header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/mstsgu/error.hpp"

namespace tessel::mstsgu {

// The largest payload of one outgoing Data packet: the task's packets are at most 8192 bytes,
// header (8) and length field (2) included.
inline constexpr std::size_t kMaxDataPayload = 8182;
inline constexpr std::size_t kScratchSize = 8192;

struct TunnelPacketActions {
  // A Data packet's payload, pointing into the packet.
  std::optional<core::Bytes> data;
  // A warning for the log target "tessel_mstsgu".
  std::optional<std::string> warning;
  // Start a reauthentication run with this context.
  std::optional<std::uint64_t> reauth_context;
  // Answer with a ChannelCloseResponse of status 0 before ending.
  bool answer_close = false;
  // The task ends: with success unless `error` is set.
  bool end = false;
  std::optional<GwError> error;
};

// Errors end the task (`end` with `error`): Custom "Header Decode" (the header does not decode,
// an unknown type included); PacketEof "read_packet" (a length below 8, or fewer bytes than it
// says); Custom "PktDecode" (a Data, ServiceMessage, ReauthMessage or close body that does not
// decode); Connect "gateway reauthentication already pending" (a ReauthMessage while a run is
// pending).
TunnelPacketActions handle_tunnel_packet(core::Bytes packet, bool reauth_pending);

// "RD Gateway closed the channel (E_PROXY_TS_CONNECTFAILED)", or the status in hexadecimal when it
// has no name.
std::string channel_closed_text(std::uint32_t status);

}  // namespace tessel::mstsgu
