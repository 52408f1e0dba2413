// The test gateway's packet transports, as its tunnel side sees them: whole packets from the client
// to a `PacketHandler`, and a `PacketSender` for the packets that go back.
//
// WebSocket: one binary message per packet each way. Dual HTTP: the gateway's packets in the
// chunked body of its 200 answer to RDG_OUT_DATA, after a 10-byte seed; the client's in the
// chunked RDG_IN_DATA body on a second connection, which must carry the same Rdg-Connection-Id and
// the cookie the gateway set. The framing here is this peer's own, not the client's library.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace orvex::test_gateway {

enum class TransportMode {
  // No tunnel: an authenticated request gets the script's final status and nothing more.
  None,
  // 101 when the client asks for the upgrade (200 and dual HTTP when it does not).
  WebSocket,
  // 200 and dual HTTP whatever the client asks for.
  DualHttp,
};

// For a test parameter's printed value, which is part of the test's name.
inline void PrintTo(TransportMode mode, std::ostream* os) {
  *os << (mode == TransportMode::None ? "None" : mode == TransportMode::WebSocket ? "WebSocket" : "DualHttp");
}

// Faults a test asks of the transports.
struct TransportFaults {
  // The OUT body's first chunks by size, the seed's 10 bytes included; each waits until the
  // gateway has sent enough bytes to fill it. Later bytes go one chunk per send.
  std::vector<std::size_t> first_chunks;
  // Later sends cut into chunks (dual HTTP) or frames of one message (WebSocket) of at most this
  // many bytes; 0 keeps each send whole; 1 delivers a byte at a time.
  std::size_t max_piece = 0;
  // With `max_piece`: each piece of the sends is held until the test lets it go
  // (`PacketSender::release_pieces`), so that the test knows how much of its packets the client can
  // have had. The dual HTTP seed is not held.
  bool pieces_on_release = false;
  // A ping before every message (WebSocket).
  bool ping_between_packets = false;
  // What the handler sends when the transport opens goes in the same write as the 101.
  bool packets_behind_101 = false;
  // The status of an authenticated RDG_IN_DATA authentication request; other than 200 refuses the
  // IN channel.
  unsigned in_status = 200;
  // When not 0, the RDG_IN_DATA data request is answered at once with this status, its body unread.
  unsigned data_request_status = 0;
};

struct TransportInfo {
  TransportMode mode = TransportMode::None;
  std::string connection_id;
};

// The gateway's side of one transport. Copies share it; calls after the transport ended do nothing.
class PacketSender {
 public:
  struct Link;
  explicit PacketSender(std::shared_ptr<Link> link) : link_(std::move(link)) {}

  // Bytes for the client: a packet, or anything a fault needs (one message, or body bytes).
  void send(std::vector<std::uint8_t> bytes) const;
  // Ends the gateway's side once everything sent has gone: the last chunk of the RDG_OUT_DATA
  // body, or a Close message.
  void end() const;
  // Drops the transport's connections at once.
  void abort() const;
  // Lets `n` more held pieces go (the `pieces_on_release` fault).
  void release_pieces(std::size_t n) const;
  // Pieces let go that the writer has not yet taken.
  std::size_t released() const;
  // Packets sent and not yet written.
  std::size_t queued() const;
  // Waits while more than `limit` bytes sent are not yet written (a relay's back-pressure); returns
  // at once once the transport has ended or gone.
  boost::asio::awaitable<void> room(std::size_t limit) const;

 private:
  std::shared_ptr<Link> link_;
};

class PacketHandler {
 public:
  virtual ~PacketHandler() = default;
  // A whole packet from the client.
  virtual void on_packet(std::vector<std::uint8_t> packet) = 0;
  // The same, read where the transport holds it (valid during the call only); the transports call
  // this one. A handler that needs no copy of its own overrides it.
  virtual void on_packet_bytes(std::span<const std::uint8_t> packet) {
    on_packet(std::vector<std::uint8_t>(packet.begin(), packet.end()));
  }
  // The client's side ended: a Close message, the end of the RDG_IN_DATA body, or the connection.
  virtual void on_end() {}
};

// Makes the handler of each transport as it opens (every reauthentication opens another).
using PacketHandlerFactory = std::function<std::unique_ptr<PacketHandler>(PacketSender, const TransportInfo&)>;

// Sends every packet back as it came.
PacketHandlerFactory echo_handler();

struct PacketSender::Link {
  explicit Link(boost::asio::any_io_executor executor)
      : ready(executor, boost::asio::steady_timer::time_point::max()),
        room(executor, boost::asio::steady_timer::time_point::max()) {}
  void wake() {
    ready.cancel();
    room.cancel();
  }
  // The transport's writer has written `n` bytes of what was sent.
  void written(std::size_t n) {
    unwritten -= std::min(n, unwritten);
    room.cancel();
  }

  std::deque<std::vector<std::uint8_t>> queue;
  bool ended = false;
  bool gone = false;
  std::function<void()> close_connections;
  boost::asio::steady_timer ready;
  // Bytes sent and not yet written, and the bell the writer rings as it writes them.
  std::size_t unwritten = 0;
  boost::asio::steady_timer room;
  // Pieces the test has let go that the writer has not yet taken (`pieces_on_release`).
  std::size_t released = 0;
};

}  // namespace orvex::test_gateway
