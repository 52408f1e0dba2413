// The session runner and its active session against a fake server over a socket pair, with a
// clock the tests move by hand.
#include "tessel/client/rdp_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>

#include "tessel/async/frame_reader.hpp"
#include "tessel/bulk/test_mppc.hpp"
#include "tessel/client/desktop_update.hpp"
#include "tessel/client/rdp/test_server.hpp"
#include "tessel/client/read_errors.hpp"
#include "tessel/client/test_clock.hpp"
#include "tessel/client/ws.hpp"
#include "tessel/cliprdr/cliprdr.hpp"
#include "tessel/cliprdr/stub.hpp"
#include "tessel/connector/test_server.hpp"
#include "tessel/displaycontrol/client.hpp"
#include "tessel/dvc/client.hpp"
#include "tessel/dvc/pdu.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/x224.hpp"
#include "tessel/rdpdr/test_channel.hpp"
#include "tessel/rdpeai/pdu/pdu.hpp"
#include "tessel/rdpsnd/client.hpp"
#include "tessel/rdpsnd_native/audio_channels.hpp"
#include "tessel/rdpsnd_native/capture.hpp"
#include "tessel/rdpsnd_native/playback.hpp"
#include "tessel/rdpsnd_native/testing/fake_device.hpp"
#include "tessel/session/test_support.hpp"
#include "tessel/tls/test_pki.hpp"

namespace tessel::client {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Bytes = std::vector<std::uint8_t>;
using session::testing::cat;
using session::testing::fp_pdu;
using session::testing::fp_update;
using session::testing::indication;
using session::testing::put_u16;
using session::testing::put_u32;
using session::testing::share_data;

constexpr std::uint16_t kUser = 1007, kIo = 1003, kCliprdr = 1004;
constexpr std::uint16_t kWidth = 16, kHeight = 8;

Config test_config(TransportKind transport = {TransportKind::Direct{}}, std::uint16_t width = kWidth,
                   std::uint16_t height = kHeight) {
  ConfigBuilder builder = ConfigBuilder()
                              .with_destination(Destination{"server.test", std::nullopt})
                              .with_username("user")
                              .with_password(auth::SecretString("secret"))
                              .with_desktop_width(width)
                              .with_desktop_height(height)
                              .with_transport(std::move(transport))
                              .with_rdstillway_token(auth::SecretString("token"))
                              .with_gateway_username("gateway-user")
                              .with_gateway_password(auth::SecretString("gateway-secret"));
  builder.client_name = "client";
  builder.client_build = 1;
  builder.platform = 1;
  auto config = std::move(builder).with_client_dir("C:\\Windows").build();
  EXPECT_TRUE(config) << config.error().report();
  return std::move(*config);
}

// A bitmap update of one pixel (red 30, green 20, blue 10) at (x, y), slow path.
Bytes bitmap_pdu(std::uint16_t x, std::uint16_t y) {
  Bytes bitmap{1, 0, 1, 0};
  for (std::uint16_t v :
       {x, y, x, y, std::uint16_t{1}, std::uint16_t{1}, std::uint16_t{32}, std::uint16_t{0}, std::uint16_t{4}}) {
    put_u16(bitmap, v);
  }
  bitmap.insert(bitmap.end(), {10, 20, 30, 0});
  return indication(1002, kIo, share_data(2, bitmap));
}

Bytes pointer_position_pdu(std::uint16_t x, std::uint16_t y) {
  Bytes position;
  put_u16(position, x);
  put_u16(position, y);
  return fp_pdu(fp_update(8, 0, position));
}

Bytes ultimatum(pdu::DisconnectReason reason) {
  return core::encode_vec(pdu::X224<pdu::DisconnectProviderUltimatum>{{reason}}).value();
}

// The client's writes, held for a test that wants a write under way at a moment of its choosing.
struct WriteHold {
  bool holding = false;
  // The write the client is waiting on, while holding.
  std::optional<async::IoHandler> held;
  asio::any_io_executor executor;
  // The transport has ended a read with the end of the connection: everything the server sent
  // before it has reached the frame reader.
  bool reads_ended = false;

  // The held write fails, as a WebSocket stream's does once its peer has closed it.
  void fail_held() {
    async::post_completion(executor, std::move(*held), async::error_code(asio::error::operation_aborted),
                           std::size_t{0});
    held.reset();
  }
};

class HeldWrites final : public async::AsyncReadWrite {
 public:
  HeldWrites(Socket socket, std::shared_ptr<WriteHold> hold) : socket_(std::move(socket)), hold_(std::move(hold)) {
    hold_->executor = socket_.get_executor();
  }
  asio::any_io_executor get_executor() override { return socket_.get_executor(); }
  void async_read_some(asio::mutable_buffer buffer, async::IoHandler handler) override {
    socket_.async_read_some(buffer,
                            [hold = hold_, handler = std::move(handler)](async::error_code ec, std::size_t n) mutable {
                              if (ec || n == 0) hold->reads_ended = true;
                              std::move(handler)(ec, n);
                            });
  }
  void async_write_some(asio::const_buffer buffer, async::IoHandler handler) override {
    if (hold_->holding) {
      hold_->held = std::move(handler);
      return;
    }
    socket_.async_write_some(buffer, std::move(handler));
  }
  void close() override {
    async::error_code ignored;
    socket_.close(ignored);
  }

 private:
  Socket socket_;
  std::shared_ptr<WriteHold> hold_;
};

// A connection as a connect path would hand it over: the client end of a socket pair behind the
// frame reader, and the connection sequence's result for a 16 × 8 desktop.
EstablishedConnection connection_over(async::AnyStream stream, std::uint16_t width = kWidth,
                                      std::uint16_t height = kHeight) {
  EstablishedConnection connection{
      .result = {},
      .framed = async::Framed(async::start_frame_reader(std::move(stream))),
      .udp = {},
  };
  connection.result.io_channel_id = kIo;
  connection.result.user_channel_id = kUser;
  connection.result.share_id = 0x10000;
  connection.result.desktop_size = {width, height};
  connection.result.enable_server_pointer = true;
  return connection;
}

EstablishedConnection connection_over(Socket socket, std::uint16_t width = kWidth, std::uint16_t height = kHeight) {
  return connection_over(async::AnyStream(std::make_unique<async::StreamModel<Socket>>(std::move(socket))), width,
                         height);
}

// The server's end: writes PDUs and reads what the client sent.
struct FakeServer {
  Socket socket;
  Bytes received;

  asio::awaitable<void> send(Bytes bytes) {
    co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
  }
  // Reads until `predicate(received)` holds or the client closes.
  template <class P>
  asio::awaitable<bool> read_until(P predicate) {
    std::array<std::uint8_t, 4096> chunk;
    while (!predicate(received)) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    co_return true;
  }
};

// Where the first share data PDU of `type` starts in `bytes`, if anywhere.
std::optional<std::size_t> find_share_data_type(const Bytes& bytes, std::uint8_t type) {
  // The share-data header's pduType2 sits 14 bytes after the share-control header's type 0x17.
  for (std::size_t i = 0; i + 14 < bytes.size(); ++i) {
    if (bytes[i] == 0x17 && bytes[i + 1] == 0x00 && bytes[i + 12] == type) return i;
  }
  return std::nullopt;
}

bool contains_share_data_type(const Bytes& bytes, std::uint8_t type) {
  return find_share_data_type(bytes, type).has_value();
}

// Runs `body` on an io_context until it finishes (bounded: the test fails instead of hanging).
template <class F>
void run_io(asio::io_context& io, F body) {
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body();
        done = true;
      },
      asio::detached);
  for (int i = 0; i < 2000 && !done; ++i) io.run_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(done) << "timed out";
}

// Lets the io_context run until `done` holds (bounded: a failure rather than a hang).
template <class P>
asio::awaitable<bool> poll_until(asio::io_context& io, P done) {
  for (int i = 0; i < 2000 && !done(); ++i) {
    asio::steady_timer t(io, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return done();
}

// Takes events until the queue closes (the runner has ended).
asio::awaitable<std::vector<RdpOutputEvent>> drain(OutputEventReceiver& receiver) {
  std::vector<RdpOutputEvent> events;
  while (auto event = co_await receiver.recv()) events.push_back(std::move(*event));
  co_return events;
}

std::vector<std::uint8_t> tags(const std::vector<RdpOutputEvent>& events) {
  std::vector<std::uint8_t> out;
  for (const auto& e : events) out.push_back(e.tag());
  return out;
}

constexpr std::uint8_t kConnected = 0, kFrame = 3, kConnectionFailure = 5, kPointerPosition = 8, kResizeReconnect = 20,
                       kAutoReconnectOffer = 21, kAutoReconnectSucceeded = 22, kSessionEnded = 23;

bool ended_by_user(const RdpOutputEvent& event) {
  const auto* ended = std::get_if<RdpOutputEvent::SessionEnded>(&event.value);
  if (!ended) return false;
  const auto* reason = std::get_if<session::GracefulDisconnectReason>(&ended->result);
  return reason && std::holds_alternative<session::GracefulDisconnectReason::UserInitiated>(reason->value);
}

std::string ended_error(const RdpOutputEvent& event) {
  const auto* ended = std::get_if<RdpOutputEvent::SessionEnded>(&event.value);
  if (!ended) return "not an end";
  const auto* error = std::get_if<session::SessionError>(&ended->result);
  return error ? error::report(*error) : "no error";
}

// ---- the runner ----

struct Runner {
  asio::io_context io;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::optional<OutputEventReceiver> output;
  std::optional<RdpClient> client;
  std::optional<RdpInputSender> input;
  int connects = 0;
  // Connects after this many fail before reaching a server.
  int reachable = std::numeric_limits<int>::max();
  std::vector<connector::DesktopSize> sizes;
  std::vector<std::optional<pdu::ServerAutoReconnect>> cookies;
  // The clipboard back-end factory each connect was given.
  std::vector<CliprdrBackendFactory*> clipboard_factories;
  std::vector<FakeServer> servers;
  std::vector<std::uint8_t> taken;  // the tags of the events the script took
  // What a deactivation-reactivation of each connection activates, when the script asks for one.
  connector::Config activation;
  // When set, the connections' writes go through it.
  std::shared_ptr<WriteHold> write_hold;

  Instant started{};

  explicit Runner(Config config = test_config()) { start_over(std::move(config)); }

  // A new runner and output channel for `config`.
  void start_over(Config config) {
    auto [sender, receiver] = output_channel(64);
    output.emplace(std::move(receiver));
    client.emplace(RdpClient(std::move(config), std::move(sender)).with_clock(clock));
    input = client->input_sender();
  }

  // Each connect opens a new socket pair and keeps the server's end.
  ConnectPath socket_path() {
    return [this](ConnectInputs inputs) -> asio::awaitable<ConnectResult> {
      ++connects;
      sizes.push_back(inputs.config.connector.desktop_size);
      cookies.push_back(inputs.auto_reconnect_cookie);
      if (connects > reachable) co_return std::unexpected(connector::ConnectorErrorExt::general("no route to host"));
      clipboard_factories.push_back(inputs.cliprdr_factory);
      Socket a(io), b(io);
      asio::local::connect_pair(a, b);
      servers.push_back(FakeServer{std::move(b), {}});
      const connector::DesktopSize size = inputs.config.connector.desktop_size;
      auto connection = write_hold
                            ? connection_over(async::AnyStream(std::make_unique<HeldWrites>(std::move(a), write_hold)),
                                              size.width, size.height)
                            : connection_over(std::move(a), size.width, size.height);
      connection.result.activation_factory = connector::ConnectionActivationFactory{activation, kIo, kUser, false};
      // The clipboard channel as the connector builder makes it, joined as channel 1004.
      if (inputs.cliprdr_factory) {
        auto& channels = connection.result.static_channels;
        channels.insert(make_cliprdr_channel(*inputs.cliprdr_factory));
        channels.attach_channel_id_by_key(typeid(cliprdr::Cliprdr), kCliprdr);
      }
      co_return connection;
    };
  }

  void use_direct_path() {
    ConnectPaths paths = ConnectPaths::defaults();
    paths.direct = socket_path();
    client.emplace(std::move(*client).with_connect_paths(std::move(paths)));
  }

  // Runs the runner and `script` side by side; returns every event the runner sent.
  template <class Script>
  std::vector<RdpOutputEvent> run(Script script) {
    std::vector<RdpOutputEvent> events;
    bool ran = false;
    asio::co_spawn(io, std::move(*client).run(), [&](std::exception_ptr) { ran = true; });
    client.reset();
    run_io(io, [&]() -> asio::awaitable<void> {
      co_await script(*this);
      events = co_await drain(*output);
    });
    for (int i = 0; i < 200 && !ran; ++i) io.run_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ran);
    return events;
  }

  // Takes events until one with `tag`; nothing when the runner ended first.
  asio::awaitable<std::optional<RdpOutputEvent>> next_of(std::uint8_t tag) {
    for (;;) {
      auto event = co_await output->recv();
      if (!event) {
        ADD_FAILURE() << "the runner ended before an event " << int{tag};
        co_return std::nullopt;
      }
      taken.push_back(event->tag());
      if (event->tag() == tag) co_return event;
    }
  }

  // Moves the clock on a second at a time until `done` holds.
  template <class P>
  asio::awaitable<void> advance_until(P done) {
    for (int i = 0; i < 400 && !done(); ++i) {
      clock->advance(std::chrono::seconds(1));
      asio::steady_timer t(io, std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(done());
  }

  // Waits until the runner has queued `count` events (taking none).
  asio::awaitable<void> until_queued(std::size_t count) {
    for (int i = 0; i < 400 && output->queue().size() < count; ++i) {
      asio::steady_timer t(io, std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
};

TEST(RdpClient, CloseBeforeRunEndsOnceWithoutConnecting) {
  Runner runner;
  runner.use_direct_path();
  runner.input->request_close();
  auto events = runner.run([](Runner&) -> asio::awaitable<void> { co_return; });
  EXPECT_EQ(runner.connects, 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(ended_by_user(events[0]));
}

TEST(RdpClient, ConnectErrorIsReportedOnceAndNamesItsStep) {
  struct Case {
    TransportKind transport;
    const char* context;
  };
  // A port held bound and not listening: connections to it are refused, and no other program can
  // take it while the test runs.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket held(io);
  held.open(boost::asio::ip::tcp::v4());
  held.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string refused = "127.0.0.1:" + std::to_string(held.local_endpoint().port());
  const Case cases[] = {
      // The gateway client fails on its TCP connect.
      {{TransportKind::Gateway{refused, GatewayUsage::Always}}, "GW connect"},
      // The RDStillway path itself runs and fails on its TCP connect.
      {{TransportKind::RDStillway{Url::parse("ws://" + refused + "/ws").value()}}, "TCP connect"},
  };
  for (const Case& c : cases) {
    Runner runner(test_config(c.transport));
    auto events = runner.run([](Runner&) -> asio::awaitable<void> { co_return; });
    ASSERT_EQ(tags(events), (std::vector<std::uint8_t>{kConnectionFailure}));
    EXPECT_STREQ(std::get<RdpOutputEvent::ConnectionFailure>(events[0].value).error.context(), c.context);
  }
}

TEST(RdpClient, CloseDuringTheSessionEndsOnceAsTheUsers) {
  Runner runner;
  runner.use_direct_path();
  auto events = runner.run([](Runner& r) -> asio::awaitable<void> {
    co_await r.until_queued(1);  // Connected
    co_await r.servers.at(0).send(pointer_position_pdu(3, 4));
    r.input->request_close();
  });
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().tag(), kConnected);
  EXPECT_TRUE(ended_by_user(events.back()));
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.tag() == kSessionEnded; }), 1);
}

TEST(RdpClient, GracefulCloseWritesTheShutdownRequestAndWaitsForTheServer) {
  Runner runner;
  runner.use_direct_path();
  auto events = runner.run([](Runner& r) -> asio::awaitable<void> {
    co_await r.until_queued(1);
    r.input->request_graceful_close();
    FakeServer& server = r.servers.at(0);
    EXPECT_TRUE(co_await server.read_until([](const Bytes& b) { return contains_share_data_type(b, 36); }));
    co_await server.send(ultimatum(pdu::DisconnectReason::UserRequested));
  });
  ASSERT_EQ(tags(events), (std::vector<std::uint8_t>{kConnected, kSessionEnded}));
  EXPECT_TRUE(ended_by_user(events.back()));
}

TEST(RdpClient, ServerGoneEndsTheSessionWithTheReadError) {
  Runner runner;
  runner.use_direct_path();
  auto events = runner.run([](Runner& r) -> asio::awaitable<void> {
    co_await r.until_queued(1);
    r.servers.at(0).socket.close();
  });
  ASSERT_EQ(tags(events), (std::vector<std::uint8_t>{kConnected, kSessionEnded}));
  EXPECT_EQ(ended_error(events.back()), "[read frame] custom error, caused by: the server closed the connection");
}

TEST(RdpClient, ResizeWithoutDisplayControlReconnectsWithTheNewSizeOnDirect) {
  Runner runner;
  runner.use_direct_path();
  auto events = runner.run([](Runner& r) -> asio::awaitable<void> {
    co_await r.until_queued(1);
    EXPECT_TRUE(r.input->try_send(RdpInputEvent{RdpInputEvent::Resize{1001, 600, 100, std::nullopt}}));
    co_await r.until_queued(3);  // ResizeReconnect, Connected
    r.input->request_close();
  });
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(tags(events), (std::vector<std::uint8_t>{kConnected, kResizeReconnect, kConnected, kSessionEnded}));
  EXPECT_EQ(std::get<RdpOutputEvent::ResizeReconnect>(events[1].value).reason,
            ResizeTimeoutReason::DisplayControlUnavailable);
  ASSERT_EQ(runner.sizes.size(), 2u);
  // The width is made even by display control's rules.
  EXPECT_EQ(runner.sizes[1], (connector::DesktopSize{1000, 600}));
}

TEST(RdpClient, ResizeWithoutDisplayControlKeepsTheSizeOnRdstillway) {
  Runner runner(test_config({TransportKind::RDStillway{Url::parse("wss://proxy.test/ws").value()}}));
  ConnectPaths paths = ConnectPaths::defaults();
  paths.rdstillway = runner.socket_path();
  runner.client.emplace(std::move(*runner.client).with_connect_paths(std::move(paths)));
  auto events = runner.run([](Runner& r) -> asio::awaitable<void> {
    co_await r.until_queued(1);
    EXPECT_TRUE(r.input->try_send(RdpInputEvent{RdpInputEvent::Resize{1000, 600, 100, std::nullopt}}));
    co_await r.servers.at(0).send(pointer_position_pdu(1, 1));
    co_await r.until_queued(1);
    r.clock->advance(std::chrono::seconds(4));
    r.input->request_close();
  });
  EXPECT_EQ(runner.connects, 1);
  EXPECT_EQ(events.front().tag(), kConnected);
  EXPECT_TRUE(ended_by_user(events.back()));
}

TEST(RdpClient, ResizeToTheCurrentSizeIsDropped) {
  // 1000 × 600 is a size display control keeps as it is.
  Runner runner(test_config({TransportKind::Direct{}}, 1000, 600));
  runner.use_direct_path();
  auto events = runner.run([](Runner& r) -> asio::awaitable<void> {
    co_await r.until_queued(1);
    EXPECT_TRUE(r.input->try_send(RdpInputEvent{RdpInputEvent::Resize{1000, 600, 100, std::nullopt}}));
    co_await r.servers.at(0).send(pointer_position_pdu(1, 1));
    r.clock->advance(std::chrono::seconds(4));
    co_await r.servers.at(0).send(pointer_position_pdu(2, 2));
    r.input->request_close();
  });
  EXPECT_EQ(runner.connects, 1);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.tag() == kResizeReconnect; }), 0);
}

