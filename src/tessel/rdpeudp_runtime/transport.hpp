// Bringing up a reliable UDP transport for one multitransport request, and the running transport.
//
// `connect_udp` goes through four phases, each under its own time limit: the socket (bound to the
// unspecified address of the server's family, connected to the server), the reliable UDP
// handshake (10 s), TLS over the reliable stream (130 s) and the tunnel creation (10 s). Then it
// starts the tunnel's data loop and write pump beside the socket driver and hands back a
// `UdpTransport`. A failure releases everything started so far: the driver stops, the socket and
// the stream close, and a TLS handshake still running on a worker fails at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tessel/pdu/rdp/multitransport.hpp"
#include "tessel/rdpeudp_runtime/config.hpp"
#include "tessel/rdpeudp_runtime/error.hpp"
#include "tessel/rdpeudp_runtime/payload_queue.hpp"
#include "tessel/rdpeudp_runtime/shared_io.hpp"
#include "tessel/rdpeudp_runtime/task.hpp"

namespace tessel::rdpeudp_runtime {

class Driver;

// The running transport: tunnel payloads in and out, and the three tasks that carry them (the
// socket driver, the tunnel data loop and the write pump). Releasing it stops all three.
class UdpTransport {
 public:
  static constexpr std::size_t kQueueCapacity = 64;
  static constexpr std::size_t kMaxPayload = 65535;

  // What a test or a benchmark may look at after the transport is gone.
  struct Watch {
    std::shared_ptr<TaskState<DriverResult<void>>> driver;
    std::shared_ptr<TaskState<UdpTransportResult<void>>> data_loop;
    std::shared_ptr<TaskState<UdpTransportResult<void>>> write_pump;
    bool all_ended() const { return driver->ended() && data_loop->ended() && write_pump->ended(); }
  };

  UdpTransport(PayloadReceiver inbound, PayloadSender outbound, std::shared_ptr<SharedIo> shared,
               std::shared_ptr<Driver> driver, TaskHandle<DriverResult<void>> driver_task,
               TaskHandle<UdpTransportResult<void>> data_loop, TaskHandle<UdpTransportResult<void>> write_pump);
  UdpTransport(UdpTransport&&) noexcept = default;
  UdpTransport& operator=(UdpTransport&&) noexcept = delete;
  ~UdpTransport();

  // Queues one payload for the tunnel, waiting for room (cancellable). Errors (context "send"):
  // PayloadTooLarge above 65535 bytes, before anything is queued; Driver carrying
  // ConnectionClosed when the write pump has ended.
  boost::asio::awaitable<UdpTransportResult<void>> send(Payload payload);
  // The next payload out of the tunnel; nothing once the data loop has ended (or on cancellation).
  boost::asio::awaitable<std::optional<Payload>> recv() { return inbound_.recv(); }

  Watch watch() const { return Watch{driver_task_.state, data_loop_.state, write_pump_.state}; }
  const std::shared_ptr<SharedIo>& shared() const { return shared_; }
  const std::shared_ptr<Driver>& driver() const { return driver_; }

 private:
  PayloadReceiver inbound_;
  PayloadSender outbound_;
  std::shared_ptr<SharedIo> shared_;
  std::shared_ptr<Driver> driver_;
  TaskHandle<DriverResult<void>> driver_task_;
  TaskHandle<UdpTransportResult<void>> data_loop_;
  TaskHandle<UdpTransportResult<void>> write_pump_;
};

// The reliable stream alone, before TLS: the driver running and the handshake done.
struct ReliableStream {
  std::shared_ptr<SharedIo> shared;
  std::shared_ptr<Driver> driver;
  TaskHandle<DriverResult<void>> driver_task;
};

// The first two phases of `connect_udp`: the socket and the handshake, under the handshake time
// limit. Errors: those of `connect_udp` up to HandshakeTimeout and DriverPanic.
boost::asio::awaitable<UdpTransportResult<ReliableStream>> open_reliable_stream(UdpTransportConfig config);

// Brings the transport up; must run on the executor that is to run its tasks. The engine's cookie
// hash is set here from the tunnel request. Errors (context "connect udp" unless said): Socket;
// Handshake (context "connect UDP" when the engine cannot be built, caused by the driver's
// "build RDP-UDP connection"; or the driver's error when it ended during the handshake);
// HandshakeTimeout; DriverPanic; Tls; TlsTimeout; the errors of `establish_tunnel_split`;
// TunnelTimeout.
boost::asio::awaitable<UdpTransportResult<UdpTransport>> connect_udp(UdpTransportConfig config);

// The error for a driver task that ended while the handshake was awaited: DriverPanic when it
// ended abnormally or was stopped, else Handshake carrying its error (or ConnectionClosed with
// `context` when it ended without one).
UdpTransportError driver_exit_during_handshake(const char* context, TaskState<DriverResult<void>>& driver);

// One Initiate Multitransport Request being answered: what the server asked, and the two slots
// the bootstrap fills, the answer for the server and, on success, the transport.
struct PendingMultitransportRequest {
  std::uint32_t request_id = 0;
  rdpemt::SecurityCookie security_cookie{};
  pdu::RequestedProtocol requested_protocol = pdu::RequestedProtocol::UdpFecR;
  std::optional<pdu::MultitransportResponsePdu> answer;
  std::unique_ptr<UdpTransport> transport;

  static PendingMultitransportRequest from(const pdu::MultitransportRequestPdu& request);
};

// The phase time limits (10 s, 130 s, 10 s); shorter ones only in tests.
struct PhaseLimits {
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(10);
  std::chrono::steady_clock::duration tls = std::chrono::seconds(130);
  std::chrono::steady_clock::duration tunnel = std::chrono::seconds(10);
};

struct MultitransportBootstrap {
  std::string server_name;
  UdpTlsConfig tls;
  ServerAddress server_addr;
  PhaseLimits limits;

  // Answers `request`: only reliable UDP is tried (anything else fails with UnsupportedProtocol,
  // context "multitransport connect", before a socket is opened). On success the transport is in
  // the request and the answer is S_OK; on failure the transport slot is empty, the answer is
  // E_ABORT, and the error of `connect_udp` is returned.
  boost::asio::awaitable<UdpTransportResult<void>> connect(PendingMultitransportRequest& request) const;
};

}  // namespace tessel::rdpeudp_runtime
