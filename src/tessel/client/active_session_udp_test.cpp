// The active session with a reliable UDP tunnel: what it does with tunnel payloads before and
// after a dynamic channel moved to the tunnel, the tunnel's loss, and multitransport requests
// during the session. The server's TCP side is scripted over a socket pair; the UDP side is either
// a tunnel fed by the test (for the order of events) or the multitransport test peers on
// loopback (for the bootstrap and the traffic through a real transport).
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "gateway/test_ca.hpp"
#include "multitransport/multitransport_server.hpp"
#include "tessel/async/frame_reader.hpp"
#include "tessel/client/rdp/udp_bootstrap.hpp"
#include "tessel/client/rdp_client.hpp"
#include "tessel/client/test_clock.hpp"
#include "tessel/dvc/client.hpp"
#include "tessel/rdpeudp_runtime/payload_queue.hpp"
#include "tessel/session/graphics_pipeline.hpp"
#include "tessel/session/test_support.hpp"
#include "tessel/tls/test_pki.hpp"

namespace tessel::client {
namespace {

namespace asio = boost::asio;
namespace mt = orvex::test_multitransport;
using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;
using Bytes = std::vector<std::uint8_t>;
using session::testing::indication;
using session::testing::put_u16;
using session::testing::put_u32;
using Result = session::SessionResult<ActiveSessionIteration>;

constexpr std::uint16_t kUser = 1007, kIo = 1003, kDrdynvc = 1006, kMessage = 1008;
constexpr std::uint8_t kEcho = 5;   // the dynamic channel id the server gives "ECHO"
constexpr std::uint8_t kPaint = 6;  // and "PAINT", a graphics pipeline
constexpr std::uint32_t kEAbort = 0x80004004;
const mt::Cookie kCookie = {0xc0, 0x0c, 0x1e, 0x5e, 0xed, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// ---- the server's PDUs, encoded here ----

// One whole message on the "drdynvc" static channel.
Bytes on_drdynvc(const Bytes& message) {
  Bytes data;
  put_u32(data, static_cast<std::uint32_t>(message.size()));
  put_u32(data, 0x03);  // first and last chunk
  data.insert(data.end(), message.begin(), message.end());
  return indication(1002, kDrdynvc, data);
}

Bytes dvc_capabilities() { return on_drdynvc({0x50, 0x00, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}); }
Bytes dvc_create_echo() { return on_drdynvc({0x10, kEcho, 'E', 'C', 'H', 'O', 0x00}); }
// Moves `channels` to the reliable UDP tunnel (tunnel type 1).
Bytes soft_sync_request(const std::vector<std::uint32_t>& channels) {
  Bytes body;
  put_u16(body, 0x03);  // TCP flushed, channel list present
  put_u16(body, 1);
  put_u32(body, 1);
  put_u16(body, static_cast<std::uint16_t>(channels.size()));
  for (std::uint32_t id : channels) put_u32(body, id);
  Bytes pdu{0x80, 0x00};
  put_u32(pdu, static_cast<std::uint32_t>(4 + body.size()));
  pdu.insert(pdu.end(), body.begin(), body.end());
  return on_drdynvc(pdu);
}
// A data PDU of the echo channel, as the tunnel carries it and as the client answers it.
Bytes echo_data(std::string_view text) {
  Bytes pdu{0x30, kEcho};
  pdu.insert(pdu.end(), text.begin(), text.end());
  return pdu;
}

Bytes multitransport_request(std::uint32_t request_id, std::uint16_t protocol) {
  Bytes pdu;
  put_u16(pdu, 0x0002);  // transport request
  put_u16(pdu, 0);
  put_u32(pdu, request_id);
  put_u16(pdu, protocol);
  put_u16(pdu, 0);
  pdu.insert(pdu.end(), kCookie.begin(), kCookie.end());
  return indication(1002, kMessage, pdu);
}

// The HRESULT of the client's Initiate Multitransport Response to `request_id`, if it wrote one.
std::optional<std::uint32_t> response_to(const Bytes& written, std::uint32_t request_id) {
  Bytes head;
  put_u16(head, 0x0004);  // transport response
  put_u16(head, 0);
  put_u32(head, request_id);
  for (std::size_t i = 0; i + head.size() + 4 <= written.size(); ++i) {
    if (std::equal(head.begin(), head.end(), written.begin() + static_cast<std::ptrdiff_t>(i))) {
      const std::size_t at = i + head.size();
      return written[at] | (written[at + 1] << 8) | (written[at + 2] << 16) | (std::uint32_t{written[at + 3]} << 24);
    }
  }
  return std::nullopt;
}

std::size_t count_of(const Bytes& haystack, const Bytes& needle) {
  std::size_t n = 0;
  for (auto it = haystack.begin();
       (it = std::search(it, haystack.end(), needle.begin(), needle.end())) != haystack.end(); ++it)
    ++n;
  return n;
}

// ---- the pieces around the loop ----

class Echo final : public dvc::DvcProcessor {
 public:
  std::string channel_name() const override { return "ECHO"; }
  pdu::PduResult<dvc::DvcMessages> start(std::uint32_t) override { return dvc::DvcMessages{}; }
  pdu::PduResult<dvc::DvcMessages> process(std::uint32_t, core::Bytes payload) override {
    return dvc::dvc_messages(core::LegacyBytes{{payload.begin(), payload.end()}});
  }
};

// A graphics pipeline whose every message paints the top left 2 × 2 pixels grey.
class Painter final : public session::GraphicsPipelineClient {
 public:
  std::string channel_name() const override { return "PAINT"; }
  pdu::PduResult<dvc::DvcMessages> start(std::uint32_t) override { return dvc::DvcMessages{}; }
  pdu::PduResult<dvc::DvcMessages> process(std::uint32_t, core::Bytes) override {
    updates_.push_back(session::OutputUpdate{Bytes(2 * 2 * 4, 0x7F), 0, 0, 2, 2});
    return dvc::DvcMessages{};
  }
  std::optional<std::pair<std::uint16_t, std::uint16_t>> take_pending_reset_size() override { return std::nullopt; }
  std::vector<session::OutputUpdate> drain_output() override { return std::exchange(updates_, {}); }

 private:
  std::vector<session::OutputUpdate> updates_;
};

// A tunnel whose payloads and end the test hands in (through `feed`; releasing it ends the
// tunnel), and which keeps what the loop sends.
struct FedTunnel {
  struct Seen {
    std::size_t taken = 0;  // payloads the loop received
    std::vector<Bytes> sent;
    bool shut_down = false;
    bool released = false;
  };
  class Transport final : public UdpTransport {
   public:
    Transport(rdpeudp_runtime::PayloadReceiver inbound, std::shared_ptr<Seen> seen)
        : inbound_(std::move(inbound)), seen_(std::move(seen)) {}
    ~Transport() override { seen_->released = true; }
    asio::awaitable<std::optional<Bytes>> recv() override {
      auto payload = co_await inbound_.recv();
      if (payload) ++seen_->taken;
      co_return payload;
    }
    asio::awaitable<rdpeudp_runtime::UdpTransportResult<void>> send(Bytes payload) override {
      seen_->sent.push_back(std::move(payload));
      co_return rdpeudp_runtime::UdpTransportResult<void>{};
    }
    asio::awaitable<void> shut_down() override {
      seen_->shut_down = true;
      co_return;
    }

   private:
    rdpeudp_runtime::PayloadReceiver inbound_;
    std::shared_ptr<Seen> seen_;
  };

  FedTunnel() {
    auto queue = rdpeudp_runtime::make_payload_queue(64);
    feed = std::move(queue.first);
    udp.attempted_protocols = {1};
    udp.transport = std::make_unique<Transport>(std::move(queue.second), seen);
  }

  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  rdpeudp_runtime::PayloadSender feed;
  UdpTunnel udp;  // handed to the connection
};

// Collects what the default logger writes while it lives.
class LogCapture {
 public:
  LogCapture() : level_(spdlog::default_logger()->level()) {
    spdlog::default_logger()->sinks().push_back(sink_);
    spdlog::default_logger()->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    std::erase(spdlog::default_logger()->sinks(), sink_);
    spdlog::default_logger()->set_level(level_);
  }
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const std::string& line : sink_->last_formatted()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
  spdlog::level::level_enum level_;
};

// The UDP sockets this process holds open (the test peer's among them).
std::size_t udp_sockets() {
  std::set<std::string> udp;
  for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 10 && fields >> field; ++i) {
      }
      udp.insert("socket:[" + field + "]");
    }
  }
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    n += !ec && udp.contains(target.string());
  }
  return n;
}