// ---- a server that ends the connection ----

// The session ended as the server ended it: by its ultimatum, or by the end of the connection,
// which a read reports as `report`.
void expect_ended_by_the_server(const std::vector<RdpOutputEvent>& events, bool with_ultimatum, const char* report) {
  ASSERT_EQ(tags(events), (std::vector<std::uint8_t>{kConnected, kSessionEnded}));
  const auto& ended = std::get<RdpOutputEvent::SessionEnded>(events.back().value);
  if (with_ultimatum) {
    const auto* reason = std::get_if<session::GracefulDisconnectReason>(&ended.result);
    ASSERT_TRUE(reason) << ended_error(events.back());
    EXPECT_TRUE(std::holds_alternative<session::GracefulDisconnectReason::ServerInitiated>(reason->value));
  } else {
    EXPECT_EQ(ended_error(events.back()), report);
    const auto* error = std::get_if<session::SessionError>(&ended.result);
    ASSERT_TRUE(error);
    EXPECT_TRUE(is_transport_session_error(*error));
  }
}

// A server's Demand Active with only its virtual channel capabilities.
Bytes plain_demand_active() {
  return connector::testing::share_control(
      kIo, 0x10000,
      pdu::ServerDemandActive{
          pdu::DemandActive{"RDP",
                            {pdu::CapabilitySet{pdu::capability_sets::VirtualChannel{
                                pdu::capability_sets::VirtualChannelFlags::NO_COMPRESSION, 1600}}}}});
}

// A Disconnect Provider Ultimatum ends the session the same way whether it comes between
// activations or in the middle of a deactivation-reactivation: as the server's disconnect, with
// its reason, not as a decode error.
TEST(RdpClient, AnUltimatumDuringAReactivationEndsTheSessionAsBetweenThem) {
  namespace t = connector::testing;
  const Bytes deactivate = t::share_control(kIo, 0x10000, pdu::ServerDeactivateAll{});
  const Bytes demand = plain_demand_active();
  struct Case {
    const char* name;
    std::vector<Bytes> before;
  };
  const Case cases[] = {
      {"between activations", {}},
      {"waiting for the Demand Active", {deactivate}},
      {"in the finalization", {deactivate, demand}},
  };
  std::optional<std::string> between;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runner runner;
    runner.use_direct_path();
    auto events = runner.run([&c](Runner& r) -> asio::awaitable<void> {
      co_await r.until_queued(1);  // Connected
      FakeServer& server = r.servers.at(0);
      for (const Bytes& pdu : c.before) co_await server.send(pdu);
      co_await server.send(ultimatum(pdu::DisconnectReason::ProviderInitiated));
    });
    ASSERT_EQ(tags(events), (std::vector<std::uint8_t>{kConnected, kSessionEnded}));
    const auto& ended = std::get<RdpOutputEvent::SessionEnded>(events.back().value);
    const auto* reason = std::get_if<session::GracefulDisconnectReason>(&ended.result);
    ASSERT_TRUE(reason) << ended_error(events.back());
    EXPECT_TRUE(std::holds_alternative<session::GracefulDisconnectReason::ServerInitiated>(reason->value));
    if (!between) between = reason->description();
    EXPECT_EQ(reason->description(), *between);
  }
}

// A write under way when the server ends the session does not change how it ends: by the server's
// ultimatum, or by the end of the connection as a read reports it, as with no write under way.
TEST(RdpClient, AWriteUnderWayWhenTheServerEndsDoesNotChangeTheEnd) {
  namespace t = connector::testing;
  const Bytes deactivate = t::share_control(kIo, 0x10000, pdu::ServerDeactivateAll{});
  const Bytes demand = plain_demand_active();
  const char* closed = "[read frame] custom error, caused by: the server closed the connection";
  struct Case {
    const char* name;
    bool reactivation;    // the write is the Confirm Active of a reactivation, else a key's input
    bool with_ultimatum;  // else the server only closes the connection
  };
  const Case cases[] = {
      {"input, ultimatum", false, true},
      {"input, closed", false, false},
      {"reactivation step, ultimatum", true, true},
      {"reactivation step, closed", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runner runner;
    runner.write_hold = std::make_shared<WriteHold>();
    runner.use_direct_path();
    auto events = runner.run([&](Runner& r) -> asio::awaitable<void> {
      co_await r.until_queued(1);  // Connected
      FakeServer& server = r.servers.at(0);
      WriteHold& hold = *r.write_hold;
      hold.holding = true;
      if (c.reactivation) {
        co_await server.send(deactivate);
        co_await server.send(demand);
      } else {
        FastPathEvents key;
        key.push_back(pdu::input::FastPathInputEvent{pdu::input::FastPathInputEvent::KeyboardEvent{{}, 0x1e}});
        EXPECT_TRUE(r.input->try_send(RdpInputEvent{RdpInputEvent::FastPath{std::move(key)}}));
      }
      EXPECT_TRUE(co_await poll_until(r.io, [&] { return hold.held.has_value(); }));
      if (c.with_ultimatum) co_await server.send(ultimatum(pdu::DisconnectReason::ProviderInitiated));
      server.socket.close();
      EXPECT_TRUE(co_await poll_until(r.io, [&] { return hold.reads_ended; }));
      hold.fail_held();
    });
    expect_ended_by_the_server(events, c.with_ultimatum, closed);
  }
}

// ---- a server's end on the WebSocket road ----

using tcp = asio::ip::tcp;
namespace websocket = boost::beast::websocket;

// The client's end of the TCP connection under its WebSocket stream (and under TLS, for wss), for a
// test that wants a write to meet the end of the connection before the reads have seen what came
// before the end: as when the session's thread is busy while the server's last bytes and the end
// arrive, and its next write finds the connection gone.
struct TcpHold {
  // Writes wait in `write` until `send_held`, and reads' results in `read` until a `send_held`
  // made while this is off.
  bool holding = false;
  tcp::socket* socket = nullptr;
  struct Write {
    Bytes bytes;
    async::IoHandler handler;
  };
  std::optional<Write> write;
  struct Read {
    async::error_code ec;
    std::size_t n;
    async::IoHandler handler;
  };
  std::optional<Read> read;

  // The kernel's state of the connection: TCP_CLOSE_WAIT once the peer's FIN has come, TCP_CLOSE
  // once a reset has.
  int tcp_state() const {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket->native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
    return info.tcpi_state;
  }
};

// Writes the held bytes to the connection and hands the result to the writer; then, when no longer
// holding, hands on what the held read got.
void send_held(const std::shared_ptr<TcpHold>& hold) {
  auto bytes = std::make_shared<Bytes>(std::move(hold->write->bytes));
  async::IoHandler handler = std::move(hold->write->handler);
  hold->write.reset();
  hold->socket->async_write_some(
      asio::buffer(*bytes), [hold, bytes, handler = std::move(handler)](async::error_code ec, std::size_t n) mutable {
        std::move(handler)(ec, n);
        if (hold->holding || !hold->read) return;
        TcpHold::Read read = std::move(*hold->read);
        hold->read.reset();
        async::post_completion(hold->socket->get_executor(), std::move(read.handler), read.ec, read.n);
      });
}

class HeldTcp {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit HeldTcp(tcp::socket socket) : socket_(std::move(socket)) { hold_->socket = &socket_; }
  HeldTcp(HeldTcp&&) = delete;

  const std::shared_ptr<TcpHold>& hold() const { return hold_; }
  tcp::socket& next_layer() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
  executor_type get_executor() { return socket_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(async::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          socket_.async_read_some(buffers, [hold = hold_, handler = async::IoHandler(std::move(handler))](
                                               async::error_code ec, std::size_t n) mutable {
            if (hold->holding) {
              hold->read.emplace(TcpHold::Read{ec, n, std::move(handler)});
              return;
            }
            std::move(handler)(ec, n);
          });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(async::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (!hold_->holding) {
            socket_.async_write_some(buffers, std::move(handler));
            return;
          }
          Bytes bytes(asio::buffer_size(buffers));
          asio::buffer_copy(asio::buffer(bytes), buffers);
          hold_->write.emplace(TcpHold::Write{std::move(bytes), async::IoHandler(std::move(handler))});
        },
        token, buffers);
  }

 private:
  tcp::socket socket_;
  std::shared_ptr<TcpHold> hold_ = std::make_shared<TcpHold>();
};

template <class Handler>
void async_teardown(boost::beast::role_type role, HeldTcp& layer, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, layer.next_layer(), std::forward<Handler>(handler));
}

// The server's end of a WebSocket connection, which ends it as the test proxy does once its RDP
// server has ended: it closes the TCP connection, with no close frame. The kernel then sends a
// reset when bytes the client sent are still unread, and a FIN otherwise.
struct WsPeer {
  std::function<asio::awaitable<void>(Bytes)> send;  // as two binary messages, cut in the middle
  std::function<void()> read_everything;
  std::function<std::size_t()> unread;  // bytes at the TCP level
  std::function<void()> close;

  template <class ServerWs>
  static WsPeer over(std::shared_ptr<ServerWs> ws) {
    WsPeer peer;
    peer.send = [ws](Bytes bytes) -> asio::awaitable<void> {
      ws->binary(true);
      const std::size_t cut = bytes.size() / 2;
      co_await ws->async_write(asio::buffer(bytes.data(), cut), asio::as_tuple(asio::use_awaitable));
      co_await ws->async_write(asio::buffer(bytes.data() + cut, bytes.size() - cut),
                               asio::as_tuple(asio::use_awaitable));
    };
    peer.read_everything = [ws] {
      asio::co_spawn(
          ws->get_executor(),
          [ws]() -> asio::awaitable<void> {
            boost::beast::flat_buffer buffer;
            for (;;) {
              auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
              if (ec) co_return;
              buffer.consume(n);
            }
          },
          asio::detached);
    };
    peer.unread = [ws] { return boost::beast::get_lowest_layer(*ws).available(); };
    peer.close = [ws] {
      async::error_code ignored;
      boost::beast::get_lowest_layer(*ws).close(ignored);
    };
    return peer;
  }
};

// Connections over a real WebSocket on loopback, ws or wss: the client's stream over `HeldTcp`, the
// server's end kept in `peers`.
struct WsRoad {
  asio::io_context& io;
  bool secure;  // wss
  tls::testing::Pki pki;
  asio::ssl::context server_tls{asio::ssl::context::tls_server};
  asio::ssl::context client_tls{asio::ssl::context::tls_client};
  std::vector<WsPeer> peers;
  std::vector<std::shared_ptr<TcpHold>> holds;

  WsRoad(asio::io_context& context, bool wss) : io(context), secure(wss) {
    SSL_CTX_use_certificate(server_tls.native_handle(), pki.server.get());
    SSL_CTX_use_PrivateKey(server_tls.native_handle(), pki.server_key.get());
    client_tls.set_verify_mode(asio::ssl::verify_none);
  }

  // The server's and the client's step of a handshake, side by side; true when both succeed.
  asio::awaitable<bool> both(asio::awaitable<std::tuple<async::error_code>> server,
                             asio::awaitable<std::tuple<async::error_code>> client) {
    auto served = std::make_shared<std::optional<async::error_code>>();
    asio::co_spawn(io, std::move(server), [served](std::exception_ptr, std::tuple<async::error_code> result) {
      *served = std::get<0>(result);
    });
    auto [ec] = co_await std::move(client);
    EXPECT_TRUE(co_await poll_until(io, [&] { return served->has_value(); }));
    co_return !ec && served->has_value() && !**served;
  }

