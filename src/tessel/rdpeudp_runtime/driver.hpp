// The socket driver: one coroutine that owns the UDP socket and the reliable UDP engine.
//
// How its wait works: each turn of the loop it offers the engine any bytes still pending, arms one
// timer for the engine's next deadline, keeps one receive outstanding into its 9000-byte buffer
// while read_buf has room, and asks the shared state to kick it when the stream writes (or, while
// read_buf is full, when the reader drains it). Completions of the receive and the timer, and the
// kicks, only set a flag and ring the driver's bell (a timer that never expires, cancelled to wake
// it); the loop then handles one ready source, starting at a random one so that none starves:
// a datagram, bytes written by the stream, or the deadline. Everything runs on the driver's strand;
// the datagram buffers, the transmit buffers and the two write buffers are reused, so a turn
// allocates nothing in steady state.
//
// Datagrams go in batches: once the outstanding receive completes, the datagrams already waiting
// behind it are taken with one recvmmsg (as many as read_buf surely has room for), and the
// datagrams the engine has to send leave with one sendmmsg per batch.
//
// Bytes the engine cannot queue yet stay pending and are offered again every turn, in pieces that
// fit its free chunk room: a large write drains as acknowledgements make room.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "tessel/async/doorbell.hpp"
#include "tessel/rdpeudp/connection.hpp"
#include "tessel/rdpeudp_runtime/error.hpp"
#include "tessel/rdpeudp_runtime/shared_io.hpp"

namespace tessel::rdpeudp_runtime {

// Milliseconds since a base instant of the monotonic clock, as the engine counts time.
class Clock {
 public:
  Clock() : base_(std::chrono::steady_clock::now()) {}
  // Saturates at the largest count.
  std::uint64_t now() const;
  // base + ms, or the base itself when that instant cannot be represented.
  std::chrono::steady_clock::time_point deadline(std::uint64_t ms) const;

 private:
  std::chrono::steady_clock::time_point base_;
};

// A datagram that carries SYN data leaves padded with zeros to the smaller of its two MTUs (the
// SYN goes out as 1232 bytes by default); any other datagram, and anything that does not decode as
// a version-1 datagram, is unchanged.
std::vector<std::uint8_t> pad_handshake_datagram(std::vector<std::uint8_t> bytes);
// The length `datagram` leaves with under the rule above.
std::size_t padded_handshake_length(core::Bytes datagram);

struct DriverStats {
  std::uint64_t datagrams_received = 0;
  std::uint64_t datagrams_sent = 0;
  std::uint64_t receive_calls = 0;  // receive system calls, including the ones that found nothing
  std::uint64_t send_calls = 0;
};

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  using Socket = boost::asio::ip::udp::socket;
  static constexpr std::size_t kDatagramBufferSize = 9000;
  // Datagrams taken or sent per system call at most.
  static constexpr std::size_t kBatch = 16;

  // `socket` is connected to the server; its executor (a strand) runs the driver. `connected`
  // is rung once, when the engine reports the handshake complete.
  static std::shared_ptr<Driver> make(Socket socket, rdpeudp::RdpeudpConnection connection,
                                      std::shared_ptr<SharedIo> shared, std::shared_ptr<async::Doorbell> connected,
                                      Clock clock);
  ~Driver();

  // Runs until the engine closes (success), a fatal error, or `stop`. Errors: Rdpeudp ("handle
  // datagram": an engine error other than an unusable datagram; "queue outbound data"), Socket
  // ("receive datagram", "send datagram"), ConnectionClosed ("driver stopped"). At the end the
  // stream is released: closed, with an error kind recorded when the driver failed, and the socket
  // is closed.
  boost::asio::awaitable<DriverResult<void>> run_to_completion();

  // Ends the driver at its next wait; any thread.
  void stop();
  bool stopped() const { return stop_requested_; }
  bool connected() const { return connected_signalled_; }
  // A snapshot of the counters; any thread.
  DriverStats stats() const;

 private:
  enum class Offer : std::uint8_t { Nothing, Part, All };
  enum class Drain : std::uint8_t { Done, Blocked };

  Driver(Socket socket, rdpeudp::RdpeudpConnection connection, std::shared_ptr<SharedIo> shared,
         std::shared_ptr<async::Doorbell> connected, Clock clock);

  boost::asio::awaitable<DriverResult<void>> run_loop();
  DriverResult<Drain> drain_transmits();
  DriverResult<Offer> offer_pending();
  DriverResult<void> on_datagram();
  DriverResult<void> receive_more();
  DriverResult<void> handle_datagram(core::MutBytes datagram);
  void drain_events();
  void arm_timer();
  void start_receive();
  void wake();
  void release_stream(const DriverError* error);

  Socket socket_;
  rdpeudp::RdpeudpConnection connection_;
  std::shared_ptr<SharedIo> shared_;
  std::shared_ptr<async::Doorbell> connected_;
  Clock clock_;

  std::vector<std::uint8_t> datagram_;  // the receive buffer
  std::vector<std::uint8_t> batch_;     // kBatch receive buffers for the datagrams waiting behind it
  // Datagrams to send, kBatch slots: those in [transmit_sent_, transmit_count_) wait for the socket.
  std::vector<std::uint8_t> transmit_;
  std::array<std::size_t, kBatch> transmit_lens_{};
  std::size_t transmit_count_ = 0;
  std::size_t transmit_sent_ = 0;
  // Bytes taken from write_buf that the engine has not queued yet, from `pending_at_` on; the
  // other buffer is swapped with write_buf when it is taken next.
  std::vector<std::uint8_t> pending_;
  std::size_t pending_at_ = 0;
  std::vector<std::uint8_t> spare_;

  boost::asio::steady_timer timer_;
  std::optional<std::uint64_t> armed_deadline_;
  std::uint64_t timer_generation_ = 0;
  boost::asio::steady_timer bell_;

  bool receiving_ = false;
  bool datagram_ready_ = false;
  std::size_t datagram_len_ = 0;
  boost::system::error_code receive_error_;
  bool timer_fired_ = false;
  bool kicked_ = false;
  bool drain_needed_ = false;
  std::atomic<bool> stop_requested_ = false;
  std::atomic<bool> connected_signalled_ = false;
  bool released_ = false;
  std::minstd_rand random_;
  struct Counters {
    std::atomic<std::uint64_t> datagrams_received = 0;
    std::atomic<std::uint64_t> datagrams_sent = 0;
    std::atomic<std::uint64_t> receive_calls = 0;
    std::atomic<std::uint64_t> send_calls = 0;
  } stats_;
};

}  // namespace tessel::rdpeudp_runtime