UdpBootstrapConfig settings_for(const asio::ip::udp::endpoint& server) {
  UdpBootstrapConfig settings;
  const auto address = server.address().to_v4();
  settings.server_name = address.to_string();
  settings.endpoint = address.to_string() + ":" + std::to_string(server.port());
  settings.server_addr = connector::SocketAddress::v4(address.to_bytes(), server.port());
  return settings;
}

struct Session {
  asio::io_context io;
  testing::ManualClock clock;
  std::pair<OutputEventSender, OutputEventReceiver> output = output_channel(64);
  std::pair<RdpInputSender, InputReceivers> input = RdpInputSender::channel_with_close_signal(128);
  std::optional<pdu::ServerAutoReconnect> cookie;
  std::uint32_t attempt = 0;
  Socket client_socket{io};
  Socket server_socket{io};
  Bytes received;  // what the client wrote on TCP
  rdpeudp_runtime::PhaseLimits limits{};

  Session() { asio::local::connect_pair(client_socket, server_socket); }

  // A connection with "drdynvc" (serving "ECHO") and the message channel, Soft-Sync as given.
  EstablishedConnection connection(bool soft_sync, UdpTunnel udp) {
    EstablishedConnection c{
        .result = {},
        .framed = async::Framed(async::start_frame_reader(
            async::AnyStream(std::make_unique<async::StreamModel<Socket>>(std::move(client_socket))))),
        .udp = std::move(udp),
    };
    c.result.io_channel_id = kIo;
    c.result.user_channel_id = kUser;
    c.result.message_channel_id = kMessage;
    c.result.share_id = 0x10000;
    c.result.desktop_size = {16, 8};
    c.result.static_channels.insert(std::make_unique<dvc::DrdynvcClient>(
        dvc::DrdynvcClient()
            .with_dynamic_channel(std::make_unique<Echo>())
            .with_dynamic_channel(std::unique_ptr<session::GraphicsPipelineClient>(std::make_unique<Painter>()))));
    c.result.static_channels.attach_channel_id_by_key(typeid(dvc::DrdynvcClient), kDrdynvc);
    c.result.activation_factory.multitransport_soft_sync = soft_sync;
    return c;
  }