  ConnectPath path() {
    return [this](ConnectInputs) -> asio::awaitable<ConnectResult> {
      constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
      auto failed = [] { return std::unexpected(connector::ConnectorErrorExt::general("loopback WebSocket")); };
      tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
      tcp::socket client(io);
      auto [connected] = co_await client.async_connect(acceptor.local_endpoint(), tuple);
      auto [accepted, server] = co_await acceptor.async_accept(tuple);
      if (connected || accepted) co_return failed();
      // As the proxy has it: with Nagle's wait, a close that resets could drop the last bytes sent.
      server.set_option(tcp::no_delay(true), accepted);
      if (!secure) {
        auto peer = std::make_shared<websocket::stream<tcp::socket>>(std::move(server));
        ws::Client<HeldTcp> stream(std::move(client));
        holds.push_back(stream.next_layer().next_layer().hold());
        if (!co_await both(peer->async_accept(tuple), stream.async_handshake("127.0.0.1", "/ws", tuple)))
          co_return failed();
        peers.push_back(WsPeer::over(peer));
        co_return connection_over(ws::make_ws_stream(std::move(stream)));
      }
      auto peer = std::make_shared<websocket::stream<asio::ssl::stream<tcp::socket>>>(std::move(server), server_tls);
      ws::Client<asio::ssl::stream<HeldTcp>> stream(std::move(client), client_tls);
      holds.push_back(stream.next_layer().next_layer().next_layer().hold());
      if (!co_await both(peer->next_layer().async_handshake(asio::ssl::stream_base::server, tuple),
                         stream.next_layer().next_layer().async_handshake(asio::ssl::stream_base::client, tuple)))
        co_return failed();
      if (!co_await both(peer->async_accept(tuple), stream.async_handshake("127.0.0.1", "/ws", tuple)))
        co_return failed();
      peers.push_back(WsPeer::over(peer));
      co_return connection_over(ws::make_ws_stream(std::move(stream)));
    };
  }
};

// On the WebSocket road too, a write under way when the server ends the session does not change
// how it ends, though the write meets the end of the connection before the reads see what the
// server sent before it: by the server's ultimatum, or by the end as a read sees it, a FIN or a
// reset (the proxy's close resets the connection when the client's last bytes are still unread).
TEST(RdpClient, AServerEndOverWebSocketDuringAWriteEndsTheSessionAsWithNoWriteUnderWay) {
  const char* closed = "[read frame] custom error, caused by: the server closed the connection";
  const char* reset = "[read frame] custom error, caused by: the server reset the connection";
  struct Case {
    const char* name;
    bool tls;
    bool unread;          // the peer leaves the client's bytes unread, so its close resets
    bool with_ultimatum;  // else the report
    const char* report;
  };
  const Case cases[] = {
      {"ws, FIN, ultimatum", false, false, true, nullptr},  {"ws, FIN, closed", false, false, false, closed},
      {"ws, reset, ultimatum", false, true, true, nullptr}, {"ws, reset, closed", false, true, false, reset},
      {"wss, FIN, ultimatum", true, false, true, nullptr},  {"wss, FIN, closed", true, false, false, closed},
      {"wss, reset, ultimatum", true, true, true, nullptr}, {"wss, reset, closed", true, true, false, reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runner runner(test_config(
        {TransportKind::RDStillway{Url::parse(c.tls ? "wss://proxy.test/ws" : "ws://proxy.test/ws").value()}}));
    WsRoad road(runner.io, c.tls);
    ConnectPaths paths = ConnectPaths::defaults();
    paths.rdstillway = road.path();
    runner.client.emplace(std::move(*runner.client).with_connect_paths(std::move(paths)));
    auto events = runner.run([&](Runner& r) -> asio::awaitable<void> {
      co_await r.until_queued(1);  // Connected
      WsPeer& peer = road.peers.at(0);
      const std::shared_ptr<TcpHold>& hold = road.holds.at(0);
      auto key = [&] {
        FastPathEvents events;
        events.push_back(pdu::input::FastPathInputEvent{pdu::input::FastPathInputEvent::KeyboardEvent{{}, 0x1e}});
        EXPECT_TRUE(r.input->try_send(RdpInputEvent{RdpInputEvent::FastPath{std::move(events)}}));
      };
      if (c.unread) {
        key();
        EXPECT_TRUE(co_await poll_until(r.io, [&] { return peer.unread() > 0; }));
      } else {
        peer.read_everything();
      }
      hold->holding = true;
      key();
      EXPECT_TRUE(co_await poll_until(r.io, [&] { return hold->write.has_value(); }));
      if (c.with_ultimatum) co_await peer.send(ultimatum(pdu::DisconnectReason::ProviderInitiated));
      peer.close();
      // The client's end has what the server sent, and the end of the connection.
      const int ended = c.unread ? TCP_CLOSE : TCP_CLOSE_WAIT;
      EXPECT_TRUE(co_await poll_until(r.io, [&] { return hold->read.has_value() && hold->tcp_state() == ended; }));
      if (!c.unread) {
        // After a FIN a write still goes out, and the peer's kernel answers it with a reset; the
        // write after that fails.
        send_held(hold);
        key();
        EXPECT_TRUE(
            co_await poll_until(r.io, [&] { return hold->write.has_value() && hold->tcp_state() == TCP_CLOSE; }));
      }
      hold->holding = false;
      send_held(hold);
    });
    expect_ended_by_the_server(events, c.with_ultimatum, c.report);
  }
}

// The frames (TPKT or fast-path) in what a client sent.
std::size_t frames_in(const Bytes& bytes) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < bytes.size(); ++count) {
    auto found = pdu::find_size(core::Bytes(bytes).subspan(pos));
    if (!found || !*found || pos + (*found)->length > bytes.size()) break;
    pos += (*found)->length;
  }
  return count;
}

// The runner over its own direct path to a TLS server on loopback.
Config loopback_config(std::uint16_t port) {
  ConfigBuilder builder = ConfigBuilder()
                              .with_destination(Destination{"127.0.0.1", port})
                              .with_username("user")
                              .with_password(auth::SecretString("secret"))
                              .with_desktop_width(kWidth)
                              .with_desktop_height(kHeight)
                              .with_credssp(false)
                              .with_dangerous_certificate_policy(true);
  builder.client_name = "client";
  builder.client_build = 1;
  builder.platform = 1;
  auto config = std::move(builder).with_client_dir("C:\\Windows").build();
  EXPECT_TRUE(config) << config.error().report();
  return std::move(*config);
}

// However and whenever the server ends the connection, the end says that the server closed or
// reset it, and at which step, and the failure stays the transport's (a session that had an
// automatic reconnection could be re-established); it is never a decoding failure.
TEST(RdpClient, AServerEndingTheConnectionIsSaidSoWithItsStep) {
  using testing::LoopbackRdpServer;
  using Ending = LoopbackRdpServer::Ending;
  constexpr std::uint8_t kFontList = 39;
  const Bytes bitmap = bitmap_pdu(1, 1);
  struct Case {
    const char* name;
    bool in_session;  // else during the connection sequence
    Ending ending;
    Bytes tail;  // sent just before the end
    const char* report;
  };
  const char* closed = "[read frame] custom error, caused by: the server closed the connection";
  const char* reset = "[read frame] custom error, caused by: the server reset the connection";
  const Case cases[] = {
      {"session, TLS closed", true, Ending::CloseTls, {}, closed},
      {"session, closed without TLS's closing message (a server that died)", true, Ending::Close, {}, closed},
      {"session, reset", true, Ending::Reset, {}, reset},
      {"session, closed inside a frame header", true, Ending::Close, {0x00}, closed},
      {"session, closed inside a frame body", true, Ending::Close, Bytes(bitmap.begin(), bitmap.begin() + 10), closed},
      {"connection sequence, closed",
       false,
       Ending::Close,
       {},
       "[read frame by hint] custom error, caused by: the server closed the connection during licensing"},
      {"connection sequence, reset",
       false,
       Ending::Reset,
       {},
       "[read frame by hint] custom error, caused by: the server reset the connection during licensing"},
  };
  tls::testing::Pki pki;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> script = testing::sequence_after_confirm();
    script.pop_back();  // a made-up first PDU
    std::function<bool(const Bytes&)> end_when = [](const Bytes& b) { return contains_share_data_type(b, kFontList); };
    if (!c.in_session) {
      // The MCS Connect Response and the Attach User Confirm; the server ends once the client
      // has answered with the Client Info PDU (its fourth frame) and waits for licensing.
      script.resize(2);
      end_when = [](const Bytes& b) { return frames_in(b) >= 4; };
    }
    Runner runner;
    LoopbackRdpServer server(runner.io, {.selected = 0x01,
                                         .carried = {},
                                         .script = script,
                                         .cert = pki.server.get(),
                                         .key = pki.server_key.get(),
                                         .end_when = end_when,
                                         .tail = c.tail,
                                         .ending = c.ending});
    runner.start_over(loopback_config(server.port()));
    auto events = runner.run([](Runner&) -> asio::awaitable<void> { co_return; });
    ASSERT_FALSE(events.empty());
    if (c.in_session) {
      EXPECT_EQ(events.front().tag(), kConnected);
      ASSERT_EQ(events.back().tag(), kSessionEnded);
      EXPECT_EQ(ended_error(events.back()), c.report);
      const auto& ended = std::get<RdpOutputEvent::SessionEnded>(events.back().value);
      ASSERT_TRUE(std::holds_alternative<session::SessionError>(ended.result));
      EXPECT_TRUE(is_transport_session_error(std::get<session::SessionError>(ended.result)));
    } else {
      ASSERT_EQ(tags(events), (std::vector<std::uint8_t>{kConnectionFailure}));
      const auto& failure = std::get<RdpOutputEvent::ConnectionFailure>(events[0].value);
      EXPECT_EQ(error::report(failure.error), c.report);
      EXPECT_TRUE(is_transport_session_error(failure.error));
    }
  }
}

// ---- automatic reconnection ----

// A Save Session Info PDU with the server's auto-reconnect cookie.
Bytes cookie_pdu(std::uint32_t logon_id) {
  pdu::LogonInfoExtended extended;
  extended.present_fields_flags = pdu::LogonExFlags::AUTO_RECONNECT_COOKIE;
  extended.auto_reconnect = pdu::ServerAutoReconnect{logon_id, {}};
  extended.auto_reconnect->random_bits[0] = 7;
  auto save = core::encode_vec(pdu::SaveSessionInfoPdu{pdu::InfoType::LogonExtended, {extended}});
  EXPECT_TRUE(save);
  return indication(1002, kIo, share_data(38, save.value_or(Bytes{})));
}

// The runner goes on the direct path with an auto-reconnect maximum of 2.
void make_reconnecting(Runner& runner) {
  runner.use_direct_path();
  runner.client.emplace(std::move(*runner.client).with_auto_reconnect_maximum(2));
}

// The first session saves the server's cookie and then loses its connection.
asio::awaitable<void> break_a_session_with_a_cookie(Runner& r) {
  (void)co_await r.next_of(kConnected);
  co_await r.servers.at(0).send(cookie_pdu(42));
  r.servers.at(0).socket.close();
}

TEST(AutoReconnect, AnAcceptedReconnectionContinuesTheSession) {
  Runner runner;
  make_reconnecting(runner);
  auto events = runner.run([](Runner& r) -> asio::awaitable<void> {
    co_await break_a_session_with_a_cookie(r);
    auto offer = co_await r.next_of(kAutoReconnectOffer);
    if (!offer) co_return;
    auto& o = std::get<RdpOutputEvent::AutoReconnectOffer>(offer->value);
    EXPECT_EQ(o.attempt, 1u);
    EXPECT_EQ(o.maximum, 2u);
    o.reply->send(AutoReconnectDecision::Reconnect);
    co_await r.advance_until([&r] { return r.connects == 2; });
    co_await r.servers.at(1).send(pointer_position_pdu(3, 4));
    (void)co_await r.next_of(kAutoReconnectSucceeded);
    // The cookie served that reconnection only: the next break ends the session.
    r.servers.at(1).socket.close();
  });
  EXPECT_EQ(runner.connects, 2);
  ASSERT_EQ(runner.cookies.size(), 2u);
  EXPECT_FALSE(runner.cookies[0]);
  ASSERT_TRUE(runner.cookies[1]);
  EXPECT_EQ(runner.cookies[1]->logon_id, 42u);
  EXPECT_EQ(runner.cookies[1]->random_bits[0], 7);
  // A reconnection is no new connection for the host.
  EXPECT_EQ(std::count(runner.taken.begin(), runner.taken.end(), kConnected), 1);
  const auto rest = tags(events);
  EXPECT_EQ(
      std::count(rest.begin(), rest.end(), kConnected) + std::count(rest.begin(), rest.end(), kAutoReconnectOffer), 0);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(ended_error(events.back()), "[read frame] custom error, caused by: the server closed the connection");
}

TEST(AutoReconnect, TwoFailedReconnectionsEndWithTheConnectError) {
  Runner runner;
  make_reconnecting(runner);
  runner.reachable = 1;
  auto events = runner.run([](Runner& r) -> asio::awaitable<void> {
    co_await break_a_session_with_a_cookie(r);
    for (std::uint32_t attempt = 1; attempt <= 2; ++attempt) {
      auto offer = co_await r.next_of(kAutoReconnectOffer);
      if (!offer) co_return;
      auto& o = std::get<RdpOutputEvent::AutoReconnectOffer>(offer->value);
      EXPECT_EQ(o.attempt, attempt);
      EXPECT_EQ(o.maximum, 2u);
      o.reply->send(AutoReconnectDecision::Reconnect);
      co_await r.advance_until([&r, attempt] { return r.connects == static_cast<int>(attempt) + 1; });
    }
  });
  EXPECT_EQ(runner.connects, 3);
  ASSERT_EQ(runner.cookies.size(), 3u);
  // Both attempts were reconnections with the saved cookie.
  EXPECT_TRUE(runner.cookies[1] && runner.cookies[2]);
  ASSERT_EQ(tags(events), (std::vector<std::uint8_t>{kConnectionFailure}));
  EXPECT_EQ(error::report(std::get<RdpOutputEvent::ConnectionFailure>(events[0].value).error),
            "[no route to host] general error");
}

