// The active session's reliable UDP tunnel source with arbitrary payloads: the loop runs over a
// socket pair whose server end opens one dynamic channel ("ECHO", which answers every message),
// and over a tunnel that hands the loop the input's payloads and then ends. Before any channel has
// moved the loop may take payloads only up to the first that is not empty (the one it keeps);
// once the channel moved, every payload goes to the dynamic-channel host and its answers over the
// tunnel, and the tunnel's end ends the session. What the loop sends never outgrows what it got.
//
// Input: a flag byte (bit 0: move "ECHO" to the tunnel once the payloads before it were offered),
// a byte giving how many payloads come before the move, then payloads, each a 2-byte
// little-endian length and that many bytes (at most 64 payloads).
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "tessel/async/frame_reader.hpp"
#include "tessel/client/rdp_client.hpp"
#include "tessel/client/test_clock.hpp"
#include "tessel/dvc/client.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/x224.hpp"
#include "tessel/rdpeudp_runtime/payload_queue.hpp"

namespace {

namespace asio = boost::asio;
using namespace tessel;
using Bytes = std::vector<std::uint8_t>;
using Socket = asio::local::stream_protocol::socket;

constexpr std::uint16_t kDrdynvc = 1006;
constexpr std::uint8_t kEcho = 5;

void check(bool holds) {
  if (!holds) std::abort();
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes on_drdynvc(const Bytes& message) {
  Bytes data;
  put_u32(data, static_cast<std::uint32_t>(message.size()));
  put_u32(data, 0x03);
  data.insert(data.end(), message.begin(), message.end());
  pdu::X224<pdu::SendDataIndication> frame{
      pdu::SendDataIndication{1002, kDrdynvc, pdu::MaybeOwnedBytes::owned(std::move(data))}};
  return core::encode_vec(frame).value();
}

class Echo final : public dvc::DvcProcessor {
 public:
  std::string channel_name() const override { return "ECHO"; }
  pdu::PduResult<dvc::DvcMessages> start(std::uint32_t) override { return dvc::DvcMessages{}; }
  pdu::PduResult<dvc::DvcMessages> process(std::uint32_t, core::Bytes payload) override {
    return dvc::dvc_messages(core::LegacyBytes{{payload.begin(), payload.end()}});
  }
};

struct Seen {
  std::size_t taken = 0;
  std::size_t sent_bytes = 0;
};

class FedTransport final : public client::UdpTransport {
 public:
  FedTransport(rdpeudp_runtime::PayloadReceiver inbound, std::shared_ptr<Seen> seen)
      : inbound_(std::move(inbound)), seen_(std::move(seen)) {}
  asio::awaitable<std::optional<Bytes>> recv() override {
    auto payload = co_await inbound_.recv();
    if (payload) ++seen_->taken;
    co_return payload;
  }
  asio::awaitable<rdpeudp_runtime::UdpTransportResult<void>> send(Bytes payload) override {
    seen_->sent_bytes += payload.size();
    co_return rdpeudp_runtime::UdpTransportResult<void>{};
  }
  asio::awaitable<void> shut_down() override { co_return; }

 private:
  rdpeudp_runtime::PayloadReceiver inbound_;
  std::shared_ptr<Seen> seen_;
};

asio::awaitable<void> run_session(client::EstablishedConnection connection, client::ActiveSessionInputs inputs,
                                  bool& done) {
  (void)co_await client::active_session(std::move(connection), inputs);
  done = true;
}

// Runs the io_context until nothing is ready any more.
void settle(asio::io_context& io) {
  for (int i = 0; i < 8; ++i) {
    while (io.poll() > 0) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The loop's warnings on every lost tunnel would cost more than the runs themselves.
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool move = (data[0] & 1) != 0;
  const std::size_t before_move = data[1];
  std::vector<Bytes> payloads;
  std::size_t received_bytes = 0;
  for (std::span<const std::uint8_t> rest(data + 2, size - 2); rest.size() >= 2 && payloads.size() < 64;) {
    const std::size_t n = std::min<std::size_t>(rest[0] | (rest[1] << 8), rest.size() - 2);
    payloads.emplace_back(rest.begin() + 2, rest.begin() + 2 + static_cast<std::ptrdiff_t>(n));
    received_bytes += n;
    rest = rest.subspan(2 + n);
  }

  asio::io_context io;
  client::testing::ManualClock clock;
  auto output = client::output_channel(64);
  auto input = client::RdpInputSender::channel_with_close_signal(16);
  std::optional<pdu::ServerAutoReconnect> cookie;
  std::uint32_t attempt = 0;
  Socket client_socket(io);
  Socket server_socket(io);
  asio::local::connect_pair(client_socket, server_socket);

  auto seen = std::make_shared<Seen>();
  auto queue = rdpeudp_runtime::make_payload_queue(64);
  client::EstablishedConnection connection{
      .result = {},
      .framed = async::Framed(async::start_frame_reader(
          async::AnyStream(std::make_unique<async::StreamModel<Socket>>(std::move(client_socket))))),
      .udp = {},
  };
  connection.result.io_channel_id = 1003;
  connection.result.user_channel_id = 1007;
  connection.result.share_id = 0x10000;
  connection.result.desktop_size = {16, 8};
  connection.result.static_channels.insert(
      std::make_unique<dvc::DrdynvcClient>(dvc::DrdynvcClient().with_dynamic_channel(std::make_unique<Echo>())));
  connection.result.static_channels.attach_channel_id_by_key(typeid(dvc::DrdynvcClient), kDrdynvc);
  connection.result.activation_factory.multitransport_soft_sync = true;
  connection.udp.attempted_protocols = {1};
  connection.udp.transport = std::make_unique<FedTransport>(std::move(queue.second), seen);

  client::ActiveSessionInputs inputs{
      .remote_app_launch = std::nullopt,
      .output = output.first,
      .region_updates = false,
      .input = input.second.bounded,
      .clipboard_input = input.second.clipboard,
      .close = input.second.close,
      .graceful_close = input.second.graceful_close,
      .resize_reconnect_allowed = true,
      .min_input_send_interval = std::nullopt,
      .idle_keepalive = std::nullopt,
      .auto_reconnect_cookie = cookie,
      .reconnect_attempt = attempt,
      .clock = clock,
  };
  bool done = false;
  asio::co_spawn(io, run_session(std::move(connection), inputs, done), asio::detached);

  // The server opens "ECHO"; what the client writes back is read and dropped.
  auto send = [&](const Bytes& bytes) { asio::write(server_socket, asio::buffer(bytes)); };
  send(on_drdynvc({0x50, 0x00, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
  send(on_drdynvc({0x10, kEcho, 'E', 'C', 'H', 'O', 0x00}));
  std::array<std::uint8_t, 4096> sink;
  std::function<void()> drain = [&] {
    server_socket.async_read_some(asio::buffer(sink), [&](boost::system::error_code ec, std::size_t) {
      if (!ec) drain();
    });
  };
  drain();
  settle(io);

  auto offer = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      asio::co_spawn(io, queue.first.send(payloads[i]), asio::detached);
      settle(io);
    }
  };
  const std::size_t first = std::min(before_move, payloads.size());
  offer(0, first);
  // Before the move: the empty payloads, then at most one kept.
  std::size_t leading_empty = 0;
  while (leading_empty < first && payloads[leading_empty].empty()) ++leading_empty;
  check(done || seen->taken == std::min(first, leading_empty + 1));
  if (move && !done) {
    Bytes sync{0x80, 0x00};
    put_u32(sync, 4 + 2 + 2 + 4 + 2 + 4);
    sync.insert(sync.end(), {0x03, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, kEcho, 0x00, 0x00, 0x00});
    send(on_drdynvc(sync));
    settle(io);
  }
  offer(first, payloads.size());
  queue.first.release();
  settle(io);
  input.first.request_close();
  for (int i = 0; i < 200 && !done; ++i) io.run_for(std::chrono::milliseconds(5));
  check(done);
  // Each payload is answered at most by its own data in one or more data PDUs.
  check(seen->sent_bytes <= 2 * received_bytes + 16 * payloads.size());
  return 0;
}