  ActiveSessionInputs inputs() {
    return ActiveSessionInputs{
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
        .udp_phase_limits = limits,
    };
  }

  asio::awaitable<void> send(Bytes bytes) {
    co_await asio::async_write(server_socket, asio::buffer(bytes), asio::use_awaitable);
  }

  // Reads what the client writes until `done` holds; false when the client closed first.
  asio::awaitable<bool> read_until(std::function<bool(const Bytes&)> done) {
    std::array<std::uint8_t, 4096> chunk;
    while (!done(received)) {
      auto [ec, n] = co_await server_socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    co_return true;
  }

  // Reads until the client has written `needle`; false when it closed first.
  asio::awaitable<bool> read_until_written(Bytes needle) {
    // (Named: g++ 12 destroys a temporary inside a co_await expression twice.)
    std::function<bool(const Bytes&)> written = [needle](const Bytes& b) { return count_of(b, needle) > 0; };
    const bool found = co_await read_until(std::move(written));
    co_return found;
  }
  // Opens "ECHO" and returns once the client has answered its Create Request.
  asio::awaitable<void> open_echo() {
    co_await send(dvc_capabilities());
    co_await send(dvc_create_echo());
    // Create Response: cmd 1, the channel id, creation status 0.
    const Bytes created{0x10, kEcho, 0, 0, 0, 0};
    const bool answered = co_await read_until_written(created);
    EXPECT_TRUE(answered);
  }
  // Moves "ECHO" to the tunnel and returns once the client has answered.
  asio::awaitable<void> move_echo() {
    const std::vector<std::uint32_t> moved{kEcho};
    co_await send(soft_sync_request(moved));
    // A Soft-Sync Response switching one tunnel, of type 1.
    const Bytes switched{0x90, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    const bool answered = co_await read_until_written(switched);
    EXPECT_TRUE(answered);
  }
  // The HRESULT the client answered `request_id` with; nothing when it closed first.
  asio::awaitable<std::optional<std::uint32_t>> response(std::uint32_t request_id) {
    std::function<bool(const Bytes&)> answered = [request_id](const Bytes& b) {
      return response_to(b, request_id).has_value();
    };
    co_await read_until(std::move(answered));
    co_return response_to(received, request_id);
  }

  // Runs the loop over `c` with `script` beside it, at most 20 s; the loop's result.
  std::optional<Result> run(EstablishedConnection c, std::function<asio::awaitable<void>(Session&)> script) {
    std::optional<Result> result;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          auto both = co_await (active_session(std::move(c), inputs()) && script(*this));
          result.emplace(std::move(both));
          done = true;
        },
        asio::detached);
    for (int i = 0; i < 4000 && !done; ++i) io.run_for(5ms);
    EXPECT_TRUE(done) << "timed out";
    return result;
  }
};