TEST(AutoReconnect, AnOfferNotTakenUpEndsTheSession) {
  struct Case {
    const char* name;
    asio::awaitable<void> (*answer)(Runner&, std::optional<RdpOutputEvent>& offer);
    bool by_user;
  };
  const Case cases[] = {
      {"declined",
       [](Runner&, std::optional<RdpOutputEvent>& offer) -> asio::awaitable<void> {
         std::get<RdpOutputEvent::AutoReconnectOffer>(offer->value).reply->send(AutoReconnectDecision::Decline);
         co_return;
       },
       false},
      {"released unanswered",
       [](Runner&, std::optional<RdpOutputEvent>& offer) -> asio::awaitable<void> {
         offer.reset();
         co_return;
       },
       false},
      {"unanswered for 30 s",
       [](Runner& r, std::optional<RdpOutputEvent>&) -> asio::awaitable<void> {
         co_await r.advance_until([&r] { return r.output->queue().size() > 0; });
         EXPECT_GE(r.clock->now() - r.started, std::chrono::seconds(30));
       },
       false},
      {"accepted, then closed at once",
       [](Runner& r, std::optional<RdpOutputEvent>& offer) -> asio::awaitable<void> {
         std::get<RdpOutputEvent::AutoReconnectOffer>(offer->value).reply->send(AutoReconnectDecision::Reconnect);
         r.input->request_close();
         co_return;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runner runner;
    make_reconnecting(runner);
    auto events = runner.run([&c](Runner& r) -> asio::awaitable<void> {
      co_await break_a_session_with_a_cookie(r);
      auto offer = co_await r.next_of(kAutoReconnectOffer);
      if (!offer) co_return;
      r.started = r.clock->now();
      co_await c.answer(r, offer);
      // Held until the run ends.
      co_await r.until_queued(1);
    });
    EXPECT_EQ(runner.connects, 1);
    ASSERT_EQ(tags(events), (std::vector<std::uint8_t>{kSessionEnded}));
    if (c.by_user) {
      // The close meets the reconnection's pause: either the close or the loss that led to the
      // offer may be the one end reported, but no reconnection is made.
      EXPECT_TRUE(ended_by_user(events[0]) ||
                  ended_error(events[0]) == "[read frame] custom error, caused by: the server closed the connection")
          << ended_error(events[0]);
    } else {
      EXPECT_EQ(ended_error(events[0]), "[read frame] custom error, caused by: the server closed the connection");
    }
  }
}

// ---- the active session on its own ----

struct Session {
  asio::io_context io;
  testing::ManualClock clock;
  OutputEventSender output_sender;
  OutputEventReceiver output;
  RdpInputSender input;
  InputReceivers receivers;
  std::optional<pdu::ServerAutoReconnect> cookie;
  std::uint32_t attempt = 0;
  Socket client_socket{io};
  FakeServer server{Socket(io), {}};
  bool regions = false;

  Session() : Session(output_channel(64), RdpInputSender::channel_with_close_signal(128)) {}
  Session(std::pair<OutputEventSender, OutputEventReceiver> out, std::pair<RdpInputSender, InputReceivers> in)
      : output_sender(std::move(out.first)),
        output(std::move(out.second)),
        input(std::move(in.first)),
        receivers(std::move(in.second)) {
    asio::local::connect_pair(client_socket, server.socket);
  }

  ActiveSessionInputs inputs(bool resize_reconnect_allowed = true) {
    return ActiveSessionInputs{
        .remote_app_launch = std::nullopt,
        .output = output_sender,
        .region_updates = regions,
        .input = receivers.bounded,
        .clipboard_input = receivers.clipboard,
        .close = receivers.close,
        .graceful_close = receivers.graceful_close,
        .resize_reconnect_allowed = resize_reconnect_allowed,
        .min_input_send_interval = std::nullopt,
        .idle_keepalive = std::nullopt,
        .auto_reconnect_cookie = cookie,
        .reconnect_attempt = attempt,
        .clock = clock,
    };
  }

  // Runs the loop over `connection` with `script` beside it; the loop's result.
  template <class Script>
  std::optional<session::SessionResult<ActiveSessionIteration>> run(Script script, ActiveSessionInputs in,
                                                                    EstablishedConnection connection) {
    std::optional<session::SessionResult<ActiveSessionIteration>> result;
    auto loop = active_session(std::move(connection), in);
    run_io(io, [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto both = co_await (std::move(loop) && script(*this));
      result.emplace(std::move(both));
    });
    return result;
  }
  template <class Script>
  std::optional<session::SessionResult<ActiveSessionIteration>> run(Script script, ActiveSessionInputs in) {
    return run(std::move(script), in, connection_over(std::move(client_socket)));
  }
};

TEST(ActiveSession, HowTheLoopEnds) {
  struct Case {
    const char* name;
    asio::awaitable<void> (*script)(Session&);
    bool close_first;
    // 0 terminated by the user, 1 reconnectable, 2 fatal
    int expected;
    const char* text;
  };
  const Case cases[] = {
      {"close before the call", [](Session&) -> asio::awaitable<void> { co_return; }, true, 0, ""},
      {"end of stream between PDUs",
       [](Session& s) -> asio::awaitable<void> {
         co_await s.server.send(pointer_position_pdu(1, 1));
         s.server.socket.close();
       },
       false, 1, "[read frame] custom error, caused by: the server closed the connection"},
      {"framing that does not decode",
       [](Session& s) -> asio::awaitable<void> {
         const Bytes bad(4, 0x05);
         co_await s.server.send(bad);
       },
       false, 2, "[read frame] custom error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    if (c.close_first) s.input.request_close();
    auto result = s.run(c.script, s.inputs());
    ASSERT_TRUE(result);
    switch (c.expected) {
      case 0: {
        ASSERT_TRUE(*result);
        const auto* end = std::get_if<ActiveSessionIteration::Terminated>(&(*result)->value);
        ASSERT_TRUE(end);
        EXPECT_TRUE(std::holds_alternative<session::GracefulDisconnectReason::UserInitiated>(end->reason.value));
        EXPECT_TRUE(s.server.received.empty());
        break;
      }
      case 1: {
        ASSERT_TRUE(*result);
        const auto* end = std::get_if<ActiveSessionIteration::ReconnectableError>(&(*result)->value);
        ASSERT_TRUE(end);
        EXPECT_EQ(error::report(end->error), c.text);
        break;
      }
      default:
        ASSERT_FALSE(*result);
        EXPECT_EQ(error::report(result->error()).rfind(c.text, 0), 0u) << error::report(result->error());
    }
  }
}

TEST(ActiveSession, FramesAndRegions) {
  for (bool regions : {false, true}) {
    SCOPED_TRACE(regions ? "regions" : "frames");
    Session s;
    s.regions = regions;
    std::vector<RdpOutputEvent> seen;
    auto result = s.run(
        [&seen](Session& s) -> asio::awaitable<void> {
          co_await s.server.send(bitmap_pdu(2, 3));
          auto first = co_await s.output.recv();
          seen.push_back(std::move(*first));
          co_await s.server.send(bitmap_pdu(5, 1));
          auto second = co_await s.output.recv();
          seen.push_back(std::move(*second));
          s.input.request_close();
        },
        s.inputs());
    ASSERT_TRUE(result && *result);
    ASSERT_EQ(seen.size(), 2u);
    const std::uint32_t painted = 0x001E140A;  // red 30, green 20, blue 10
    if (!regions) {
      const auto& frame = std::get<RdpOutputEvent::Frame>(seen[1].value);
      ASSERT_EQ(frame.pixels.size(), std::size_t{kWidth} * kHeight);
      EXPECT_EQ(frame.pixels[3 * kWidth + 2], painted);
      EXPECT_EQ(frame.pixels[1 * kWidth + 5], painted);
      EXPECT_EQ(frame.pixels[0], 0u);
    } else {
      // The first delivery is the whole image; later ones only what changed.
      const auto& whole = std::get<RdpOutputEvent::Region>(seen[0].value);
      EXPECT_EQ(whole.pixels.size(), std::size_t{kWidth} * kHeight);
      EXPECT_EQ(whole.pixels[3 * kWidth + 2], painted);
      EXPECT_EQ(whole.pixels[0], 0u);
      const auto& changed = std::get<RdpOutputEvent::Region>(seen[1].value);
      EXPECT_EQ((std::array<int, 4>{changed.left, changed.top, changed.right, changed.bottom}),
                (std::array<int, 4>{5, 1, 5, 1}));
      EXPECT_EQ(changed.pixels, (PixelBuffer{painted}));
      EXPECT_EQ(changed.desktop_width, kWidth);
    }
  }
}

// The host takes nothing for several passes: each new frame is packed into the storage of one it
// never took, which shows an older picture. The frame finally taken still shows every change.
TEST(ActiveSession, AFrameNeverTakenIsBroughtUpToDateWithEveryChange) {
  Session s;
  const std::array<std::pair<std::uint16_t, std::uint16_t>, 5> painted{{{2, 3}, {5, 1}, {9, 6}, {0, 0}, {15, 7}}};
  std::optional<RdpOutputEvent::Frame> frame;
  auto result = s.run(
      [&](Session& s) -> asio::awaitable<void> {
        for (auto [x, y] : painted) co_await s.server.send(bitmap_pdu(x, y));
        // The loop takes the server's PDUs in order: once the position is out, so are the frames.
        co_await s.server.send(pointer_position_pdu(1, 1));
        (void)co_await s.output.slot(2).recv();
        if (auto latest = s.output.slot(0).try_take()) {
          if (auto* f = std::get_if<RdpOutputEvent::Frame>(&latest->value)) frame = std::move(*f);
        }
        s.input.request_close();
      },
      s.inputs());
  ASSERT_TRUE(result && *result);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->pixels.size(), std::size_t{kWidth} * kHeight);
  PixelBuffer expected(frame->pixels.size(), 0);
  for (auto [x, y] : painted) expected[std::size_t{y} * kWidth + x] = 0x001E140A;
  EXPECT_EQ(frame->pixels, expected);
}

TEST(ActiveSession, RegionsAfterAReactivationStartWithTheWholeNewImage) {
  Session s;
  s.regions = true;
  std::vector<RdpOutputEvent::Region> seen;
  auto connection = connection_over(std::move(s.client_socket));
  connector::Config activation;
  activation.desktop_size = {32, 16};
  connection.result.activation_factory = connector::ConnectionActivationFactory{activation, kIo, kUser, false};
  // Deactivate All, then a Demand Active and the server's Font Map (the rest of the finalization
  // is the client's).
  namespace t = connector::testing;
  const std::vector<Bytes> reactivation{
      t::share_control(kIo, 0x10000, pdu::ServerDeactivateAll{}),
      t::share_control(kIo, 0x10000,
                       pdu::ServerDemandActive{
                           pdu::DemandActive{"RDP",
                                             {pdu::CapabilitySet{pdu::capability_sets::VirtualChannel{
                                                 pdu::capability_sets::VirtualChannelFlags::NO_COMPRESSION, 1600}}}}}),
      t::share_data(kIo, 0x10000, pdu::ShareDataPdu::font_map(pdu::FontPdu::default_font_map())),
  };
  auto script = [&seen, &reactivation](Session& s) -> asio::awaitable<void> {
    auto next_region = [&s, &seen]() -> asio::awaitable<void> {
      for (;;) {
        auto event = co_await s.output.recv();
        if (auto* region = std::get_if<RdpOutputEvent::Region>(&event->value)) {
          seen.push_back(std::move(*region));
          co_return;
        }
      }
    };
    co_await s.server.send(bitmap_pdu(2, 3));
    co_await next_region();
    co_await s.server.send(bitmap_pdu(4, 4));
    co_await next_region();
    for (const Bytes& pdu : reactivation) co_await s.server.send(pdu);
    co_await s.server.send(bitmap_pdu(1, 1));
    co_await next_region();
    s.input.request_close();
  };
  auto result = s.run(script, s.inputs(), std::move(connection));
  ASSERT_TRUE(result && *result) << (result && !*result ? error::report(result->error()) : "");
  ASSERT_EQ(seen.size(), 3u);
  auto rect = [](const RdpOutputEvent::Region& r) {
    return std::array<int, 6>{r.left, r.top, r.right, r.bottom, r.desktop_width, r.desktop_height};
  };
  EXPECT_EQ(rect(seen[0]), (std::array<int, 6>{0, 0, kWidth - 1, kHeight - 1, kWidth, kHeight}));
  EXPECT_EQ(rect(seen[1]), (std::array<int, 6>{4, 4, 4, 4, kWidth, kHeight}));
  // The reactivation replaced the image: the next delivery is the whole image at its new size.
  EXPECT_EQ(rect(seen[2]), (std::array<int, 6>{0, 0, 31, 15, 32, 16}));
}

// Servers go on sending updates during a reactivation, before the client has finished it. They
// are decoded in arrival order: the second pointer update below is compressed against the history
// of the first, which came inside the sequence. An update after the Demand Active is at the new
// desktop size and is drawn on the new image, shown once the sequence ends; one before it went
// with the old image, and only then is the whole desktop asked for again (xrdp repaints such a
// request short of its right and bottom edge).
TEST(ActiveSession, UpdatesDuringAReactivationKeepTheBulkHistoryAndReachTheNewImage) {
  for (const bool before_demand : {false, true}) {
    SCOPED_TRACE(before_demand ? "updates before the Demand Active" : "updates after the Demand Active");
    Session s;
    auto connection = connection_over(std::move(s.client_socket));
    connection.result.compression_type = pdu::CompressionType::K64;
    connector::Config activation;
    activation.desktop_size = {32, 16};
    activation.enable_server_pointer = true;
    connection.result.activation_factory = connector::ConnectionActivationFactory{activation, kIo, kUser, false};

    // Pointer position (5, 6) as MPPC literals; then (7, 6): a literal and a copy of three bytes
    // from the first update.
    auto compressed_position = [](auto write) {
      bulk::testing::MppcWriter w;
      write(w);
      return fp_pdu(fp_update(8, 0, w.finish(), 0x21));
    };
    const Bytes first = compressed_position([](auto& w) {
      for (std::uint8_t b : {5, 0, 6, 0}) w.literal(b);
    });
    const Bytes second = compressed_position([](auto& w) {
      w.literal(7);
      w.offset64k(4);
      w.length(3);
    });
    namespace t = connector::testing;
    namespace caps = pdu::capability_sets;
    caps::General general;
    general.refresh_rect_support = true;
    const Bytes deactivate = t::share_control(kIo, 0x10000, pdu::ServerDeactivateAll{});
    const Bytes demand = t::share_control(
        kIo, 0x10000,
        pdu::ServerDemandActive{pdu::DemandActive{
            "RDP",
            {pdu::CapabilitySet{general},
             pdu::CapabilitySet{caps::VirtualChannel{caps::VirtualChannelFlags::NO_COMPRESSION, 1600}}}}});
    const Bytes font_map = t::share_data(kIo, 0x10000, pdu::ShareDataPdu::font_map(pdu::FontPdu::default_font_map()));

    constexpr std::uint8_t kFontList = 39, kRefreshRect = 33, kShutdownRequest = 36;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> positions;
    std::optional<std::size_t> font_list, refresh_rect;
    std::optional<RdpOutputEvent::Frame> frame;
    auto script = [&](Session& s) -> asio::awaitable<void> {
      auto next_position = [&]() -> asio::awaitable<void> {
        for (;;) {
          auto event = co_await s.output.recv();
          if (!event) co_return;
          if (auto* p = std::get_if<RdpOutputEvent::PointerPosition>(&event->value)) {
            positions.emplace_back(p->x, p->y);
            co_return;
          }
          if (auto* f = std::get_if<RdpOutputEvent::Frame>(&event->value)) frame = std::move(*f);
        }
      };
      co_await s.server.send(deactivate);
      if (!before_demand) co_await s.server.send(demand);
      co_await s.server.send(first);
      co_await s.server.send(bitmap_pdu(10, 6));
      if (before_demand) co_await s.server.send(demand);
      co_await s.server.send(font_map);
      co_await next_position();
      co_await s.server.send(second);
      co_await next_position();
      if (auto latest = s.output.slot(0).try_take()) {
        if (auto* f = std::get_if<RdpOutputEvent::Frame>(&latest->value)) frame = std::move(*f);
      }
      s.input.request_graceful_close();
      EXPECT_TRUE(
          co_await s.server.read_until([&](const Bytes& b) { return contains_share_data_type(b, kShutdownRequest); }));
      font_list = find_share_data_type(s.server.received, kFontList);
      refresh_rect = find_share_data_type(s.server.received, kRefreshRect);
      co_await s.server.send(ultimatum(pdu::DisconnectReason::ProviderInitiated));
    };
    auto result = s.run(script, s.inputs(), std::move(connection));
    ASSERT_TRUE(result && *result) << (result && !*result ? error::report(result->error()) : "");
    EXPECT_EQ(positions, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{5, 6}, {7, 6}}));
    if (before_demand) {
      // Nothing is shown of the new image until the server answers the redraw request.
      EXPECT_FALSE(frame);
    } else {
      // Shown as soon as the sequence ends, without waiting for the server's next update.
      ASSERT_TRUE(frame);
      ASSERT_EQ(frame->width, 32);
      ASSERT_EQ(frame->height, 16);
      EXPECT_EQ(frame->pixels[6 * 32 + 10], 0x001E140Au);
    }
    ASSERT_TRUE(font_list);
    EXPECT_EQ(refresh_rect.has_value(), before_demand);
    if (refresh_rect) {
      EXPECT_LT(*font_list, *refresh_rect);
    }
  }
}

