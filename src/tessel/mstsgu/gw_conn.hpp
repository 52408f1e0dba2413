// One run of the tunnel's connect sequence over an open packet transport.
//
// `GwConn` feeds a `TunnelSequence` (tunnel.hpp): each step writes the packet the machine returns
// and reads the gateway's answer into it. The first connection of a tunnel and every
// reauthentication run use it; the run owns its transport and drops it when it ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessel/mstsgu/connect_target.hpp"
#include "tessel/mstsgu/error.hpp"
#include "tessel/mstsgu/http_auth/http_auth.hpp"
#include "tessel/mstsgu/packet_io/packet_io.hpp"
#include "tessel/mstsgu/proto/packets.hpp"
#include "tessel/mstsgu/tunnel.hpp"

namespace tessel::mstsgu {

// How a run treats the gateway's consent message and which tunnel it re-creates.
struct TunnelRunOptions {
  std::optional<std::uint64_t> reauth_context;
  ConsentCallback consent;
  bool decline_without_callback = false;
  // The provider of the extended authentication's NTLM context; the production one when empty.
  std::shared_ptr<AuthProvider> provider;
};

// One packet as `read_packet` returns it: the header, and the whole packet's bytes.
struct ReadPacket {
  PktHdr header;
  std::vector<std::uint8_t> bytes;
  core::Bytes body() const { return core::Bytes(bytes).subspan(PktHdr::kSize); }
};

class GwConn {
 public:
  GwConn(std::string client_name, GwConnectTarget target, PacketIo io, std::uint16_t port, bool extended_auth_offered,
         TunnelRunOptions options);

  // The steps, in this order; each ends the run at its first failure. Errors: as `TunnelSequence`
  // names them, and those of `send_packet` and `read_packet`.
  boost::asio::awaitable<GwResult<void>> handshake();
  // Does nothing unless the handshake chose the extended authentication.
  boost::asio::awaitable<GwResult<void>> extended_auth_sspi_ntlm();
  boost::asio::awaitable<GwResult<void>> tunnel();
  boost::asio::awaitable<GwResult<TunnelAuthRespPkt>> tunnel_auth();
  boost::asio::awaitable<GwResult<void>> channel();
  // All of the steps.
  boost::asio::awaitable<GwResult<TunnelAuthRespPkt>> run();

  // Sends one encoded packet. Errors: the transport's, unchanged.
  boost::asio::awaitable<GwResult<void>> send_packet(core::Bytes packet);
  // One whole packet. Errors: Connect "Stream closed" at the end of the stream; Decode "PktHdr"
  // (no cause) for a header that does not decode; PacketEof "read_packet" when the header's length
  // is not the packet's size; the transport's, unchanged.
  boost::asio::awaitable<GwResult<ReadPacket>> read_packet();

  PacketIo& io() { return io_; }
  PacketIo into_io() && { return std::move(io_); }

 private:
  // Sends what the sequence has ready and feeds it the answer, while it stays in `stage`.
  boost::asio::awaitable<GwResult<void>> exchange_while(TunnelSequence::Stage stage);

  std::string client_name_;
  GwConnectTarget target_;
  PacketIo io_;
  std::uint16_t port_;
  TunnelSequence sequence_;
};

}  // namespace tessel::mstsgu