// Waits (on the loop's own thread) until `done` holds, at most 10 s.
template <class Done>
asio::awaitable<bool> eventually(Done done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 10000 && !done(); ++i) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return done();
}

bool ended_by_user(const std::optional<Result>& result) {
  if (!result || !*result) return false;
  const auto* end = std::get_if<ActiveSessionIteration::Terminated>(&(*result)->value);
  return end && std::holds_alternative<session::GracefulDisconnectReason::UserInitiated>(end->reason.value);
}

std::string reconnectable_error(const std::optional<Result>& result) {
  if (!result) return "no result";
  if (!*result) return "fatal: " + error::report(result->error());
  const auto* end = std::get_if<ActiveSessionIteration::ReconnectableError>(&(*result)->value);
  return end ? error::report(end->error) : "not a reconnectable error";
}

// ---- a tunnel fed by the test ----

// The first payload before any channel moved is kept and the tunnel is not read further, while
// the loop goes on with its other sources; an empty payload is dropped. Once the channel moved,
// the kept payload is handled first, then the rest in order, and the channel's answers and its
// other traffic go over the tunnel.
TEST(ActiveSessionUdp, PayloadsWaitForTheFirstMovedChannelThenTravelOverTheTunnel) {
  Session s;
  LogCapture log;
  FedTunnel tunnel;
  auto seen = tunnel.seen;
  auto result = s.run(s.connection(true, std::move(tunnel.udp)), [&](Session& s) -> asio::awaitable<void> {
    co_await s.open_echo();
    EXPECT_TRUE(co_await tunnel.feed.send({}));
    EXPECT_TRUE(co_await tunnel.feed.send(echo_data("first")));
    EXPECT_TRUE(co_await tunnel.feed.send(echo_data("second")));
    EXPECT_TRUE(co_await eventually([&] { return seen->taken == 2; }));
    EXPECT_EQ(log.count("Ignoring reliable UDP tunnel PDU without higher-layer data"), 1u);
    // The channel's traffic on TCP before the move is answered on TCP; the second payload waits.
    co_await s.send(on_drdynvc(echo_data("tcp")));
    EXPECT_TRUE(co_await s.read_until_written(echo_data("tcp")));
    EXPECT_EQ(seen->taken, 2u);
    EXPECT_TRUE(seen->sent.empty());

    co_await s.move_echo();
    EXPECT_TRUE(co_await eventually([&] { return seen->sent.size() == 2; }));
    EXPECT_EQ(seen->sent, (std::vector<Bytes>{echo_data("first"), echo_data("second")}));
    // The host's messages for the moved channel go over the tunnel too.
    auto messages = dvc::encode_dvc_messages(kEcho, dvc::dvc_messages(core::LegacyBytes{{'h', 'o', 's', 't'}}),
                                             svc::ChannelFlags{});
    EXPECT_TRUE(s.input.first.try_send(RdpInputEvent{RdpInputEvent::DvcMessages{kEcho, std::move(messages).value()}}));
    EXPECT_TRUE(co_await eventually([&] { return seen->sent.size() == 3; }));
    if (seen->sent.size() == 3) {
      EXPECT_EQ(seen->sent[2], echo_data("host"));
    }
    s.input.first.request_close();
  });
  EXPECT_TRUE(ended_by_user(result));
  EXPECT_TRUE(seen->shut_down);
  EXPECT_TRUE(seen->released);
  // Nothing of the tunnel's traffic went over TCP.
  EXPECT_EQ(count_of(s.received, echo_data("first")), 0u);
  EXPECT_EQ(count_of(s.received, echo_data("host")), 0u);
}