// xrdp sends its RemoteFX headers once, with the first frame after its Demand Active, and that
// frame may come before its Font Map. The frames after the sequence carry no headers and are
// decoded with the ones that came inside it, instead of ending the session.
TEST(ActiveSession, RemoteFxHeadersSentDuringAReactivationServeTheFramesAfterIt) {
  // An independent encoder's stream of two 64 × 64 frames: the headers and frame 0, then frame 1
  // alone, split after the first frame's end block. It lives with the decoder's tests.
  const std::string fixtures = ORVEX_TEST_DATA_DIR "/../../src/tessel/session/testdata/";
  const Bytes stream = session::testing::read_file(fixtures + "rfx_rlgr3_two_frames_64x64.rfx");
  const Bytes reference = session::testing::read_file(fixtures + "rfx_rlgr3_two_frames_64x64.rgba");
  ASSERT_EQ(reference.size(), 64u * 64 * 4);
  std::size_t split = 0;
  while (split + 6 <= stream.size()) {
    const unsigned type = stream[split] | (stream[split + 1] << 8);
    split += stream[split + 2] | (stream[split + 3] << 8) | (stream[split + 4] << 16) |
             (std::size_t{stream[split + 5]} << 24);
    if (type == 0xCCC5) break;
  }
  ASSERT_LT(split, stream.size());
  auto surface_bits = [](std::span<const std::uint8_t> rfx) {
    Bytes command;
    put_u16(command, 6);  // stream surface bits
    for (std::uint16_t v : {0, 0, 64, 64}) put_u16(command, v);
    command.insert(command.end(), {32, 0, 0, 3});  // 32 bpp, RemoteFX
    put_u16(command, 64);
    put_u16(command, 64);
    put_u32(command, static_cast<std::uint32_t>(rfx.size()));
    command.insert(command.end(), rfx.begin(), rfx.end());
    return fp_pdu(fp_update(4, 0, command));
  };
  const Bytes headers_and_first = surface_bits(std::span(stream).first(split));
  const Bytes second = surface_bits(std::span(stream).subspan(split));

  for (const bool offered : {false, true}) {
    SCOPED_TRACE(offered ? "RemoteFX offered" : "RemoteFX not offered");
    Session s;
    auto connection = connection_over(std::move(s.client_socket));
    connector::Config activation;
    activation.desktop_size = {64, 64};
    activation.enable_server_pointer = true;
    connection.result.activation_factory = connector::ConnectionActivationFactory{activation, kIo, kUser, false};
    namespace t = connector::testing;
    const Bytes deactivate = t::share_control(kIo, 0x10000, pdu::ServerDeactivateAll{});
    const Bytes demand = t::share_control(kIo, 0x10000,
                                          pdu::ServerDemandActive{pdu::DemandActive{
                                              "RDP",
                                              {pdu::CapabilitySet{pdu::capability_sets::VirtualChannel{
                                                  pdu::capability_sets::VirtualChannelFlags::NO_COMPRESSION, 1600}}}}});
    const Bytes font_map = t::share_data(kIo, 0x10000, pdu::ShareDataPdu::font_map(pdu::FontPdu::default_font_map()));

    std::optional<RdpOutputEvent::Frame> frame;
    // With RemoteFX offered, the decoder's workers are made before the first frame (and before the
    // reactivation): nothing a frame shows may change.
    ActiveSessionInputs in = s.inputs();
    in.remotefx_offered = offered;
    auto result = s.run(
        [&](Session& s) -> asio::awaitable<void> {
          for (const Bytes* pdu : {&deactivate, &demand, &headers_and_first, &font_map, &second})
            co_await s.server.send(*pdu);
          // The loop takes the server's PDUs in order: once the position is out, so are the frames.
          co_await s.server.send(pointer_position_pdu(1, 1));
          for (;;) {
            auto event = co_await s.output.recv();
            if (!event || std::holds_alternative<RdpOutputEvent::PointerPosition>(event->value)) break;
            if (auto* f = std::get_if<RdpOutputEvent::Frame>(&event->value)) frame = std::move(*f);
          }
          if (auto latest = s.output.slot(0).try_take()) {
            if (auto* f = std::get_if<RdpOutputEvent::Frame>(&latest->value)) frame = std::move(*f);
          }
          s.input.request_close();
        },
        in, std::move(connection));
    ASSERT_TRUE(result && *result) << (result && !*result ? error::report(result->error()) : "");
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->width, 64);
    ASSERT_EQ(frame->height, 64);
    // The picture is the second frame's, as the encoder reconstructed it (within one colour step).
    for (std::size_t i = 0; i < frame->pixels.size(); i += 37) {
      const std::uint32_t p = frame->pixels[i];
      EXPECT_NEAR(int((p >> 16) & 0xff), reference[i * 4], 1) << i;
      EXPECT_NEAR(int((p >> 8) & 0xff), reference[i * 4 + 1], 1) << i;
      EXPECT_NEAR(int(p & 0xff), reference[i * 4 + 2], 1) << i;
    }
  }
}

// A server names a pointer shape by its cache index once it has sent it, through any number of
// reactivations: xrdp sends shapes just before its Deactivate All and during the reactivation, and
// afterwards only their indexes. Each index shows the shape last sent under it.
TEST(ActiveSession, PointerShapesOutliveAReactivation) {
  // A 1 × 1 pointer at 32 bpp; the hot spot tells the shapes apart.
  auto new_pointer = [](std::uint16_t index, std::uint16_t hot_spot) {
    Bytes data;
    for (std::uint16_t v : {std::uint16_t{32}, index, hot_spot, hot_spot, std::uint16_t{1}, std::uint16_t{1},
                            std::uint16_t{2}, std::uint16_t{4}})
      put_u16(data, v);
    data.insert(data.end(), {0x10, 0x20, static_cast<std::uint8_t>(hot_spot), 0xFF});  // XOR mask
    data.insert(data.end(), {0x00, 0x00});                                             // AND mask
    return fp_pdu(fp_update(11, 0, data));
  };
  auto cached_pointer = [](std::uint16_t index) {
    Bytes data;
    put_u16(data, index);
    return fp_pdu(fp_update(10, 0, data));
  };

  Session s;
  auto connection = connection_over(std::move(s.client_socket));
  connector::Config activation;
  activation.desktop_size = {kWidth, kHeight};
  activation.enable_server_pointer = true;
  connection.result.activation_factory = connector::ConnectionActivationFactory{activation, kIo, kUser, false};
  namespace t = connector::testing;
  const Bytes deactivate = t::share_control(kIo, 0x10000, pdu::ServerDeactivateAll{});
  const Bytes demand = plain_demand_active();
  const Bytes font_map = t::share_data(kIo, 0x10000, pdu::ShareDataPdu::font_map(pdu::FontPdu::default_font_map()));

  // Index 2 is sent before the Deactivate All, 3 before the Demand Active, 4 after it; each with
  // its index as its hot spot.
  std::map<std::uint16_t, std::shared_ptr<const graphics::DecodedPointer>> sent, named_after;
  auto script = [&](Session& s) -> asio::awaitable<void> {
    std::uint16_t marker = 0;
    // The pointer appearance that `pdu` leaves, if any: the loop takes the server's PDUs in order,
    // so once the position sent after it is out, so is the appearance.
    auto shown_after = [&](const Bytes& pdu) -> asio::awaitable<std::shared_ptr<const graphics::DecodedPointer>> {
      (void)s.output.slot(1).try_take();
      co_await s.server.send(pdu);
      co_await s.server.send(pointer_position_pdu(++marker, 0));
      for (;;) {
        auto position = co_await s.output.slot(2).recv();
        if (!position) co_return nullptr;
        const auto* p = std::get_if<RdpOutputEvent::PointerPosition>(&position->value);
        if (p && p->x == marker) break;
      }
      auto appearance = s.output.slot(1).try_take();
      if (!appearance) co_return nullptr;
      const auto& kind = std::get<LatestPayload::Pointer>(appearance->value).kind;
      const auto* bitmap = std::get_if<RdpOutputEvent::PointerBitmap>(&kind);
      co_return bitmap ? bitmap->pointer : nullptr;
    };
    sent[2] = co_await shown_after(new_pointer(2, 2));
    co_await s.server.send(deactivate);
    sent[3] = co_await shown_after(new_pointer(3, 3));
    co_await s.server.send(demand);
    sent[4] = co_await shown_after(new_pointer(4, 4));
    co_await s.server.send(font_map);
    for (std::uint16_t index : {2, 3, 4}) named_after[index] = co_await shown_after(cached_pointer(index));
    s.input.request_close();
  };
  auto result = s.run(script, s.inputs(), std::move(connection));
  ASSERT_TRUE(result && *result) << (result && !*result ? error::report(result->error()) : "");
  for (std::uint16_t index : {2, 3, 4}) {
    SCOPED_TRACE(::testing::Message() << "index " << index);
    ASSERT_TRUE(sent[index]) << "the new pointer showed nothing";
    EXPECT_EQ(sent[index]->hotspot_x, index);
    ASSERT_TRUE(named_after[index]) << "the cached pointer showed nothing";
    EXPECT_EQ(*named_after[index], *sent[index]);
  }
}

TEST(ActiveSession, GracefulCloseBeforeTheCallWritesOneShutdownRequest) {
  Session s;
  s.input.request_graceful_close();
  auto result = s.run(
      [](Session& s) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await s.server.read_until([](const Bytes& b) { return contains_share_data_type(b, 36); }));
        const std::size_t first = s.server.received.size();
        s.input.request_graceful_close();
        co_await s.server.send(pointer_position_pdu(1, 1));
        (void)co_await s.output.recv();
        EXPECT_EQ(s.server.received.size(), first);
        co_await s.server.send(ultimatum(pdu::DisconnectReason::ProviderInitiated));
      },
      s.inputs());
  ASSERT_TRUE(result && *result);
  const auto* end = std::get_if<ActiveSessionIteration::Terminated>(&(*result)->value);
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<session::GracefulDisconnectReason::ServerInitiated>(end->reason.value));
}

TEST(ActiveSession, IdleKeepaliveMovesThePointerWhereItLastWas) {
  Session s;
  ActiveSessionInputs in = s.inputs();
  in.idle_keepalive = std::chrono::milliseconds(500);  // ticks every second
  auto result = s.run(
      [](Session& s) -> asio::awaitable<void> {
        s.clock.advance(std::chrono::milliseconds(1000));
        // A fast-path input PDU: one event, a mouse move (0x0800) at the desktop's centre (8, 4).
        const Bytes expected{0x04, 0x08, 0x08, 0x08, 0x00, 0x04, 0x00};
        EXPECT_TRUE(co_await s.server.read_until([&](const Bytes& b) {
          return std::search(b.begin(), b.end(), expected.begin() + 2, expected.end()) != b.end();
        }));
        s.input.request_close();
      },
      in);
  ASSERT_TRUE(result && *result);
}

// ---- packing ----

TEST(PackDesktopUpdate, ChecksAndPixels) {
  auto image = session::DecodedImage::create(graphics::PixelFormat::RgbA32, 4, 3).value();
  struct Case {
    std::uint16_t width, height;
    pdu::InclusiveRectangle rect;
    const char* error;
  };
  const Case cases[] = {
      {4, 3, {{0, 0, 3, 2}}, nullptr},
      {4, 3, {{1, 1, 1, 1}}, nullptr},
      {4, 3, {{0, 0, 4, 2}}, "desktop update exceeds framebuffer bounds"},
      {4, 3, {{2, 2, 1, 0}}, "invalid desktop update horizontal bounds"},
      {4, 3, {{0, 2, 1, 0}}, "invalid desktop update vertical bounds"},
      {0, 3, {{0, 0, 65535, 2}}, "invalid desktop update horizontal bounds"},
      {8, 3, {{0, 0, 7, 2}}, "desktop update source row is out of bounds"},
  };
  for (const Case& c : cases) {
    auto packed = pack_desktop_update(image, c.width, c.height, c.rect);
    if (c.error == nullptr) {
      ASSERT_TRUE(packed) << error::report(packed.error());
      EXPECT_EQ(packed->pixels.size(), std::size_t{c.rect.width()} * c.rect.height());
    } else {
      ASSERT_FALSE(packed);
      EXPECT_STREQ(packed.error().context(), c.error);
    }
  }
}

TEST(PackDesktopUpdate, RepackingRectanglesIntoAWholeFrame) {
  auto image = session::DecodedImage::create(graphics::PixelFormat::RgbA32, 4, 3).value();
  const std::uint8_t red[] = {0xFF, 0, 0, 0};
  ASSERT_TRUE(image.apply_rgba32(red, pdu::InclusiveRectangle{{1, 1, 1, 1}}, false));
  struct Case {
    const char* name;
    std::size_t frame_size;
    std::vector<pdu::InclusiveRectangle> rects;
    const char* error;
  };
  const Case cases[] = {
      {"changed pixel", 12, {{{1, 1, 1, 1}}}, nullptr},
      {"no rectangles", 12, {}, nullptr},
      {"not a whole frame", 11, {{{1, 1, 1, 1}}}, "packed desktop update is inconsistent"},
      {"outside the frame", 12, {{{1, 1, 1, 1}}, {{0, 0, 4, 0}}}, "desktop update exceeds framebuffer bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PixelBuffer frame(c.frame_size, 0x00ABCDEF);
    auto packed = repack_desktop_rectangles(image, 4, 3, c.rects, frame);
    if (c.error == nullptr) {
      ASSERT_TRUE(packed) << error::report(packed.error());
      // Only the rectangles are written; the rest keeps what the frame held.
      PixelBuffer expected(12, 0x00ABCDEF);
      if (!c.rects.empty()) expected[5] = 0x00FF0000;
      EXPECT_EQ(frame, expected);
    } else {
      ASSERT_FALSE(packed);
      EXPECT_STREQ(packed.error().context(), c.error);
      EXPECT_TRUE(frame.empty());
    }
  }
}

TEST(PackDesktopUpdate, BytesBecomeBgrWithZeroAlphaInEveryPath) {
  const std::uint8_t one[] = {0x11, 0x22, 0x33, 0x44};
  std::uint32_t packed = 0;
  pack_pixels(one, &packed, 1);
  std::uint8_t bytes[4];
  std::memcpy(bytes, &packed, 4);
  EXPECT_EQ((std::array<std::uint8_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]}),
            (std::array<std::uint8_t, 4>{0x33, 0x22, 0x11, 0x00}));
  // Every length around the vector widths agrees with the reference.
  std::vector<std::uint8_t> source(4 * 70);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::size_t n = 0; n <= 70; ++n) {
    std::vector<std::uint32_t> fast(n + 1, 0xDEADBEEF), reference(n + 1, 0xDEADBEEF);
    pack_pixels(source.data(), fast.data(), n);
    pack_pixels_scalar(source.data(), reference.data(), n);
    EXPECT_EQ(fast, reference) << n;
  }
}

// ---- read classifiers ----

TEST(ReadErrors, TransportFailuresAndMalformedPdus) {
  const async::IoError end(async::IoErrorKind::UnexpectedEof, "not enough bytes");
  const auto framing =
      async::IoError::with_inner(async::IoErrorKind::Other, core::other_err<core::DecodeError>("find_size", "bad"));
  EXPECT_TRUE(is_transport_read_error(end));
  EXPECT_FALSE(is_transport_read_error(framing));
  // The I/O error may sit deep in the chain.
  auto deep = connector::ConnectorErrorExt::custom(
      "outer",
      connector::ConnectorErrorExt::custom("inner", async::IoError(async::IoErrorKind::ConnectionReset, "reset")));
  EXPECT_TRUE(is_transport_session_error(deep));
  EXPECT_FALSE(is_transport_session_error(connector::ConnectorErrorExt::general("no I/O here")));
  EXPECT_FALSE(is_transport_session_error(connector::ConnectorErrorExt::custom(
      "outer",
      async::IoError::with_inner(async::IoErrorKind::Other, core::other_err<core::DecodeError>("find_size", "bad")))));
}

// ---- the clipboard channel in the session loop ----

using cliprdr::ClipboardMessage;
namespace cf = cliprdr;

constexpr std::uint32_t kUnicodeText = 13;
constexpr std::uint32_t kServerFileList = 0xC079;  // the server's id of "FileGroupDescriptorW" in the examples
constexpr std::uint32_t kLongNames = 0x2, kFiles = 0x4, kLocks = 0x10;
constexpr std::uint16_t kCapabilities = 7, kTemporaryDirectory = 6, kFormatList = 2, kFormatListResponse = 3,
                        kFormatDataResponse = 5, kFileContentsRequest = 8, kLock = 10, kUnlock = 11;

