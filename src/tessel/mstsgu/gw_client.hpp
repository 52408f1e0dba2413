// The gateway tunnel as a byte stream, and the task that carries it.
//
// `GwClient` reads and writes like a TCP connection to the target server: an Asio
// AsyncReadStream/AsyncWriteStream (TLS and the RDP layers sit on it). Behind it the tunnel task
// owns the gateway transport. Its receiving side turns the gateway's Data packets into buffers for
// the reader (at most 4 waiting), logs service messages, answers a channel close and starts a
// fresh connect sequence when the gateway asks for reauthentication; its sending side turns each
// write into Data packets of at most 8182 bytes of data, in order, and sends a keep-alive at every
// tick of its interval (900 s), whatever the traffic. The two sides run as separate coroutines, so
// writes drain while the reader is not reading, and a reader is never starved by a busy writer.
//
// A write is taken whole (at most 4 writes wait to be sent) and reported with its full length. The
// task's end is reported once: the first operation that finds it ended returns its failure (as
// `errc::tunnel_failed`; `failure()` holds the gateway error); reads then return what was
// received and after that `errc::tunnel_closed`, the stream's end of file.
//
// Everything runs on the transport's executor (one handler at a time). Destroying the stream
// cancels the task: the transport goes without a close packet. `async_shutdown` is the orderly
// end: queued writes are sent, the transport is closed (bounded in time), and the task's outcome
// is returned.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tessel/async/handler_memory.hpp"
#include "tessel/async/stream.hpp"
#include "tessel/mstsgu/connect_target.hpp"
#include "tessel/mstsgu/error.hpp"
#include "tessel/mstsgu/gw_conn.hpp"
#include "tessel/mstsgu/packet_io/transport_factory.hpp"
#include "tessel/mstsgu/tunnel.hpp"

namespace tessel::mstsgu {

// The byte stream's own errors.
enum class GwStreamErrc {
  // The tunnel has ended and everything it received has been read: the end of the stream.
  tunnel_closed = 1,
  // The tunnel task ended with a gateway error (`GwClient::failure`).
  tunnel_failed,
  // A write after the tunnel task ended or after shut down.
  queue_closed,
};
const boost::system::error_category& gw_stream_category();
boost::system::error_code make_error_code(GwStreamErrc e);

// Intervals of the tunnel task.
struct TunnelTimes {
  std::chrono::steady_clock::duration keepalive = std::chrono::seconds(900);
  // How long an orderly close may wait for the gateway.
  std::chrono::steady_clock::duration close_bound = std::chrono::seconds(5);
};

// What the tunnel's first connection gives beside the stream: its local socket address and the
// tunnel authorisation's device-redirection flags and idle timeout.
struct GwConnected;

class GwClient {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = GwClient;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using ShutdownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // The constructors. Each opens a transport, runs the connect sequence with no reauthentication
  // context and `decline_without_callback` unset, and starts the tunnel task.
  // Errors: InvalidCertificateValidation "certificate validation" when a validation callback is
  // given with accept-any (before anything opens); those of the transport factory and of the
  // connect sequence, unchanged.
  static boost::asio::awaitable<GwResult<GwConnected>> connect_with_port_and_certificate_validation(
      GwConnectTarget target, std::string client_name, std::uint16_t port, GatewayTransportSettings settings);
  static boost::asio::awaitable<GwResult<GwConnected>> connect_with_port_and_optional_consent(
      GwConnectTarget target, std::string client_name, std::uint16_t port, ConsentCallback consent,
      GatewayTransportSettings settings);
  // The general form: the transport factory is given (it opens the first transport and one per
  // reauthentication), with the task's intervals and the extended authentication's provider.
  static boost::asio::awaitable<GwResult<GwConnected>> connect_ws_with_reauth(
      GwConnectTarget target, std::string client_name, std::uint16_t port, ConsentCallback consent,
      TransportFactory factory, TunnelTimes times = {}, std::shared_ptr<AuthProvider> provider = nullptr);

  // An empty stream, to be assigned a connected one.
  GwClient() = default;
  GwClient(GwClient&&) noexcept;
  GwClient& operator=(GwClient&&) noexcept;
  ~GwClient();

  executor_type get_executor() const;
  lowest_layer_type& lowest_layer() { return *this; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) {
          start_read(b, async::erase_handler<void(boost::system::error_code, std::size_t)>(std::move(handler)));
        },
        token, first_buffer<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer b) {
          start_write(b, async::erase_handler<void(boost::system::error_code, std::size_t)>(std::move(handler)));
        },
        token, first_buffer<boost::asio::const_buffer>(buffers));
  }

  // Stops taking writes and forwarding data, lets the queued writes go out, closes the transport
  // and waits for the task: the task's failure (`errc::tunnel_failed`) if not yet reported.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start_shutdown(ShutdownHandler(std::move(handler))); }, token);
  }

  // Ends the task at once, as destroying the stream does; pending operations complete with
  // operation_aborted.
  void close();
  void close(boost::system::error_code& ec) {
    ec = {};
    close();
  }

  // The gateway error the task ended with, once it has ended with one.
  const GwError* failure() const;
  bool task_ended() const;

  struct State;

 private:
  explicit GwClient(std::shared_ptr<State> state);

  template <class Buffer, class Sequence>
  static Buffer first_buffer(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  void start_read(boost::asio::mutable_buffer buffer, Handler handler);
  void start_write(boost::asio::const_buffer buffer, Handler handler);
  void start_shutdown(ShutdownHandler handler);

  std::shared_ptr<State> state_;
};

struct GwConnected {
  GwClient client;
  // The local address of the tunnel's first gateway connection.
  boost::asio::ip::tcp::endpoint local_address;
  std::optional<std::uint32_t> redir_flags;
  std::optional<std::uint32_t> idle_timeout;
};

}  // namespace tessel::mstsgu

template <>
struct boost::system::is_error_code_enum<tessel::mstsgu::GwStreamErrc> : std::true_type {};