// The graphics pipeline's drawing through the tunnel reaches the display at once, with no server
// PDU over TCP after it.
TEST(ActiveSessionUdp, GraphicsPipelineDataThroughTheTunnelIsShown) {
  Session s;
  FedTunnel tunnel;
  auto seen = tunnel.seen;
  std::optional<RdpOutputEvent::Frame> frame;
  auto result = s.run(s.connection(true, std::move(tunnel.udp)), [&](Session& s) -> asio::awaitable<void> {
    // (Named: g++ 12 destroys a temporary inside a co_await expression twice.)
    const Bytes create = on_drdynvc({0x10, kPaint, 'P', 'A', 'I', 'N', 'T', 0x00});
    const Bytes created{0x10, kPaint, 0, 0, 0, 0};
    const Bytes move = soft_sync_request({kPaint});
    const Bytes moved{0x90, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    Bytes paint{0x30, kPaint, 0x01};
    co_await s.send(dvc_capabilities());
    co_await s.send(create);
    EXPECT_TRUE(co_await s.read_until_written(created));
    co_await s.send(move);
    EXPECT_TRUE(co_await s.read_until_written(moved));
    EXPECT_TRUE(co_await tunnel.feed.send(std::move(paint)));
    EXPECT_TRUE(co_await eventually([&] {
      auto latest = s.output.second.drain_latest_or_close();
      if (auto* event = std::get_if<RdpOutputEvent>(&latest))
        if (auto* f = std::get_if<RdpOutputEvent::Frame>(&event->value)) frame = std::move(*f);
      return frame.has_value();
    }));
    s.input.first.request_close();
  });
  EXPECT_TRUE(ended_by_user(result));
  EXPECT_EQ(seen->taken, 1u);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->pixels.size(), 16u * 8u);
  EXPECT_NE(frame->pixels[1 * 16 + 1], frame->pixels[2 * 16 + 2]) << "the painted pixels are not in the frame";
}

// The end of the tunnel: before any channel moved the session goes on over TCP with a warning and
// the transport released; after, the session ends as reconnectable.
TEST(ActiveSessionUdp, TunnelLoss) {
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "after Soft-Sync" : "before Soft-Sync");
    Session s;
    LogCapture log;
    FedTunnel tunnel;
    auto seen = tunnel.seen;
    auto result = s.run(s.connection(true, std::move(tunnel.udp)), [&](Session& s) -> asio::awaitable<void> {
      co_await s.open_echo();
      if (moved) co_await s.move_echo();
      tunnel.feed.release();
      if (moved) co_return;
      EXPECT_TRUE(co_await eventually([&] { return seen->released; }));
      // The session goes on: the channel's traffic is answered on TCP.
      co_await s.send(on_drdynvc(echo_data("still tcp")));
      EXPECT_TRUE(co_await s.read_until_written(echo_data("still tcp")));
      s.input.first.request_close();
    });
    if (moved) {
      EXPECT_EQ(reconnectable_error(result), "[reliable UDP tunnel closed] general error");
    } else {
      EXPECT_TRUE(ended_by_user(result));
      EXPECT_EQ(log.count("Reliable UDP tunnel closed before Soft-Sync; continuing with TCP"), 1u);
    }
    EXPECT_TRUE(seen->shut_down);
    EXPECT_TRUE(seen->released);
  }
}

// ---- the multitransport test peers ----

enum class Peer : std::uint8_t { Full, Silent, Untrusted, Rejecting, WithholdingServerHello };

struct RequestCase {
  const char* name;
  bool soft_sync;
  bool settings;
  std::vector<std::uint16_t> attempted;  // from the connection sequence
  std::uint16_t protocol;
  Peer peer;
  std::uint32_t hr;
  const char* logged;  // a warning of the loop or the bootstrap
  bool datagrams;      // whether the client wrote to the peer
};

class ActiveSessionRequests : public ::testing::Test {
 protected:
  void SetUp() override { roots_.emplace("SSL_CERT_FILE", ca_.ca_file()); }

  mt::ServerConfig peer(Peer kind) {
    mt::ServerConfig config;
    config.stream.echo = false;
    if (kind == Peer::Silent) config.udp.version.reset();
    if (kind == Peer::Untrusted) config.stream.tls = mt::TlsServerConfig{nullptr};
    if (kind == Peer::WithholdingServerHello) {
      config.stream.tls = mt::TlsServerConfig{&ca_};
      config.stream.tls->withhold_server_hello = true;
    }
    if (kind == Peer::Full || kind == Peer::Rejecting) {
      config.stream.tls = mt::TlsServerConfig{&ca_};
      config.stream.tunnel = mt::TunnelServerConfig{7, kCookie};
      if (kind == Peer::Rejecting) config.stream.tunnel->hr_response = 0x80004005;
    }
    return config;
  }

  orvex::test_gateway::TestCa ca_;
  std::optional<tls::testing::ScopedEnv> roots_;
};