// A message of the protocol examples (hex pairs, '#' lines are comments).
Bytes clipboard_example(const std::string& name) {
  std::ifstream in(std::string(ORVEX_TEST_DATA_DIR) + "/protocol-examples/ms-rdpeclip/" + name);
  EXPECT_TRUE(in) << name;
  Bytes out;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) continue;
    std::istringstream hex(line);
    for (std::string pair; hex >> pair;) out.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
  }
  return out;
}

Bytes utf16(std::string_view ascii) {
  Bytes out;
  for (char c : ascii) out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
  return out;
}

// msgType, msgFlags and dataLen before a body.
Bytes clip_pdu(std::uint16_t type, std::uint16_t flags, const Bytes& body) {
  Bytes out;
  put_u16(out, type);
  put_u16(out, flags);
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// One whole clipboard message from the server on its channel.
Bytes on_clipboard(const Bytes& message) {
  Bytes data;
  put_u32(data, static_cast<std::uint32_t>(message.size()));
  put_u32(data, 0x3);  // FIRST | LAST
  data.insert(data.end(), message.begin(), message.end());
  return session::testing::indication(1002, kCliprdr, data);
}

Bytes server_capabilities(std::uint32_t flags) {
  Bytes body{1, 0, 0, 0, 1, 0, 12, 0, 2, 0, 0, 0};  // one general set, version 2
  put_u32(body, flags);
  return clip_pdu(kCapabilities, 0, body);
}

const Bytes kMonitorReady = {1, 0, 0, 0, 0, 0, 0, 0};

// A Format List with long names.
Bytes server_format_list(const std::vector<std::pair<std::uint32_t, std::string>>& formats) {
  Bytes body;
  for (const auto& [id, name] : formats) {
    put_u32(body, id);
    Bytes wide = utf16(name);
    body.insert(body.end(), wide.begin(), wide.end());
    body.insert(body.end(), {0, 0});
  }
  return clip_pdu(kFormatList, 0, body);
}

// (Built outside the coroutines: g++ 12 cannot keep an initializer list of strings in a coroutine
// frame.)
Bytes text_and_files_offered() {
  return server_format_list({{kUnicodeText, ""}, {kServerFileList, "FileGroupDescriptorW"}, {0xC07A, "FileContents"}});
}
Bytes files_offered() { return server_format_list({{kServerFileList, "FileGroupDescriptorW"}}); }
Bytes text_offered() { return server_format_list({{kUnicodeText, ""}}); }

Bytes server_format_data_request(std::uint32_t format) {
  Bytes body;
  put_u32(body, format);
  return clip_pdu(4, 0, body);
}

// A file list of 44-byte files, in the layout of the examples.
Bytes server_file_list(const std::vector<std::string>& names) {
  Bytes body;
  put_u32(body, static_cast<std::uint32_t>(names.size()));
  for (const auto& name : names) {
    put_u32(body, 0x4064);  // attributes, size, write time, progress UI
    body.insert(body.end(), 32, 0);
    put_u32(body, 0x20);
    body.insert(body.end(), 16, 0);
    body.insert(body.end(), {0x08, 0x5d, 0x30, 0x2c, 0xf3, 0x55, 0xca, 0x01});
    put_u32(body, 0);
    put_u32(body, 44);
    Bytes wide = utf16(name);
    wide.resize(520, 0);
    body.insert(body.end(), wide.begin(), wide.end());
  }
  return clip_pdu(kFormatDataResponse, 1, body);
}

Bytes server_files(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 1; i <= count; ++i) names.push_back("File" + std::to_string(i) + ".txt");
  return server_file_list(names);
}

Bytes server_file_contents_request(std::uint32_t stream, std::uint32_t index) {
  Bytes body;
  for (std::uint32_t v : {stream, index, 1u, 0u, 0u, 8u}) put_u32(body, v);  // SIZE
  return clip_pdu(kFileContentsRequest, 0, body);
}

Bytes server_lock(std::uint16_t type, std::uint32_t id) {
  Bytes body;
  put_u32(body, id);
  return clip_pdu(type, 0, body);
}

std::uint16_t type_of(const Bytes& message) {
  return message.size() < 2 ? 0 : static_cast<std::uint16_t>(message[0] | message[1] << 8);
}
std::uint32_t u32_at(const Bytes& message, std::size_t at) {
  return message[at] | message[at + 1] << 8 | message[at + 2] << 16 | static_cast<std::uint32_t>(message[at + 3]) << 24;
}

// The whole messages of one static channel in what the client wrote, reassembled from their chunks.
std::vector<Bytes> channel_messages(const Bytes& written, std::uint16_t channel) {
  std::vector<Bytes> messages;
  Bytes partial;
  for (std::size_t at = 0; at + 4 <= written.size();) {
    std::size_t length = 0;
    if (written[at] == 0x03) {
      length = static_cast<std::size_t>(written[at + 2] << 8 | written[at + 3]);
    } else {  // fast path
      length = written[at + 1];
      if (length & 0x80) length = (length & 0x7f) << 8 | written[at + 2];
    }
    if (length == 0 || at + length > written.size()) break;
    const Bytes frame(written.begin() + static_cast<std::ptrdiff_t>(at),
                      written.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    if (frame[0] != 0x03) continue;
    auto request = core::decode<pdu::X224<pdu::SendDataRequest>>(frame);
    if (!request || request->body.channel_id != channel) continue;
    const auto data = request->body.user_data.bytes();
    if (data.size() < 8) continue;
    const std::uint32_t flags = data[4] | data[5] << 8 | data[6] << 16 | static_cast<std::uint32_t>(data[7]) << 24;
    if (flags & 0x1) partial.clear();
    partial.insert(partial.end(), data.begin() + 8, data.end());
    if (flags & 0x2) messages.push_back(std::exchange(partial, {}));
  }
  return messages;
}

std::vector<Bytes> clipboard_messages(const Bytes& written) { return channel_messages(written, kCliprdr); }

std::vector<std::uint16_t> types_of(const std::vector<Bytes>& messages) {
  std::vector<std::uint16_t> types;
  for (const auto& m : messages) types.push_back(type_of(m));
  return types;
}

// What the clipboard back end was told, and when (milliseconds of the session clock).
struct BackendSeen {
  bool ready = false;
  std::vector<std::uint32_t> locks, unlocks;
  std::vector<cf::FormatDataRequest> data_requests;
  std::vector<cf::FileContentsRequest> contents_requests;
  struct Response {
    std::uint32_t stream_id;
    bool is_error;
    std::uint64_t at_ms;
  };
  std::vector<Response> contents_responses;
  std::optional<std::size_t> remote_files;
  std::optional<std::uint32_t> remote_files_lock;
  std::string offered_text;
  int backends_built = 0;
};

// Announces an empty clipboard when the server asks, answers a request for text with
// `offered_text`, records the rest; its clock is the session's.
class ScriptedBackend final : public cf::CliprdrBackend {
 public:
  ScriptedBackend(std::shared_ptr<BackendSeen> seen, RdpInputSender input, std::shared_ptr<testing::ManualClock> clock)
      : seen_(std::move(seen)), input_(std::move(input)), clock_(std::move(clock)) {}
  std::string debug() const override { return "ScriptedBackend"; }
  std::string_view temporary_directory() override { return ".cliprdr"; }
  cf::ClipboardGeneralCapabilityFlags client_capabilities() override {
    return cf::ClipboardGeneralCapabilityFlags(kFiles | kLocks);
  }
  void on_ready() override { seen_->ready = true; }
  void on_request_format_list() override {
    EXPECT_TRUE(input_.send_clipboard(ClipboardMessage{ClipboardMessage::InitiateCopy{}}));
  }
  void on_process_negotiated_capabilities(cf::ClipboardGeneralCapabilityFlags) override {}
  void on_remote_copy(std::span<const cf::ClipboardFormat>) override {}
  void on_format_data_request(cf::FormatDataRequest request) override {
    seen_->data_requests.push_back(request);
    if (request.format.value == kUnicodeText) {
      EXPECT_TRUE(input_.send_clipboard(ClipboardMessage{
          ClipboardMessage::FormatData{cf::FormatDataResponse::new_unicode_string(seen_->offered_text)}}));
    }
  }
  void on_format_data_response(cf::FormatDataResponse) override {}
  void on_file_contents_request(cf::FileContentsRequest request) override {
    seen_->contents_requests.push_back(request);
  }
  void on_file_contents_response(cf::FileContentsResponse response) override {
    seen_->contents_responses.push_back({response.stream_id, response.is_error, now_ms()});
  }
  void on_lock(cf::LockDataId id) override { seen_->locks.push_back(id.value); }
  void on_unlock(cf::LockDataId id) override { seen_->unlocks.push_back(id.value); }
  void on_remote_file_list(std::span<const cf::FileDescriptor> files, std::optional<std::uint32_t> lock) override {
    seen_->remote_files = files.size();
    seen_->remote_files_lock = lock;
  }
  std::uint64_t now_ms() override {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch()).count());
  }

 private:
  std::shared_ptr<BackendSeen> seen_;
  RdpInputSender input_;
  std::shared_ptr<testing::ManualClock> clock_;
};

class ScriptedBackendFactory final : public CliprdrBackendFactory {
 public:
  ScriptedBackendFactory(std::shared_ptr<BackendSeen> seen, RdpInputSender input,
                         std::shared_ptr<testing::ManualClock> clock)
      : seen_(std::move(seen)), input_(std::move(input)), clock_(std::move(clock)) {}
  std::unique_ptr<CliprdrBackend> build_cliprdr_backend() override {
    ++seen_->backends_built;
    return std::make_unique<ScriptedBackend>(seen_, input_, clock_);
  }

 private:
  std::shared_ptr<BackendSeen> seen_;
  RdpInputSender input_;
  std::shared_ptr<testing::ManualClock> clock_;
};

