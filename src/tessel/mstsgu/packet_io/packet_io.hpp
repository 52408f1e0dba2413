// The gateway's packet transports: whole packets (8-byte header and body) to and from the gateway.
//
// A `PacketIo` carries packets over one of two HTTP transports. WebSocket: the RDG_OUT_DATA
// connection upgraded, one binary message per packet each way. Dual HTTP: the gateway's packets
// back to back in the endless body of the RDG_OUT_DATA response, the client's in the chunked body
// of a second, long-lived RDG_IN_DATA request on a second connection, one chunk per packet.
//
// Reading: each transport has one reader coroutine that is never cancelled. It takes whole packets
// off the connection and queues them; `read_packet_buf` only takes from that queue. A caller may
// therefore abandon `read_packet_buf` at any wait (an `||` of awaitables) without losing bytes:
// a packet leaves the queue only in the step that returns it. WebSocket pings and pongs are
// answered by the WebSocket layer and never surface, nor do empty messages. On dual HTTP a packet
// may span any number of chunks and a chunk may hold any number of packets; a declared length
// above 16 MiB is refused from the header, and a packet's buffer grows as its bytes arrive.
//
// Everything runs on the executor of the gateway connection; call the operations there. One
// caller at a time per operation: `send_bytes` and `close` must not overlap each other, and a
// send abandoned mid-way leaves the transport unusable. Releasing a `PacketIo` drops its
// connections at once (no Close message, no end of the RDG_IN_DATA body); `close` is the orderly
// end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/mstsgu/error.hpp"

namespace tessel::mstsgu {

// The largest packet, header included, that the dual HTTP transport takes (and the largest
// WebSocket message read).
inline constexpr std::size_t kMaxPacketSize = 16 * 1024 * 1024;
// Bytes for the gateway (the RDG_IN_DATA body, or WebSocket frames) that `send_bytes` may queue
// before it waits (besides those being written).
inline constexpr std::size_t kInBodyQueueBytes = 128 * 1024;

class PacketIo {
 public:
  enum class Kind { WebSocket, DualHttp };

  // A transport's implementation (made by the transport opening).
  class Impl;

  explicit PacketIo(std::unique_ptr<Impl> impl);
  PacketIo(PacketIo&&) noexcept;
  PacketIo& operator=(PacketIo&&) noexcept;
  ~PacketIo();

  Kind kind() const;
  boost::asio::any_io_executor get_executor() const;

  // Sends the bytes of exactly one packet (copied; the caller keeps its buffer), after
  // `check_in_response`. WebSocket: one binary message. Dual HTTP: one chunk of the RDG_IN_DATA
  // body. Complete once queued (waits while `kInBodyQueueBytes` are queued); the packets queued
  // meanwhile go to the connection together, in order.
  // Errors: those of `check_in_response`; Custom "websocket send" (cause: the error of an earlier
  // write to the connection); Connect "dual-http in stream closed" after `close`; Custom
  // "dual-http send" once the RDG_IN_DATA request has ended (answered or failed).
  boost::asio::awaitable<GwResult<void>> send_bytes(core::Bytes packet);
  // The same for a packet given in two pieces, `head` then `body` (a header made apart from the
  // payload it goes with), sent as one packet.
  boost::asio::awaitable<GwResult<void>> send_bytes(core::Bytes head, core::Bytes body);

  // One packet (header and body), or nothing at the orderly end of the gateway's packets (a Close
  // message or the end of the connection; the end of the RDG_OUT_DATA body between packets).
  // Runs `check_in_response` first. May be abandoned at any wait without losing bytes.
  // Errors: those of `check_in_response`; Custom "websocket read" (cause: the WebSocket error);
  // Custom "dual-http out read" (cause: the HTTP error); Custom "decode packet header" (cause: the
  // decode error, an unknown packet type for one); Decode "invalid packet length" (below 8 or
  // above 16 MiB); PacketEof "dual-http packet header truncated" (the body ended 1 to 7 bytes
  // into a header); PacketEof "dual-http packet truncated" (the body ended inside a packet).
  // After the end every later call returns nothing again; after an error, an error of the same
  // context and kind (its cause is given only once).
  boost::asio::awaitable<GwResult<std::optional<std::vector<std::uint8_t>>>> read_packet_buf();
  // A packet is queued: `read_packet_buf` returns it without a wait.
  bool packet_at_hand() const;

  // Hands a packet buffer back for the reader to fill again, so that a steady stream of packets
  // allocates nothing. Optional.
  void recycle(std::vector<std::uint8_t> buffer);

  // Reports, once, how the RDG_IN_DATA request ended, after it has ended: nothing for a 200
  // answer, else its error. Nothing on WebSocket, nor while the request runs.
  // Errors: Custom "send rdg in data request" (the request could not be written or no answer
  // came; cause: the I/O error); Decode "http response body too large" (over 16384 bytes);
  // Custom "drain rdg in data response" (cause: the read error); HttpStatus "rdg in data".
  GwResult<void> check_in_response();

  // Ends the client's side in an orderly way, after `check_in_response`. WebSocket: a Close
  // message without code or reason, complete when the gateway has answered it (or the
  // connection ended). Dual HTTP: ends the RDG_IN_DATA body and waits for the gateway's answer to
  // it, with no limit of its own; the OUT channel goes on delivering packets.
  // Errors: those of `check_in_response`; Custom "websocket close" (cause: the WebSocket error);
  // the RDG_IN_DATA request's outcome as `check_in_response` reports it.
  boost::asio::awaitable<GwResult<void>> close();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessel::mstsgu