// Each request is answered, and a second one for the same protocol is declined as a duplicate
// without a bootstrap; the session goes on either way. An accepted request's transport carries the
// channel once it moved. Nothing of a transport is left when the loop has returned.
TEST_F(ActiveSessionRequests, EveryRequestIsAnsweredAndTheSessionGoesOn) {
  const RequestCase cases[] = {
      {"duplicate of the connection's",
       true,
       true,
       {1},
       1,
       Peer::Full,
       kEAbort,
       "Rejecting duplicate multitransport request",
       false},
      {"without Soft-Sync",
       false,
       true,
       {},
       1,
       Peer::Full,
       kEAbort,
       "Rejecting multitransport request without Soft-Sync",
       false},
      {"without bootstrap settings", true, false, {}, 1, Peer::Full, kEAbort, nullptr, false},
      {"lossy UDP", true, true, {}, 2, Peer::Full, kEAbort, "failure=unsupported-protocol", false},
      {"no handshake", true, true, {}, 1, Peer::Silent, kEAbort, "failure=handshake-timeout", true},
      {"untrusted certificate", true, true, {}, 1, Peer::Untrusted, kEAbort, "failure=tls", true},
      {"tunnel refused", true, true, {}, 1, Peer::Rejecting, kEAbort, "failure=tunnel-rejected", true},
      {"accepted", true, true, {}, 1, Peer::Full, 0, nullptr, true},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    mt::MultitransportTestServer server(peer(c.peer));
    Session s;
    s.limits.handshake = 300ms;
    LogCapture log;
    const std::size_t udp_before = udp_sockets();
    UdpTunnel udp;
    udp.attempted_protocols = c.attempted;
    if (c.settings) udp.bootstrap = settings_for(server.endpoint());
    std::optional<std::uint32_t> first;
    std::optional<std::uint32_t> second;
    auto result = s.run(s.connection(c.soft_sync, std::move(udp)), [&](Session& s) -> asio::awaitable<void> {
      co_await s.open_echo();
      co_await s.send(multitransport_request(7, c.protocol));
      first = co_await s.response(7);
      co_await s.send(multitransport_request(8, c.protocol));
      second = co_await s.response(8);
      if (c.hr == 0) {
        co_await s.move_echo();
        server.send(echo_data("over udp"));
        EXPECT_TRUE(co_await eventually([&] { return server.observed().stream.payloads == 1; }));
        EXPECT_EQ(server.observed().stream.payload_bytes, echo_data("over udp").size());
      }
      s.input.first.request_close();
    });
    EXPECT_TRUE(ended_by_user(result)) << reconnectable_error(result);
    EXPECT_EQ(first, c.hr);
    EXPECT_EQ(second, kEAbort);
    if (c.logged) {
      EXPECT_GE(log.count(c.logged), 1u);
    }
    EXPECT_EQ(log.count("Rejecting duplicate multitransport request"), c.attempted.empty() ? 1u : 2u);
    if (c.hr != 0 && c.datagrams) {
      EXPECT_EQ(log.count("Reliable UDP bootstrap failed; continuing with TCP"), 1u);
    }
    EXPECT_EQ(server.observed().datagrams > 0, c.datagrams);
    EXPECT_EQ(udp_sockets(), udp_before) << "a UDP socket of the client is still open";
  }
}

// A close request while the bootstrap waits ends the session as the user's at once, in the
// handshake and in TLS alike, with nothing left open and no answer written.
TEST_F(ActiveSessionRequests, CloseDuringTheBootstrap) {
  for (Peer kind : {Peer::Silent, Peer::WithholdingServerHello}) {
    SCOPED_TRACE(kind == Peer::Silent ? "handshake" : "TLS");
    mt::MultitransportTestServer server(peer(kind));
    Session s;
    const std::size_t udp_before = udp_sockets();
    UdpTunnel udp;
    udp.bootstrap = settings_for(server.endpoint());
    const auto started = std::chrono::steady_clock::now();
    auto result = s.run(s.connection(true, std::move(udp)), [&](Session& s) -> asio::awaitable<void> {
      co_await s.send(multitransport_request(7, 1));
      EXPECT_TRUE(co_await eventually([&] {
        const mt::ServerObserved seen = server.observed();
        return kind == Peer::Silent ? seen.datagrams > 0 : seen.stream.stream_bytes > 0;
      }));
      s.input.first.request_close();
    });
    EXPECT_TRUE(ended_by_user(result)) << reconnectable_error(result);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(response_to(s.received, 7), std::nullopt);
    EXPECT_EQ(udp_sockets(), udp_before) << "a UDP socket of the client is still open";
  }
}

}  // namespace
}  // namespace tessel::client