// Collects what the default logger writes while it lives.
class LogCapture {
 public:
  LogCapture() : level_(spdlog::default_logger()->level()) {
    spdlog::default_logger()->sinks().push_back(sink_);
    spdlog::default_logger()->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    std::erase(spdlog::default_logger()->sinks(), sink_);
    spdlog::default_logger()->set_level(level_);
  }
  std::size_t count(const std::string& text) {
    std::size_t n = 0;
    for (const std::string& line : sink_->last_formatted()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
  spdlog::level::level_enum level_;
};

// A session whose clipboard back end is `ScriptedBackend`, with a server that keeps reading what
// the client writes.
struct ClipboardSession {
  Runner runner;
  std::shared_ptr<BackendSeen> seen = std::make_shared<BackendSeen>();
  ScriptedBackendFactory* factory = nullptr;

  explicit ClipboardSession(ClipboardMode mode = ClipboardMode::Enabled) : runner(config(mode)) {
    auto made = std::make_unique<ScriptedBackendFactory>(seen, *runner.input, runner.clock);
    factory = made.get();
    runner.client.emplace(std::move(*runner.client).with_cliprdr_backend_factory(std::move(made)));
    runner.use_direct_path();
  }
  static Config config(ClipboardMode mode) {
    Config c = test_config();
    c.clipboard = mode;
    return c;
  }

  FakeServer& server() { return runner.servers.at(0); }
  std::vector<Bytes> sent() { return clipboard_messages(server().received); }

  // Waits for the connection and keeps reading the client's bytes from then on.
  asio::awaitable<void> connect() {
    co_await runner.until_queued(1);
    EXPECT_EQ(runner.servers.size(), 1u);
    asio::co_spawn(
        runner.io,
        [this]() -> asio::awaitable<void> { co_await server().read_until([](const Bytes&) { return false; }); },
        asio::detached);
  }
  asio::awaitable<void> send(const Bytes& message) { co_await server().send(on_clipboard(message)); }

  // Lets the session run until `done` holds (bounded: a failure rather than a hang).
  template <class P>
  asio::awaitable<bool> until(P done) {
    co_return co_await poll_until(runner.io, std::move(done));
  }
  asio::awaitable<bool> until_sent(std::size_t count) {
    co_return co_await until([&] { return sent().size() >= count; });
  }
  void queue(ClipboardMessage::Value message) { EXPECT_TRUE(runner.input->send_clipboard({std::move(message)})); }

  // The usual opening: the server's capabilities and Monitor Ready, the client's capabilities,
  // temporary directory and format list, the server's acceptance.
  asio::awaitable<void> open(std::uint32_t server_flags) {
    co_await connect();
    co_await send(server_capabilities(server_flags));
    co_await send(kMonitorReady);
    EXPECT_TRUE(co_await until_sent(3));
    EXPECT_EQ(types_of(sent()), (std::vector<std::uint16_t>{kCapabilities, kTemporaryDirectory, kFormatList}));
    co_await send(clipboard_example("4.5.2-format-list-response.hex"));
    EXPECT_TRUE(co_await until([&] { return seen->ready; }));
  }

  // Moves the session clock on a second at a time until `done` holds (at most `limit`); the
  // seconds it took.
  template <class P>
  asio::awaitable<int> advance_until(P done, int limit) {
    int seconds = 0;
    while (!done() && seconds < limit) {
      runner.clock->advance(std::chrono::seconds(1));
      ++seconds;
      // The clipboard tick may run on every step: let the loop take it.
      co_await until([&] { return runner.clock->sleepers() > 0; });
      asio::steady_timer t(runner.io, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return seconds;
  }
};

// The opening and a server file list: the client answers every Format List, and locks the server's
// file list only once ready and when the server allows locks. A paste of the file list and a size
// request for one of its files go out as the examples show them (with the lock's id when there is
// one).
struct OpeningCase {
  const char* what;
  std::uint32_t flags;
  bool before_ready;
  std::optional<std::uint32_t> lock;
};

asio::awaitable<void> opening_and_file_list(ClipboardSession& s, const OpeningCase& c) {
  const Bytes files_offered = text_and_files_offered();
  if (c.before_ready) {
    co_await s.connect();
    co_await s.send(server_capabilities(c.flags));
    co_await s.send(files_offered);
    EXPECT_TRUE(co_await s.until_sent(1));
    EXPECT_EQ(types_of(s.sent()), (std::vector<std::uint16_t>{kFormatListResponse}));
    co_await s.send(kMonitorReady);
    EXPECT_TRUE(co_await s.until_sent(4));
    co_await s.send(clipboard_example("4.5.2-format-list-response.hex"));
    EXPECT_TRUE(co_await s.until([&] { return s.seen->ready; }));
  } else {
    co_await s.open(c.flags);
    co_await s.send(files_offered);
    const std::size_t answers = c.lock ? 2 : 1;
    EXPECT_TRUE(co_await s.until_sent(3 + answers));
    auto sent = s.sent();
    sent.resize(3 + answers);
    EXPECT_EQ(sent[3], clipboard_example("4.5.2-format-list-response.hex"));
    if (c.lock) {
      EXPECT_EQ(sent[4], server_lock(kLock, *c.lock));
    }
  }
  const std::size_t before = s.sent().size();
  s.queue(ClipboardMessage::InitiatePaste{cf::ClipboardFormatId{kServerFileList}});
  EXPECT_TRUE(co_await s.until_sent(before + 1));
  EXPECT_EQ(s.sent().back(), clipboard_example("4.5.3-format-data-request-file-list.hex"));
  co_await s.send(server_files(2));
  EXPECT_TRUE(co_await s.until([&] { return s.seen->remote_files.has_value(); }));
  EXPECT_EQ(s.seen->remote_files, 2u);
  EXPECT_EQ(s.seen->remote_files_lock, c.lock);

  cf::FileContentsRequest size;
  size.stream_id = 2;
  size.index = 1;
  size.flags = cf::FileContentsFlags::SIZE;
  size.requested_size = 8;
  s.queue(ClipboardMessage::FileContentsRequest{size});
  EXPECT_TRUE(co_await s.until_sent(before + 2));
  Bytes expected = clipboard_example("4.4.3.1-file-contents-request-size.hex");
  if (c.lock) {
    expected[4] = 0x1c;
    put_u32(expected, *c.lock);
  }
  EXPECT_EQ(s.sent().back(), expected);
  s.runner.input->request_close();
}

TEST(ClipboardSession, OpeningAndTheServersFileList) {
  const OpeningCase cases[] = {
      {"ready, locks allowed", kLongNames | kFiles | kLocks, false, 1u},
      {"ready, no locks", kLongNames | kFiles, false, std::nullopt},
      {"not ready yet", kLongNames | kFiles | kLocks, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClipboardSession s;
    s.runner.run([&](Runner&) { return opening_and_file_list(s, c); });
  }
}

// Local files offered, then asked for by the server: the file list is answered by the channel, a
// request for a file that is not in it gets a failure answer, one that is reaches the back end.
TEST(ClipboardSession, LocalFilesAskedForByTheServer) {
  ClipboardSession s;
  s.runner.run([&](Runner&) -> asio::awaitable<void> {
    co_await s.open(kLongNames | kFiles);
    cf::FileDescriptor file;
    file.name = "отчёт.txt";
    file.file_size = 3;
    s.queue(ClipboardMessage::InitiateFileCopy{{file}});
    EXPECT_TRUE(co_await s.until_sent(4));
    EXPECT_EQ(type_of(s.sent().back()), kFormatList);
    co_await s.send(clipboard_example("4.5.2-format-list-response.hex"));

    co_await s.send(server_format_data_request(0xC0FE));
    EXPECT_TRUE(co_await s.until_sent(5));
    const Bytes list = s.sent().back();
    EXPECT_EQ(type_of(list), kFormatDataResponse);
    EXPECT_EQ(list.size(), 8u + 4u + cf::FileDescriptor::kSize);
    EXPECT_EQ(u32_at(list, 8), 1u);  // cItems

    co_await s.send(server_file_contents_request(7, 5));
    EXPECT_TRUE(co_await s.until_sent(6));
    EXPECT_EQ(s.sent().back(), (Bytes{9, 0, 2, 0, 4, 0, 0, 0, 7, 0, 0, 0}));
    co_await s.send(server_file_contents_request(8, 0));
    EXPECT_TRUE(co_await s.until([&] { return !s.seen->contents_requests.empty(); }));
    EXPECT_EQ(s.seen->contents_requests.at(0).stream_id, 8u);
    EXPECT_EQ(s.sent().size(), 6u);
    s.runner.input->request_close();
  });
}

// Text copied on the client's side, then pasted on the server's: its Format List offers the
// text, and the server's request is answered with the back end's text.
TEST(ClipboardSession, LocalTextPastedByTheServer) {
  ClipboardSession s;
  s.seen->offered_text = "Привет, сервер";
  s.runner.run([&](Runner&) -> asio::awaitable<void> {
    co_await s.open(kLongNames);
    s.queue(ClipboardMessage::InitiateCopy{{cf::ClipboardFormat{cf::ClipboardFormatId{kUnicodeText}, std::nullopt}}});
    EXPECT_TRUE(co_await s.until_sent(4));
    EXPECT_EQ(s.sent().back(), clip_pdu(kFormatList, 0, {13, 0, 0, 0, 0, 0}));
    co_await s.send(clipboard_example("4.5.2-format-list-response.hex"));
    co_await s.send(server_format_data_request(kUnicodeText));
    EXPECT_TRUE(co_await s.until_sent(5));
    const Bytes text = {0x1f, 0x04, 0x40, 0x04, 0x38, 0x04, 0x32, 0x04, 0x35, 0x04, 0x42, 0x04, 0x2c, 0x00, 0x20,
                        0x00, 0x41, 0x04, 0x35, 0x04, 0x40, 0x04, 0x32, 0x04, 0x35, 0x04, 0x40, 0x04, 0,    0};
    EXPECT_EQ(s.sent().back(), clip_pdu(kFormatDataResponse, 1, text));
    s.runner.input->request_close();
  });
}

// The 5-second tick: a file-contents request the server never answers fails towards the back end
// once 60 s have passed, and nothing goes to the server.
TEST(ClipboardSession, AnUnansweredFileRequestFailsAfterAMinute) {
  ClipboardSession s;
  s.runner.run([&](Runner&) -> asio::awaitable<void> {
    co_await s.open(kLongNames | kFiles);
    co_await s.send(files_offered());
    EXPECT_TRUE(co_await s.until_sent(4));
    s.queue(ClipboardMessage::InitiatePaste{cf::ClipboardFormatId{kServerFileList}});
    EXPECT_TRUE(co_await s.until_sent(5));
    co_await s.send(server_files(1));
    EXPECT_TRUE(co_await s.until([&] { return s.seen->remote_files.has_value(); }));
    s.queue(ClipboardMessage::FileContentsRequest{cf::FileContentsRequest{.stream_id = 9,
                                                                          .index = 0,
                                                                          .flags = cf::FileContentsFlags::SIZE,
                                                                          .requested_size = 8,
                                                                          .data_id = std::nullopt}});
    EXPECT_TRUE(co_await s.until_sent(6));
    const int waited = co_await s.advance_until([&] { return !s.seen->contents_responses.empty(); }, 90);
    EXPECT_GE(waited, 60);
    EXPECT_LE(waited, 65);
    EXPECT_EQ(s.seen->contents_responses.size(), 1u);
    if (!s.seen->contents_responses.empty()) {
      EXPECT_EQ(s.seen->contents_responses[0].stream_id, 9u);
      EXPECT_TRUE(s.seen->contents_responses[0].is_error);
    }
    EXPECT_EQ(s.sent().size(), 6u);
    s.runner.input->request_close();
  });
}

// The client's lock on a server file list, once the server's clipboard has changed: released after
// 60 s without use, or, while file requests keep using it, after 7200 s in all.
TEST(ClipboardSession, LocksOnTheServersFilesAreReleased) {
  for (const bool kept_in_use : {false, true}) {
    SCOPED_TRACE(kept_in_use ? "kept in use" : "unused");
    ClipboardSession s;
    s.runner.run([&](Runner&) -> asio::awaitable<void> {
      co_await s.open(kLongNames | kFiles | kLocks);
      co_await s.send(files_offered());
      EXPECT_TRUE(co_await s.until_sent(5));
      EXPECT_EQ(s.sent().back(), server_lock(kLock, 1));
      co_await s.send(text_offered());  // the server's clipboard changes
      EXPECT_TRUE(co_await s.until_sent(6));
      // The unlock may go out in the same turn as a request queued just before it, so it is looked
      // for among everything sent since, not only last.
      const std::size_t changed_at = s.sent().size();
      auto unlock_sent = [&]() -> std::optional<Bytes> {
        const std::vector<Bytes> sent = s.sent();
        for (std::size_t i = changed_at; i < sent.size(); ++i)
          if (type_of(sent[i]) == kUnlock) return sent[i];
        return std::nullopt;
      };
      auto unlocked = [&] { return unlock_sent().has_value(); };
      int waited = 0;
      if (!kept_in_use) {
        waited = co_await s.advance_until(unlocked, 90);
        EXPECT_GE(waited, 60);
        EXPECT_LE(waited, 65);
      } else {
        // A size request on the locked list every 30 s (answered or not, it marks the lock used).
        for (std::uint32_t stream = 1; !unlocked() && waited < 7300; ++stream) {
          const std::size_t before = s.sent().size();
          s.queue(ClipboardMessage::FileContentsRequest{cf::FileContentsRequest{.stream_id = stream,
                                                                                .index = 0,
                                                                                .flags = cf::FileContentsFlags::SIZE,
                                                                                .requested_size = 8,
                                                                                .data_id = 1u}});
          EXPECT_TRUE(co_await s.until([&] { return s.sent().size() > before; }));
          if (unlocked()) break;
          EXPECT_EQ(type_of(s.sent().back()), kFileContentsRequest);
          s.runner.clock->advance(std::chrono::seconds(30));
          waited += 30;
          co_await s.until([&] { return s.runner.clock->sleepers() > 0; });
          asio::steady_timer t(s.runner.io, std::chrono::milliseconds(1));
          co_await t.async_wait(asio::use_awaitable);
        }
        EXPECT_GE(waited, 7200);
        EXPECT_LE(waited, 7230);
      }
      EXPECT_EQ(unlock_sent(), server_lock(kUnlock, 1));
      s.runner.input->request_close();
    });
  }
}

// The server's lock on the client's file list pins a copy of it; when the server reads nothing
// from it for 60 s the copy is dropped and the back end told, as if the server had unlocked it.
TEST(ClipboardSession, APinnedFileListUnusedForAMinuteIsDropped) {
  ClipboardSession s;
  s.runner.run([&](Runner&) -> asio::awaitable<void> {
    co_await s.open(kLongNames | kFiles);
    cf::FileDescriptor file;
    file.name = "a.txt";
    s.queue(ClipboardMessage::InitiateFileCopy{{file}});
    EXPECT_TRUE(co_await s.until_sent(4));
    co_await s.send(clipboard_example("4.5.2-format-list-response.hex"));
    co_await s.send(server_lock(kLock, 5));
    EXPECT_TRUE(co_await s.until([&] { return !s.seen->locks.empty(); }));
    const int waited = co_await s.advance_until([&] { return !s.seen->unlocks.empty(); }, 90);
    EXPECT_GE(waited, 60);
    EXPECT_LE(waited, 65);
    EXPECT_EQ(s.seen->unlocks, (std::vector<std::uint32_t>{5}));
    EXPECT_EQ(s.sent().size(), 4u);
    s.runner.input->request_close();
  });
}

// A refusal does not end the session: a paste before the channel is ready is logged, nothing is
// sent, and the next message is applied.
TEST(ClipboardSession, ARefusedRequestIsLoggedAndTheSessionGoesOn) {
  LogCapture log;
  ClipboardSession s;
  auto events = s.runner.run([&](Runner&) -> asio::awaitable<void> {
    co_await s.connect();
    s.queue(ClipboardMessage::InitiatePaste{cf::ClipboardFormatId{kUnicodeText}});
    EXPECT_TRUE(co_await s.until([&] { return log.count("Clipboard request rejected, the session goes on") == 1; }));
    EXPECT_TRUE(s.sent().empty());
    s.queue(ClipboardMessage::InitiateCopy{});
    EXPECT_TRUE(co_await s.until_sent(3));
    EXPECT_EQ(types_of(s.sent()), (std::vector<std::uint16_t>{kCapabilities, kTemporaryDirectory, kFormatList}));
    s.runner.input->request_close();
  });
  EXPECT_EQ(log.count("Clipboard request rejected, the session goes on"), 1u);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(ended_by_user(events.back()));
}

struct TextError final : cf::ClipboardError {
  std::string to_string() const override { return "no room for the download"; }
};

// Which back ends a session gets from its clipboard setting, and what becomes of the back end's
// messages: turned off, each is dropped with one warning and nothing is sent; a back end's error
// is logged, never sent.
TEST(ClipboardSession, TheClipboardSettingChoosesTheBackEnds) {
  enum class Expect { Host, Stub, None };
  const std::pair<ClipboardMode, Expect> cases[] = {{ClipboardMode::Enabled, Expect::Host},
                                                    {ClipboardMode::Stub, Expect::Stub},
                                                    {ClipboardMode::Disabled, Expect::None}};
  for (const auto& [mode, expect] : cases) {
    SCOPED_TRACE(static_cast<int>(mode));
    LogCapture log;
    ClipboardSession s(mode);
    s.runner.run([&](Runner& r) -> asio::awaitable<void> {
      co_await s.connect();
      CliprdrBackendFactory* given = r.clipboard_factories.at(0);
      EXPECT_EQ(given == s.factory, expect == Expect::Host);
      EXPECT_EQ(dynamic_cast<cf::StubCliprdrBackendFactory*>(given) != nullptr, expect == Expect::Stub);
      EXPECT_EQ(given == nullptr, expect == Expect::None);
      if (expect == Expect::None) {
        s.queue(ClipboardMessage::InitiateCopy{});
        s.queue(ClipboardMessage::InitiatePaste{cf::ClipboardFormatId{kUnicodeText}});
        s.queue(ClipboardMessage::BackendError{std::make_unique<TextError>()});
        EXPECT_TRUE(
            co_await s.until([&] { return log.count("Clipboard event received, but Cliprdr is not available") == 3; }));
      } else {
        s.queue(ClipboardMessage::BackendError{std::make_unique<TextError>()});
        EXPECT_TRUE(
            co_await s.until([&] { return log.count("Clipboard backend error: no room for the download") == 1; }));
      }
      r.input->request_close();
    });
    EXPECT_TRUE(s.sent().empty());
    EXPECT_EQ(log.count("Clipboard event received, but Cliprdr is not available"), expect == Expect::None ? 3u : 0u);
    EXPECT_EQ(s.seen->backends_built, expect == Expect::Host ? 1 : 0);
  }
}

}  // namespace
}  // namespace tessel::client

namespace tessel::client {
namespace {

// ---- device redirection in the session ----

constexpr std::uint16_t kRdpdr = 1005;

// One whole device-redirection message from the server on its channel.
Bytes on_rdpdr(const Bytes& message) {
  Bytes data;
  put_u32(data, static_cast<std::uint32_t>(message.size()));
  put_u32(data, 0x3);  // FIRST | LAST
  data.insert(data.end(), message.begin(), message.end());
  return indication(1002, kRdpdr, data);
}

// A session whose "rdpdr" channel shares the folder "Home" (id 1) with a recording back end; the
// server keeps reading what the client writes.
struct DriveSession {
  Session s;
  std::vector<std::string> calls;
  rdpdr::testing::RecordingBackend* backend = nullptr;

  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const Bytes& m : channel_messages(s.server.received, kRdpdr)) out.push_back(rdpdr::testing::describe(m));
    return out;
  }
  EstablishedConnection connection() {
    auto made = std::make_unique<rdpdr::testing::RecordingBackend>(calls);
    backend = made.get();
    auto channel = std::make_unique<rdpdr::Rdpdr>(std::move(made), "client");
    channel->with_drives(std::vector<rdpdr::RdpdrDrive>{{"Home", 1}});
    auto connection = connection_over(std::move(s.client_socket));
    connection.result.static_channels.insert(std::move(channel));
    connection.result.static_channels.attach_channel_id_by_key(typeid(rdpdr::Rdpdr), kRdpdr);
    return connection;
  }
  asio::awaitable<void> send(const Bytes& message) { co_await s.server.send(on_rdpdr(message)); }
  template <class P>
  asio::awaitable<bool> until(P done) {
    co_return co_await poll_until(s.io, std::move(done));
  }
  asio::awaitable<bool> until_sent(std::size_t count) {
    co_return co_await until([&] { return sent().size() >= count; });
  }
  // Moves the session clock past a few 50-ms ticks, letting the loop take each.
  asio::awaitable<void> ticks(int count) {
    for (int i = 0; i < count; ++i) {
      co_await until([&] { return s.clock.sleepers() > 0; });
      s.clock.advance(std::chrono::milliseconds(50));
      asio::steady_timer t(s.io, std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
};

// xrdp's order (logon before the confirm) through the session loop, then drives added and removed
// through the input queue; a refused removal is logged and the session goes on; the idle tick sends
// nothing, and what the back end has to say on its own goes out on the next tick.
TEST(DriveSession, ServerConversationAndDriveChanges) {
  LogCapture log;
  const std::string refused = "Unable to apply dynamic RDPDR drive change";
  DriveSession d;
  auto connection = d.connection();
  // Made out here: g++ 12 cannot build an initializer list inside a coroutine.
  const std::vector<Bytes> opening = {rdpdr::testing::server_announce(0x000C, 7), rdpdr::testing::user_logged_on(),
                                      rdpdr::testing::capability_request({rdpdr::CapabilityType::Drive}),
                                      rdpdr::testing::client_id_confirm(0x000C, 7)};
  const Bytes accepted = rdpdr::testing::announce_response(1, 0);
  auto result = d.s.run(
      [&](Session& s) -> asio::awaitable<void> {
        asio::co_spawn(
            s.io, [&]() -> asio::awaitable<void> { co_await s.server.read_until([](const Bytes&) { return false; }); },
            asio::detached);
        for (const Bytes& message : opening) co_await d.send(message);
        EXPECT_TRUE(co_await d.until_sent(5));
        co_await d.send(accepted);
        EXPECT_TRUE(co_await d.until([&] { return d.calls.size() == 4; }));

        EXPECT_TRUE(s.input.try_send(RdpInputEvent{RdpInputEvent::AddDrive{std::string("USB"), 100}}));
        EXPECT_TRUE(co_await d.until_sent(6));
        EXPECT_TRUE(s.input.try_send(RdpInputEvent{RdpInputEvent::RemoveDrive{42}}));
        EXPECT_TRUE(co_await d.until([&] { return log.count(refused) == 1; }));
        EXPECT_TRUE(s.input.try_send(RdpInputEvent{RdpInputEvent::RemoveDrive{1}}));
        EXPECT_TRUE(co_await d.until_sent(7));

        co_await d.ticks(4);
        EXPECT_EQ(d.sent().size(), 7u);
        d.backend->deferred = 0xD0;
        co_await d.ticks(1);
        EXPECT_TRUE(co_await d.until_sent(8));
        s.input.request_close();
      },
      d.s.inputs(), std::move(connection));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(d.sent(), (std::vector<std::string>{"reply(v1.13, 0x7)", "name", "caps(1,4)", "remove(48879)",
                                                "announce(1)", "announce(100)", "remove(1)", "remove(208)"}));
  EXPECT_EQ(d.calls,
            (std::vector<std::string>{"reset", "restore_drive(1)", "logged_on(lent)", "announce_response(1, 0)",
                                      "add_drive(100)", "remove_drive(1)", "poll_deferred_messages"}));
}

}  // namespace
}  // namespace tessel::client

namespace tessel::client {
namespace {

// ---- sound in the session ----

constexpr std::uint16_t kRdpsnd = 1008, kDrdynvc = 1009;

// One whole message from the server on a static channel.
Bytes on_channel(std::uint16_t channel, const Bytes& message) {
  Bytes data;
  put_u32(data, static_cast<std::uint32_t>(message.size()));
  put_u32(data, 0x3);  // FIRST | LAST
  data.insert(data.end(), message.begin(), message.end());
  return indication(1002, channel, data);
}

// A version 6 audio output server's formats: PCM 16 kHz mono.
Bytes rdpsnd_formats() {
  Bytes body(14, 0);
  body.insert(body.end(), {1, 0, 0, 6, 0, 0});
  const auto pcm = core::encode_vec(rdpsnd::AudioFormat::pcm16(1, 16000)).value();
  body.insert(body.end(), pcm.begin(), pcm.end());
  Bytes message{rdpsnd::kSndFormats, 0, static_cast<std::uint8_t>(body.size()), 0};
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

Bytes dvc_create(std::uint8_t id, std::string_view name) {
  Bytes create{0x10, id};
  create.insert(create.end(), name.begin(), name.end());
  create.push_back(0);
  return create;
}

Bytes dvc_data(std::uint8_t id, const Bytes& payload) {
  Bytes data{0x30, id};
  data.insert(data.end(), payload.begin(), payload.end());
  return data;
}

Bytes sndin(rdpeai::RdpeaiPdu pdu) { return core::encode_vec(pdu).value(); }

// The payloads of the client's data PDUs on dynamic channel `id` in `written`, in order.
std::vector<Bytes> dvc_payloads(const Bytes& written, std::uint32_t id) {
  std::vector<Bytes> out;
  for (const Bytes& m : channel_messages(written, kDrdynvc)) {
    auto pdu = core::decode<dvc::DrdynvcClientPdu>(m);
    const auto* data = pdu ? std::get_if<dvc::DrdynvcDataPdu>(&pdu->value) : nullptr;
    if (data && data->channel_id() == id) out.emplace_back(data->data().begin(), data->data().end());
  }
  return out;
}

// Whether the client has answered the server's opening of dynamic channel `id`.
bool dvc_create_answered(const Bytes& written, std::uint32_t id) {
  for (const Bytes& m : channel_messages(written, kDrdynvc)) {
    auto pdu = core::decode<dvc::DrdynvcClientPdu>(m);
    const auto* answer = pdu ? std::get_if<dvc::CreateResponsePdu>(&pdu->value) : nullptr;
    if (answer && answer->channel_id == id) return true;
  }
  return false;
}

// A session with the audio channels as the connector builds them, on a fake sound device: "rdpsnd"
// as a static channel, and "AUDIO_PLAYBACK_DVC" and "AUDIO_INPUT" behind "drdynvc", the input
// channel posting through the session's input queue.
struct AudioSession {
  Session s;
  std::shared_ptr<rdpsnd_native::testing::FakeDeviceLayer> device =
      std::make_shared<rdpsnd_native::testing::FakeDeviceLayer>();

  EstablishedConnection connection() {
    auto drdynvc = std::make_unique<dvc::DrdynvcClient>();
    drdynvc->attach_listener(std::make_unique<rdpsnd_native::RdpsndDvcListener>(
        [device = device] { return std::make_unique<rdpsnd_native::RdpsndBackend>(device); }));
    drdynvc->attach_listener(std::make_unique<rdpsnd_native::RdpeaiListener>(
        audio_input_sender(s.input),
        [device = device] { return std::make_unique<rdpsnd_native::RdpeaiCaptureBackend>(device); }));
    auto connection = connection_over(std::move(s.client_socket));
    auto& channels = connection.result.static_channels;
    channels.insert(std::move(drdynvc));
    channels.attach_channel_id_by_key(typeid(dvc::DrdynvcClient), kDrdynvc);
    channels.insert(std::make_unique<rdpsnd::Rdpsnd>(std::make_unique<rdpsnd_native::RdpsndBackend>(device),
                                                     rdpsnd::QualityMode::High));
    channels.attach_channel_id_by_key(typeid(rdpsnd::Rdpsnd), kRdpsnd);
    return connection;
  }

  std::vector<Bytes> dvc_payloads(std::uint32_t id) { return client::dvc_payloads(s.server.received, id); }
  template <class P>
  asio::awaitable<bool> until(P done) {
    co_return co_await poll_until(s.io, std::move(done));
  }
};

// The audio output replies leave as frames on "rdpsnd" and, the same bytes without the static
// channel's header, on "AUDIO_PLAYBACK_DVC"; captured sound posted from the input channel's sink is
// written on "AUDIO_INPUT" in capture order.
TEST(AudioSession, RepliesAndCapturedSoundLeaveThroughTheLoop) {
  AudioSession a;
  auto connection = a.connection();
  const Bytes formats = rdpsnd_formats();
  const Bytes version = sndin(rdpeai::RdpeaiPdu{rdpeai::VersionPdu{rdpeai::Version::V1}});
  const Bytes input_formats =
      sndin(rdpeai::RdpeaiPdu{rdpeai::FormatsPdu{{rdpsnd::AudioFormat::pcm16(1, 16000)}, 0, {}}});
  // 10 ms packets of 16 kHz mono: 320 bytes each.
  const Bytes open = sndin(rdpeai::RdpeaiPdu{rdpeai::OpenPdu{160, 0, rdpsnd::AudioFormat::pcm16(1, 16000)}});
  // Made out here: g++ 12 cannot build an initializer list inside a coroutine.
  const Bytes capabilities{0x50, 0, 1, 0};
  const std::vector<Bytes> input_opening = {version, input_formats, open};
  std::vector<std::int16_t> captured(3 * 160);
  for (std::size_t i = 0; i < captured.size(); ++i) captured[i] = static_cast<std::int16_t>(i);
  auto result = a.s.run(
      [&](Session& s) -> asio::awaitable<void> {
        asio::co_spawn(
            s.io, [&]() -> asio::awaitable<void> { co_await s.server.read_until([](const Bytes&) { return false; }); },
            asio::detached);
        co_await s.server.send(on_channel(kRdpsnd, formats));
        EXPECT_TRUE(co_await a.until([&] { return channel_messages(s.server.received, kRdpsnd).size() == 2; }));

        co_await s.server.send(on_channel(kDrdynvc, capabilities));
        co_await s.server.send(on_channel(kDrdynvc, dvc_create(3, "AUDIO_PLAYBACK_DVC")));
        co_await s.server.send(on_channel(kDrdynvc, dvc_data(3, formats)));
        EXPECT_TRUE(co_await a.until([&] { return a.dvc_payloads(3).size() == 2; }));

        co_await s.server.send(on_channel(kDrdynvc, dvc_create(4, "AUDIO_INPUT")));
        for (const Bytes& m : input_opening) co_await s.server.send(on_channel(kDrdynvc, dvc_data(4, m)));
        // The capture stream starts on the back end's own thread; the samples are delivered once.
        bool delivered = false;
        EXPECT_TRUE(co_await a.until([&] { return delivered || (delivered = a.device->capture_i16(captured)); }));
        EXPECT_TRUE(co_await a.until([&] { return a.dvc_payloads(4).size() >= 5 + 6; }));
        s.input.request_close();
      },
      a.s.inputs(), std::move(connection));
  ASSERT_TRUE(result && *result);

  const auto on_rdpsnd = channel_messages(a.s.server.received, kRdpsnd);
  ASSERT_EQ(on_rdpsnd.size(), 2u);
  EXPECT_EQ(on_rdpsnd[0][0], rdpsnd::kSndFormats);
  EXPECT_EQ(on_rdpsnd[1], (Bytes{rdpsnd::kSndQualityMode, 0, 4, 0, 2, 0, 0, 0}));
  EXPECT_EQ(a.dvc_payloads(3), on_rdpsnd);

  // The version, the formats (announced, then sent), the format change and the open reply, then
  // each packet announced and sent.
  const auto on_input = a.dvc_payloads(4);
  ASSERT_EQ(on_input.size(), 11u);
  std::vector<std::uint8_t> ids;
  for (const Bytes& m : on_input) ids.push_back(m.at(0));
  EXPECT_EQ(ids, (std::vector<std::uint8_t>{1, 5, 2, 7, 4, 5, 6, 5, 6, 5, 6}));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(captured.data());
  for (int packet = 0; packet < 3; ++packet) {
    Bytes expected{rdpeai::RdpeaiPdu::kData};
    expected.insert(expected.end(), bytes + packet * 320, bytes + (packet + 1) * 320);
    EXPECT_EQ(on_input.at(static_cast<std::size_t>(5 + 2 * packet + 1)), expected) << packet;
  }
}

// ---- resizing through display control ----

constexpr std::uint8_t kDisplayControl = 3;

// The server's display control capabilities: one monitor of up to 8192 × 8192.
Bytes display_control_caps() {
  Bytes caps;
  for (std::uint32_t v : {5u, 20u, 1u, 8192u, 8192u}) put_u32(caps, v);
  return caps;
}

// A session with display control behind "drdynvc", as the connector builds it, whose
// deactivation-reactivation activates `reactivated`; the server reads all the client writes.
struct ResizeSession {
  Session s;
  LogCapture log;

  EstablishedConnection connection(connector::DesktopSize reactivated) {
    auto drdynvc = std::make_unique<dvc::DrdynvcClient>();
    drdynvc->attach_dynamic_channel(std::make_unique<displaycontrol::DisplayControlClient>());
    auto connection = connection_over(std::move(s.client_socket));
    auto& channels = connection.result.static_channels;
    channels.insert(std::move(drdynvc));
    channels.attach_channel_id_by_key(typeid(dvc::DrdynvcClient), kDrdynvc);
    connector::Config activation;
    activation.desktop_size = reactivated;
    connection.result.activation_factory = connector::ConnectionActivationFactory{activation, kIo, kUser, false};
    return connection;
  }

  // The sizes of the monitor layouts the client has written, in order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> layouts() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const Bytes& m : dvc_payloads(s.server.received, kDisplayControl)) {
      if (m.size() >= 36 && u32_at(m, 0) == 2) out.emplace_back(u32_at(m, 28), u32_at(m, 32));
    }
    return out;
  }

  template <class P>
  asio::awaitable<bool> until(P done) {
    co_return co_await poll_until(s.io, std::move(done));
  }

  // Everything the client wrote before it handled the server's next PDU has arrived: the server
  // opens a channel nobody listens to and waits for the refusal.
  asio::awaitable<void> caught_up(std::uint8_t marker) {
    co_await s.server.send(on_channel(kDrdynvc, dvc_create(marker, "Nobody")));
    EXPECT_TRUE(co_await until([&] { return dvc_create_answered(s.server.received, marker); }));
  }
};

// xrdp makes its desktop's shared memory anew when a size is applied, and once more after the
// reactivation that confirms it; a monitor layout that comes before the server has drawn at the
// new size makes it drop the connection. So a resize asked while another is in flight, or right
// after it was confirmed, waits for the server's first update (or a second without one).
TEST(ResizeSession, ARequestAfterAConfirmedOneWaitsForAnUpdateAtTheNewSize) {
  namespace t = connector::testing;
  const Bytes deactivate = t::share_control(kIo, 0x10000, pdu::ServerDeactivateAll{});
  const Bytes demand = plain_demand_active();
  const Bytes font_map = t::share_data(kIo, 0x10000, pdu::ShareDataPdu::font_map(pdu::FontPdu::default_font_map()));
  const Bytes dvc_caps{0x50, 0, 1, 0};
  using Sizes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* name;
    bool asked_in_flight;  // else right after the confirmation
    bool update;
  };
  const Case cases[] = {
      {"asked in flight, the server draws", true, true},
      {"asked in flight, the server draws nothing", true, false},
      {"asked after the confirmation, the server draws", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResizeSession r;
    Sizes before_update, after_update;
    auto script = [&](Session& s) -> asio::awaitable<void> {
      asio::co_spawn(
          s.io, [&]() -> asio::awaitable<void> { co_await s.server.read_until([](const Bytes&) { return false; }); },
          asio::detached);
      co_await s.server.send(on_channel(kDrdynvc, dvc_caps));
      co_await s.server.send(
          on_channel(kDrdynvc, dvc_create(kDisplayControl, "Microsoft::Windows::RDS::DisplayControl")));
      co_await s.server.send(on_channel(kDrdynvc, dvc_data(kDisplayControl, display_control_caps())));
      co_await r.caught_up(10);

      auto ask_second = [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(s.input.try_send(RdpInputEvent{RdpInputEvent::Resize{500, 350, 100, std::nullopt}}));
        EXPECT_TRUE(co_await r.until([&] { return r.log.count("Adjusted display size width=500 height=350") == 1; }));
      };
      EXPECT_TRUE(s.input.try_send(RdpInputEvent{RdpInputEvent::Resize{400, 300, 100, std::nullopt}}));
      EXPECT_TRUE(co_await r.until([&] { return r.layouts().size() == 1; }));
      if (c.asked_in_flight) co_await ask_second();

      // The server applies the first size and confirms it by a reactivation.
      for (const Bytes& pdu : {deactivate, demand, font_map}) co_await s.server.send(pdu);
      co_await r.caught_up(11);
      if (!c.asked_in_flight) {
        co_await ask_second();
        co_await r.caught_up(12);
      }
      if (c.update) {
        before_update = r.layouts();
        co_await s.server.send(bitmap_pdu(1, 1));
      } else {
        s.clock.advance(std::chrono::milliseconds(900));
        co_await r.caught_up(13);
        before_update = r.layouts();
        s.clock.advance(std::chrono::milliseconds(150));
      }
      EXPECT_TRUE(co_await r.until([&] { return r.layouts().size() == 2; }));
      after_update = r.layouts();
      s.input.request_close();
    };
    auto result = r.s.run(script, r.s.inputs(false), r.connection({400, 300}));
    ASSERT_TRUE(result && *result) << (result && !*result ? error::report(result->error()) : "");
    EXPECT_TRUE(std::holds_alternative<ActiveSessionIteration::Terminated>((*result)->value));
    EXPECT_EQ(before_update, (Sizes{{400, 300}}));
    EXPECT_EQ(after_update, (Sizes{{400, 300}, {500, 350}}));
  }
}

}  // namespace
}  // namespace tessel::client
