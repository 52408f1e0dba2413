/*
 * Plays the server's side against connectors made by `build_connector` and checks which channels
 * they hold and what those channels answer. Most tests start from `base_config`, switch on one
 * feature at a time through a table of cases, and then look at the result in two ways: the names
 * of the static channels in order, and the replies of the dynamic-channel host to hand-made create
 * requests. Fake factories and a failing decoder source count how often they are asked. The queue
 * tests work on the callbacks directly, with small queues that fill up after a known number of
 * posts.
 */
#include "tessel/client/connector_builder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "tessel/async/io_error.hpp"
#include "tessel/client/rail.hpp"
#include "tessel/cliprdr/stub.hpp"
#include "tessel/core/decode.hpp"
#include "tessel/core/encode.hpp"
#include "tessel/dvc/client.hpp"
#include "tessel/dvc/pdu.hpp"
#include "tessel/dvc_pipe_proxy/test_runtime_dir.hpp"
#include "tessel/echo/echo.hpp"
#include "tessel/egfx/client.hpp"
#include "tessel/egfx/openh264.hpp"
#include "tessel/logging/logging.hpp"
#include "tessel/rdpdr/rdpdr.hpp"
#include "tessel/rdpsnd/client.hpp"
#include "tessel/rdpsnd_native/playback.hpp"
#include "tessel/session/graphics_pipeline.hpp"
#include "tessel/tls/test_pki.hpp"

namespace tessel::client {
namespace {

// The plainest configuration that builds: with it a connector has drdynvc as its only static
// channel, so whatever else shows up in a test comes from the setting that test changed. `value()`
// throws if the builder refuses, which fails the test at once.
Config base_config() {
  ConfigBuilder b;
  b = std::move(b).with_destination(Destination{"server", std::nullopt}).with_username("u");
  b = std::move(b).with_password(auth::SecretString("p")).with_client_dir("d");
  b.client_build = 1;
  b.platform = 3;
  b.client_name = "c";
  // Device redirection and sound have tables of their own below.
  b = std::move(b).with_rdpdr(false);
  auto config = std::move(b).build().value();
  // Set on the finished configuration, after `build`, so the builder's own default does not matter
  // to the tests.
  config.audio_playback = false;
  return config;
}

// The names come in the order in which the set lists its channels, which the tests compare with
// the order of attachment.
std::vector<std::string> static_channel_names(const connector::ClientConnector& c) {
  std::vector<std::string> names;
  for (const auto& entry : c.static_channels().channels()) {
    names.emplace_back(entry.channel.channel_processor->channel_name().as_str());
  }
  return names;
}

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

using dvc_pipe_proxy::testing::RuntimeDir;

// Finds the first static channel whose processor is a `T`, or null. The pointer borrows from the
// connector and must not be used after it is gone.
template <class T>
T* static_channel(const connector::ClientConnector& c) {
  for (const auto& entry : c.static_channels().channels()) {
    if (auto* processor = entry.channel.channel_processor->as<T>()) return processor;
  }
  return nullptr;
}

// The encoded messages; a decoded PDU borrows from them.
std::vector<Bytes> wire(const std::vector<svc::SvcMessage>& messages) {
  std::vector<Bytes> out;
  for (const auto& m : messages) {
    auto bytes = m.encode_unframed_pdu();
    EXPECT_TRUE(bytes);
    // A message that fails to encode is reported and left out, so the caller can still examine the
    // rest.
    if (bytes) out.push_back(std::move(*bytes));
  }
  return out;
}

// The server opens each named channel in turn (ids from 1); the names the client accepted.
std::vector<std::string> open_dynamic_channels(dvc::DrdynvcClient& host, const std::vector<std::string>& names) {
  EXPECT_TRUE(host.process(Bytes{0x50, 0, 1, 0}));
  std::vector<std::string> accepted;
  std::uint8_t id = 0;
  for (const auto& name : names) {
    // The id grows with each name asked, accepted or not: if the second of three names is refused,
    // the third still gets id 3. Tests that look at a channel id count on this.
    Bytes create{0x10, ++id};
    create.insert(create.end(), name.begin(), name.end());
    // The name ends with a zero byte on the wire.
    create.push_back(0);
    auto reply = host.process(create);
    EXPECT_TRUE(reply) << name;
    if (!reply) continue;
    for (const auto& bytes : wire(*reply)) {
      auto pdu = core::decode<dvc::DrdynvcClientPdu>(bytes);
      EXPECT_TRUE(pdu);
      // A reply may hold more than the create response, such as the data a channel sends as soon
      // as it opens. Those messages give a null pointer here and are passed over; a response with
      // a status other than OK leaves the name out.
      const auto* response = pdu ? std::get_if<dvc::CreateResponsePdu>(&pdu->value) : nullptr;
      if (response && response->creation_status == dvc::CreationStatus::OK) accepted.push_back(name);
    }
  }
  return accepted;
}

constexpr const char* kDisplay = "Microsoft::Windows::RDS::DisplayControl";
constexpr const char* kInput = "Microsoft::Windows::RDS::Input";
constexpr const char* kGraphics = "Microsoft::Windows::RDS::Graphics";
constexpr const char* kLocation = "Microsoft::Windows::RDS::Location";
// No built-in channel has this name, so it can be opened only when a pipe proxy was configured for
// it.
constexpr const char* kProxied = "Sample::Proxied";

TEST(BuildConnector, ChannelsFromConfig) {
  // Declared ahead of the cases so that it outlives the connectors, whose proxies put their pipes
  // in this folder.
  RuntimeDir runtime;
  struct Case {
    const char* what = "";
    bool location = false;
    bool remote_app = false;
    std::optional<std::uint32_t> rail_flags{};
    std::vector<std::string> proxies{};  // channel names, each with a pipe of its own
    std::vector<std::string> static_names{};
    std::vector<std::string> dynamic_names{};
    bool echo_is_builtin = true;
    // Without `rail_flags` the client sends its default 0x284. The case with 0x80 shows that a
    // configured value replaces the default: or-ing the two would give 0x284 again.
    std::uint32_t rail_status = 0;  // the rail client status sent after the handshake
  };
  const Case cases[] = {
      {.what = "defaults", .static_names = {"drdynvc"}, .dynamic_names = {kDisplay, "ECHO", kInput, kGraphics}},
      {.what = "location",
       .location = true,
       .static_names = {"drdynvc"},
       .dynamic_names = {kDisplay, "ECHO", kInput, kGraphics, kLocation}},
      {.what = "remote applications",
       .remote_app = true,
       .static_names = {"drdynvc", "rail"},
       .dynamic_names = {kDisplay, "ECHO", kInput, kGraphics},
       .rail_status = 0x284},
      {.what = "remote applications, own status flags",
       .remote_app = true,
       .rail_flags = 0x80,
       .static_names = {"drdynvc", "rail"},
       .dynamic_names = {kDisplay, "ECHO", kInput, kGraphics},
       .rail_status = 0x80},
      // A proxy named like a built-in channel takes its place.
      {.what = "pipe proxies",
       .proxies = {kProxied, "ECHO"},
       .static_names = {"drdynvc"},
       .dynamic_names = {kDisplay, "ECHO", kInput, kGraphics, kProxied},
       .echo_is_builtin = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // `receivers` is not read here but has to stay alive, since a queue without its receivers
    // counts as closed.
    auto [input, receivers] = RdpInputSender::channel_with_close_signal(8);
    auto config = base_config();
    config.location = c.location;
    config.connector.remote_application_mode = c.remote_app;
    // Unlike the 1 that the server side sends in its handshake below, so the reply shows the
    // configured build and not an echo.
    config.connector.client_build = 0x1DB0;
    config.connector.desktop_size = {1280, 800};
    config.rail_client_status_flags = c.rail_flags;
    // Each proxy gets a pipe of its own, "pipe0", "pipe1" and so on, so two of them do not contend
    // for one name.
    for (std::size_t i = 0; i < c.proxies.size(); ++i)
      config.dvc_pipe_proxies.push_back({c.proxies[i], "pipe" + std::to_string(i)});

    // No back-end factories, no UDP offer and no reconnect cookie; the decoder source is left at
    // its default, OpenH264.
    auto built = build_connector(config, connector::SocketAddress::v4({127, 0, 0, 1}, 50000), input, nullptr, nullptr,
                                 true, false, std::nullopt);
    ASSERT_TRUE(built);
    EXPECT_THAT(static_channel_names(*built), ::testing::ElementsAreArray(c.static_names));

    auto* host = static_channel<dvc::DrdynvcClient>(*built);
    ASSERT_NE(host, nullptr);
    // Each case asks for all six names, so a channel that was not configured is tested as refused.
    // The accepted names follow this order and not the order of attachment.
    const std::vector<std::string> asked = {kDisplay, "ECHO", kInput, kGraphics, kLocation, kProxied};
    EXPECT_THAT(open_dynamic_channels(*host, asked), ::testing::ElementsAreArray(c.dynamic_names));
    // The name "ECHO" is accepted whether the built-in channel or a proxy serves it; the lookup by
    // type tells which of the two is there.
    EXPECT_EQ(host->dynamic_channels().get_by_type<echo::EchoClient>().has_value(), c.echo_is_builtin);

    auto* rail = static_channel<RailClient>(*built);
    ASSERT_EQ(rail != nullptr, c.remote_app);
    if (!rail) continue;
    // The server's handshake sets off the client's opening orders, all returned in this one reply.
    auto reply = rail->process(*core::encode_vec(rail::RailPdu{rail::HandshakePdu{1}}));
    ASSERT_TRUE(reply);
    std::vector<rail::RailPdu> orders;
    for (const auto& m : *reply) orders.push_back(*core::decode<rail::RailPdu>(*m.encode_unframed_pdu()));
    // Guards the indexing below. Further orders may follow the first three and are not checked.
    ASSERT_GE(orders.size(), 3u);
    EXPECT_EQ(orders[0], rail::RailPdu{rail::HandshakePdu{0x1DB0}});
    EXPECT_EQ(orders[1], rail::RailPdu{rail::ClientStatusPdu{c.rail_status}});
    // The rectangle is the configured desktop size, 1280 by 800, placed at the origin.
    EXPECT_EQ(orders[2], (rail::RailPdu{rail::ClientSystemParameter{rail::ClientSystemParameter::Kind::DisplayChange,
                                                                    rail::Rectangle{0, 0, 1280, 800}}}));
  }
}

// The pipe proxies of a connection file: a pipe is a name in the user's pipe folder, and what a
// local program writes into it reaches the session's input queue as messages of that channel.
TEST(BuildConnector, PipeProxyFeedsTheInputQueue) {
  RuntimeDir runtime;
  const std::string path = runtime.pipe("agent");
  auto [input, receivers] = RdpInputSender::channel_with_close_signal(8);
  propertyset::PropertySet file;
  // The property's text has the form channel=pipe, here "Sample::Proxied=agent".
  file.insert("tessel_dvcpipeproxy", propertyset::Value::from_text(std::string(kProxied) + "=agent"));
  auto builder = ConfigBuilder::from_property_set(file);
  ASSERT_TRUE(builder) << builder.error().report();
  auto config = base_config();
  // Only the proxies are taken from the file's builder; the rest stays as in `base_config`.
  config.dvc_pipe_proxies = builder->dvc_pipe_proxies();
  // A name that is a path, as a caller other than the file reader might hand over: the channel is
  // refused and nothing is made outside the folder.
  config.dvc_pipe_proxies.push_back({"Sample::Escaping", "../agent"});
  auto built = build_connector(config, connector::SocketAddress::v4({127, 0, 0, 1}, 50000), input, nullptr, nullptr,
                               true, false, std::nullopt);
  ASSERT_TRUE(built);
  auto* host = static_channel<dvc::DrdynvcClient>(*built);
  ASSERT_NE(host, nullptr);
  // The build itself succeeds with the bad name in its list; the refusal shows only when the
  // server tries to open that channel.
  ASSERT_THAT(open_dynamic_channels(*host, {kProxied, "Sample::Escaping"}), ::testing::ElementsAre(kProxied));
  // This is where "../agent" would end up, one level above the pipe folder.
  EXPECT_FALSE(std::filesystem::exists(runtime.dir.path / "orvex" / "agent"));

  int fd = -1;
  // The pipe may not accept connections at once, so the test retries for up to two seconds. Each
  // attempt uses a new socket, and setting `fd` back to -1 is what keeps the loop going after a
  // failure.
  for (auto deadline = std::chrono::steady_clock::now() + 2s; fd < 0 && std::chrono::steady_clock::now() < deadline;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero comes from the zeroed `addr`, so the path has to be shorter than
    // `sun_path`.
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      fd = -1;
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_GE(fd, 0);
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(::write(fd, hello.data(), hello.size()), 5);

  std::optional<RdpInputEvent> event;
  // The bytes pass through the proxy in its own time, so the queue is polled, again for at most
  // two seconds.
  for (auto deadline = std::chrono::steady_clock::now() + 2s; !event && std::chrono::steady_clock::now() < deadline;) {
    if (auto next = receivers.bounded.try_recv())
      event = std::move(*next);
    else
      std::this_thread::sleep_for(2ms);
  }
  ::close(fd);
  ASSERT_TRUE(event);
  auto* messages = std::get_if<RdpInputEvent::DvcMessages>(&event->value);
  ASSERT_NE(messages, nullptr);
  // `kProxied` was the first name opened above and so has id 1.
  EXPECT_EQ(messages->channel_id, 1u);
  Bytes received;
  // The payloads of all data messages are joined before the comparison, so the test does not
  // depend on how the proxy splits the bytes over them.
  for (const auto& bytes : wire(messages->messages)) {
    auto pdu = core::decode<dvc::DrdynvcClientPdu>(bytes);
    ASSERT_TRUE(pdu);
    const auto* data = std::get_if<dvc::DrdynvcDataPdu>(&pdu->value);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->channel_id(), 1u);
    received.insert(received.end(), data->data().begin(), data->data().end());
  }
  EXPECT_EQ(received, hello);
}

// In the full case the queue has one slot: the first call takes it and the second is refused. In
// the closed case no first call is made, and the same refusal comes from a queue whose receivers
// are gone.
TEST(PipeProxyWriteCallback, FullOrClosedQueueDropsTheMessages) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed" : "full");
    auto [input, receivers] = RdpInputSender::channel_with_close_signal(1);
    auto callback = pipe_proxy_write_callback(input);
    // An optional lets the test destroy the receivers midway, or keep them until the end of the
    // round when the queue should be full rather than closed.
    std::optional<InputReceivers> held(std::move(receivers));
    if (close)
      held.reset();
    else
      ASSERT_TRUE(callback(3, {}));
    // The batch is empty, yet it still needs a slot: the queue counts events, not the messages in
    // them.
    auto refused = callback(3, {});
    ASSERT_FALSE(refused);
    const auto* other = std::get_if<pdu::PduErrorKind::Other>(&refused.error().kind().value);
    ASSERT_NE(other, nullptr);
    EXPECT_STREQ(other->description, "send DVC messages to the event loop");
  }
}

TEST(BuildConnector, ExtensionsAfterTheBuiltInChannels) {
  auto [input, receivers] = RdpInputSender::channel_with_close_signal(8);
  auto config = base_config();
  std::vector<std::string> calls;
  // The callbacks capture locals by reference, which works because the build calls them before it
  // returns.
  config.extensions.dynamic_channels.push_back(
      std::make_shared<const std::function<void(dvc::DrdynvcClient&, const PropertySet&)>>(
          [&](dvc::DrdynvcClient&, const PropertySet& set) {
            calls.push_back("dvc");
            // `base_config` does set a password; the properties handed to an extension must not
            // carry it.
            EXPECT_FALSE(set.contains("ClearTextPassword"));
          }));
  config.extensions.static_channels.push_back(
      std::make_shared<const std::function<void(connector::ClientConnector&, const PropertySet&)>>(
          [&](connector::ClientConnector& c, const PropertySet&) {
            calls.push_back("svc");
            // Extensions come after the built-in channels.
            EXPECT_THAT(static_channel_names(c), ::testing::ElementsAre("drdynvc"));
          }));
  auto built = build_connector(config, connector::SocketAddress::v4({127, 0, 0, 1}, 50000), input, nullptr, nullptr,
                               true, false, std::nullopt);
  ASSERT_TRUE(built);
  EXPECT_THAT(static_channel_names(*built), ::testing::ElementsAre("drdynvc"));
  // The dynamic hook runs first because the host is filled before the connector exists.
  EXPECT_THAT(calls, ::testing::ElementsAre("dvc", "svc"));
}

// Counts the back ends it makes.
class CountingClipboardFactory final : public CliprdrBackendFactory {
 public:
  // Grows by one for each back end, so a test can see both that the factory was asked and that it
  // was not asked twice.
  int built = 0;
  std::unique_ptr<CliprdrBackend> build_cliprdr_backend() override {
    ++built;
    return std::make_unique<cliprdr::StubCliprdrBackend>();
  }
};

// The clipboard channel comes after the other built-in channels and before the extensions, with a
// back end of its own for every connection; without a factory (the clipboard turned off) there is
// none.
TEST(BuildConnector, ClipboardChannelFromItsFactory) {
  struct Case {
    const char* what;
    bool factory;
    bool remote_app;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"no factory", false, false, {"drdynvc"}},
      {"factory", true, false, {"drdynvc", "cliprdr"}},
      {"factory, remote applications", true, true, {"drdynvc", "rail", "cliprdr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [input, receivers] = RdpInputSender::channel_with_close_signal(8);
    auto config = base_config();
    config.connector.remote_application_mode = c.remote_app;
    // Filled again by each build; it records the static channels as they stood when the extension
    // ran.
    std::vector<std::string> seen_by_extension;
    config.extensions.static_channels.push_back(
        std::make_shared<const std::function<void(connector::ClientConnector&, const PropertySet&)>>(
            [&](connector::ClientConnector& built, const PropertySet&) {
              seen_by_extension = static_channel_names(built);
            }));
    CountingClipboardFactory factory;
    // Two connections from the same configuration and factory: the count must go from 1 to 2,
    // which shows that the second connection gets a back end of its own.
    for (int connection = 1; connection <= 2; ++connection) {
      auto built = build_connector(config, connector::SocketAddress::v4({127, 0, 0, 1}, 50000), input,
                                   c.factory ? &factory : nullptr, nullptr, true, false, std::nullopt);
      ASSERT_TRUE(built);
      EXPECT_THAT(static_channel_names(*built), ::testing::ElementsAreArray(c.names));
      // Equal to the finished list, so the clipboard channel was already in place when the
      // extension was called.
      EXPECT_THAT(seen_by_extension, ::testing::ElementsAreArray(c.names));
      EXPECT_EQ(factory.built, c.factory ? connection : 0);
      auto* channel = static_channel<cliprdr::Cliprdr>(*built);
      ASSERT_EQ(channel != nullptr, c.factory);
      if (channel) {
        // Each connection starts the clipboard exchange anew, also the second one.
        EXPECT_EQ(channel->state(), cliprdr::CliprdrState::Initialization);
      }
    }
  }
}

// The active stage looks the pipeline up by the session's interface: once the server opened its
// channel, that lookup must find the built pipeline, or its pictures never reach the desktop.
TEST(BuildConnector, TheSessionFindsTheGraphicsPipeline) {
  auto [input, receivers] = RdpInputSender::channel_with_close_signal(8);
  auto built = build_connector(base_config(), connector::SocketAddress::v4({127, 0, 0, 1}, 50000), input, nullptr,
                               nullptr, true, false, std::nullopt);
  ASSERT_TRUE(built);
  dvc::DrdynvcClient* drdynvc = nullptr;
  for (const auto& entry : built->static_channels().channels())
    if (auto* found = entry.channel.channel_processor->as<dvc::DrdynvcClient>()) drdynvc = found;
  ASSERT_NE(drdynvc, nullptr);
  // An id other than 1 makes the check on `pipeline->second` meaningful: it must be the number the
  // server chose.
  std::vector<std::uint8_t> create{0x10, 0x05};  // Create Request, channel 5
  for (char c : std::string_view(egfx::kGraphicsChannelName)) create.push_back(static_cast<std::uint8_t>(c));
  create.push_back(0);
  ASSERT_TRUE(drdynvc->process(create));
  // The lookup names the session's interface and not the concrete class. It would come back empty
  // if the pipeline had been registered under `egfx::GraphicsPipelineClient`.
  const auto pipeline = drdynvc->dynamic_channels().get_by_type<session::GraphicsPipelineClient>();
  ASSERT_TRUE(pipeline);
  EXPECT_EQ(pipeline->second, 5u);
  EXPECT_NE(dynamic_cast<egfx::GraphicsPipelineClient*>(pipeline->first), nullptr);
}

TEST(BuildConnector, ConnectorSettingsOfAnAttempt) {
  struct Case {
    bool config_playback;
    bool connector_playback;
    bool capture;
    bool udp;
    bool expect_playback;
  };
  // The three rows show that playback needs both switches: each of them is off once while the
  // other is on. Capture and the UDP offer change independently of it.
  const Case cases[] = {
      {true, true, false, false, true},
      {true, false, true, true, false},
      {false, true, false, true, false},
  };
  for (const auto& c : cases) {
    auto config = base_config();
    config.audio_playback = c.config_playback;
    config.connector.enable_audio_playback = c.connector_playback;
    config.audio_capture = c.capture;
    const auto derived = connector_config_for(config, c.udp);
    EXPECT_EQ(derived.enable_audio_playback, c.expect_playback);
    EXPECT_EQ(derived.enable_audio_capture, c.capture);
    // With the offer the two transport flags together give 0x201; without it the optional is empty
    // and is read as 0 here.
    EXPECT_EQ(derived.multitransport_flags ? derived.multitransport_flags->bits : 0u, c.udp ? 0x201u : 0u);
  }
}

using AdvertisedSets = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The (version, flags) pairs of the CapabilitiesAdvertise PDU in `gfx`.
AdvertisedSets advertised_sets(core::Bytes gfx) {
  AdvertisedSets out;
  core::ReadCursor r(gfx);
  auto pdu = egfx::GfxPdu::decode(r);
  EXPECT_TRUE(pdu);
  const auto* advertise = pdu ? std::get_if<egfx::CapabilitiesAdvertisePdu>(&pdu->value) : nullptr;
  // An empty list matches none of the expected ones, so the comparison in the caller fails as
  // well.
  if (advertise == nullptr) return out;
  for (const egfx::RawCapabilitySet& raw : advertise->capability_sets) {
    auto set = raw.parsed();
    // Both layers are checked: parsing must succeed and must yield a set. A set without flags is
    // listed with 0.
    EXPECT_TRUE(set && *set);
    out.emplace_back(raw.version, set && *set ? (*set)->flags().value_or(0) : 0);
  }
  return out;
}

// What the session's pipeline channel advertises when the server opens it: the AVC420 set only
// when there is an H.264 decoder to draw it, else version 8 alone.
TEST(GraphicsPipeline, AdvertisesAvcOnlyWithADecoder) {
  // Starts a pipeline as the channel host would and reads the one message it sends on opening. The
  // pipeline is a temporary that is gone after the first statement, so only what `start` returned
  // is examined.
  auto advertised = [](std::unique_ptr<egfx::H264Decoder> h264) {
    auto started = make_graphics_pipeline(std::move(h264))->start(3);
    EXPECT_TRUE(started);
    if (!started || started->size() != 1) return AdvertisedSets{};
    // The buffer has exactly the size the message reports, so a size that is too small makes the
    // encoding fail.
    std::vector<std::uint8_t> wire((*started)[0]->size());
    core::WriteCursor w(wire);
    EXPECT_TRUE((*started)[0]->encode(w));
    return advertised_sets(wire);
  };
  auto decoder = egfx::OpenH264Decoder::create();
  ASSERT_TRUE(decoder) << decoder.error().to_string();
  // 0x12 is the small cache flag 0x2 together with the AVC420 flag 0x10. Version 8.1 has to come
  // before version 8.
  EXPECT_THAT(advertised(std::move(*decoder)),
              ::testing::ElementsAre(std::pair{0x00080105u, 0x12u}, std::pair{0x00080004u, 0x2u}));
  EXPECT_THAT(advertised(nullptr), ::testing::ElementsAre(std::pair{0x00080004u, 0x2u}));
}

// Fails as OpenH264 does when the library cannot make a decoder, and counts the calls.
class FailingH264Source final : public H264DecoderSource {
 public:
  int asked = 0;
  std::expected<std::unique_ptr<egfx::H264Decoder>, egfx::DecoderError> make_h264_decoder() override {
    ++asked;
    // Both texts reappear in the warning the test below expects, with "decoder error:" in front of
    // them.
    return std::unexpected(egfx::DecoderError::make("failed to create OpenH264 decoder", "OpenH264 status 1"));
  }
};

// The build knows before the pipeline advertises whether a decoder can be made: without one the
// server is offered no AVC (every AVC picture would be skipped and the screen left stale), and the
// build says so once. The process's own source offers AVC here, where OpenH264 works.
TEST(BuildConnector, GraphicsPipelineOffersAvcOnlyWhenADecoderCanBeMade) {
  // Outlives the loop so that its count can be checked at the very end.
  FailingH264Source failing;
  struct Case {
    const char* what;
    H264DecoderSource* source;
    AdvertisedSets sets;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"no decoder",
       &failing,
       {{0x00080004u, 0x2u}},
       {"H.264 decoder unavailable, advertising non-AVC codecs only (error=decoder error: failed to create OpenH264 "
        "decoder: OpenH264 status 1)"}},
      {"OpenH264", &openh264_decoder_source(), {{0x00080105u, 0x12u}, {0x00080004u, 0x2u}}, {}},
  };
  const auto log = spdlog::default_logger();
  const auto level = log->level();
  // Only a threshold above warn is changed, for instance err, which would swallow the warning
  // under test. The earlier level is put back after the loop.
  if (level > spdlog::level::warn) log->set_level(spdlog::level::warn);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new buffer for each case, so the warning of the first case cannot be counted in the
    // second.
    const auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    log->sinks().push_back(sink);
    auto [input, receivers] = RdpInputSender::channel_with_close_signal(8);
    auto built = build_connector(base_config(), connector::SocketAddress::v4({127, 0, 0, 1}, 50000), input, nullptr,
                                 nullptr, true, false, std::nullopt, *c.source);
    // Taken off right after the build, which limits the record to the build's own messages. It
    // also comes before the first ASSERT, whose early return would leave the sink on the process's
    // default logger.
    std::erase(log->sinks(), sink);
    std::vector<std::string> warnings;
    // The sink also receives lower levels when the logger lets them through; these are filtered
    // out so that only warnings and errors are compared.
    for (const auto& msg : sink->last_raw())
      if (msg.level >= spdlog::level::warn) warnings.emplace_back(msg.payload.data(), msg.payload.size());
    EXPECT_THAT(warnings, ::testing::ElementsAreArray(c.warnings));
    ASSERT_TRUE(built);

    auto* host = static_channel<dvc::DrdynvcClient>(*built);
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(host->process(Bytes{0x50, 0, 1, 0}));
    Bytes create{0x10, 0x01};
    create.insert(create.end(), kGraphics, kGraphics + std::strlen(kGraphics));
    create.push_back(0);
    auto reply = host->process(create);
    ASSERT_TRUE(reply);
    Bytes gfx;
    // The reply holds the create response and, behind it, the data the pipeline sends on opening.
    // Only the data is collected, then read as one graphics message.
    for (const auto& bytes : wire(*reply)) {
      auto pdu = core::decode<dvc::DrdynvcClientPdu>(bytes);
      ASSERT_TRUE(pdu);
      if (const auto* data = std::get_if<dvc::DrdynvcDataPdu>(&pdu->value))
        gfx.insert(gfx.end(), data->data().begin(), data->data().end());
    }
    EXPECT_THAT(advertised_sets(gfx), ::testing::ElementsAreArray(c.sets));
  }
  log->set_level(level);
  // One case uses this source and makes one build, so a count of 1 shows that the decoder is asked
  // for once per build.
  EXPECT_EQ(failing.asked, 1);
}

}  // namespace
}  // namespace tessel::client

namespace tessel::client {
namespace {

// Hands out one product per call, or the error, and counts the calls.
class FakeRdpdrFactory final : public RdpdrBackendFactory {
 public:
  // The tests fill these fields before the build; `build_rdpdr_backend` copies drives and printer
  // into the product, so the factory stays usable afterwards.
  std::vector<rdpdr::RdpdrDrive> drives;
  std::optional<rdpdr::RdpdrPrinter> printer;
  bool dynamic_drives = false;
  bool fails = false;
  int built = 0;

  std::expected<RdpdrBackendProduct, rdpdr::RdpdrBackendBuildError> build_rdpdr_backend() override {
    // Counted before the failure is decided, so a call that fails still counts as asked.
    ++built;
    if (fails)
      return std::unexpected(
          rdpdr::RdpdrBackendBuildError(async::IoError(async::IoErrorKind::NotConnected, "no drive table")));
    return RdpdrBackendProduct{drives, printer, std::make_unique<FactoryBackend>(), dynamic_drives};
  }

  // A back end that accepts whatever it is asked and answers nothing. The tests use it only to
  // recognise, by its `debug` text, that the factory's back end went into the channel and not the
  // no-op one.
  class FactoryBackend final : public rdpdr::RdpdrBackend {
   public:
    std::string debug() const override { return "FactoryBackend"; }
    pdu::PduResult<void> handle_server_device_announce_response(std::uint32_t, std::uint32_t) override { return {}; }
    pdu::PduResult<rdpdr::Messages> handle_scard_call(const rdpdr::DeviceControlRequest<rdpdr::ScardIoCtlCode>&,
                                                      const rdpdr::ScardCall&) override {
      return rdpdr::Messages{};
    }
    pdu::PduResult<rdpdr::Messages> handle_drive_io_request(const rdpdr::ServerDriveIoRequest&) override {
      return rdpdr::Messages{};
    }
  };
};

TEST(BuildConnector, DeviceRedirectionChannel) {
  using rdpdr::CapabilityType;
  // A case expects one of three outcomes: an error when `error` is set, no channel when `rdpdr` is
  // off, otherwise a channel with the given back end, capabilities and device ids.
  struct Case {
    const char* what;
    bool rdpdr = true;
    bool factory = true;
    bool fails = false;
    bool drives_allowed = true;
    bool smartcard = false;
    bool dynamic_drives = false;
    std::vector<rdpdr::RdpdrDrive> drives{};
    std::optional<rdpdr::RdpdrPrinter> printer{};
    // Expected: the error text, or the channel's back end, capabilities and device ids.
    const char* error = nullptr;
    const char* backend = nullptr;
    std::vector<int> caps{};
    std::vector<std::uint32_t> devices{};
  };
  // In `caps`, 1 is in each channel; 4 comes with drives, 2 with the printer and 5 with the smart
  // card. The last case gives 1, 4, 2, 5 and the ids 1, 2, 6, 0, which fixes the order in which
  // the builder adds the devices.
  const std::vector<Case> cases = {
      {.what = "device redirection off", .rdpdr = false, .drives = {{"A", 1}}},
      {.what = "no factory: bare channel",
       .factory = false,
       .smartcard = true,
       .backend = "NoopRdpdrBackend",
       .caps = {1}},
      {.what = "factory failure",
       .fails = true,
       .error = "[build RDPDR backend] custom error, caused by: no drive table, caused by: no drive table"},
      {.what = "drives not allowed: bare channel",
       .drives_allowed = false,
       .dynamic_drives = true,
       .drives = {{"A", 1}},
       .backend = "NoopRdpdrBackend",
       .caps = {1}},
      {.what = "drives not allowed, smart card kept",
       .drives_allowed = false,
       .smartcard = true,
       .drives = {{"A", 1}},
       .backend = "FactoryBackend",
       .caps = {1, 5},
       .devices = {0}},
      {.what = "no drives but dynamic ones", .dynamic_drives = true, .backend = "FactoryBackend", .caps = {1, 4}},
      {.what = "printer with a drive's id",
       .drives = {{"A", 1}, {"B", 6}},
       .printer = rdpdr::RdpdrPrinter{"P", "D", 6, false},
       .error = "[build RDPDR channel] custom error, caused by: RDPDR printer device ID is already configured"},
      {.what = "printer with the smart card's id",
       .smartcard = true,
       .printer = rdpdr::RdpdrPrinter{"P", "D", 0, false},
       .error = "[build RDPDR channel] custom error, caused by: RDPDR printer device ID is already configured"},
      {.what = "printer 0 without the smart card",
       .printer = rdpdr::RdpdrPrinter{"P", "D", 0, false},
       .backend = "FactoryBackend",
       .caps = {1, 2},
       .devices = {0}},
      {.what = "drives, printer, smart card in that order",
       .smartcard = true,
       .drives = {{"A", 1}, {"B", 2}},
       .printer = rdpdr::RdpdrPrinter{"P", "D", 6, true},
       .backend = "FactoryBackend",
       .caps = {1, 4, 2, 5},
       .devices = {1, 2, 6, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [input, receivers] = RdpInputSender::channel_with_close_signal(8);
    auto config = base_config();
    config.rdpdr = c.rdpdr;
    config.smartcard = c.smartcard;
    FakeRdpdrFactory factory;
    factory.drives = c.drives;
    factory.printer = c.printer;
    factory.dynamic_drives = c.dynamic_drives;
    factory.fails = c.fails;
    // Present in each case although the test is about devices: its count shows whether the build
    // got past the redirection step.
    CountingClipboardFactory clipboard;
    auto built = build_connector(config, connector::SocketAddress::v4({127, 0, 0, 1}, 50000), input, &clipboard,
                                 c.factory ? &factory : nullptr, c.drives_allowed, false, std::nullopt);
    // With redirection switched off the factory must not be asked at all, even though one is
    // passed in.
    EXPECT_EQ(factory.built, c.factory && c.rdpdr ? 1 : 0);
    if (c.error) {
      ASSERT_FALSE(built);
      EXPECT_EQ(tessel::error::report(built.error()), c.error);
      // Device redirection is made before the clipboard channel, so its failure must leave the
      // clipboard factory untouched.
      EXPECT_EQ(clipboard.built, 0);
      continue;
    }
    ASSERT_TRUE(built);
    auto* channel = static_channel<rdpdr::Rdpdr>(*built);
    ASSERT_EQ(channel != nullptr, c.rdpdr);
    if (!channel) {
      // With redirection off the silent audio channel is gone too, as it exists only for
      // redirection's sake.
      EXPECT_THAT(static_channel_names(*built), ::testing::ElementsAre("drdynvc", "cliprdr"));
      continue;
    }
    // Without playback a silent audio channel goes beside device redirection.
    EXPECT_THAT(static_channel_names(*built), ::testing::ElementsAre("drdynvc", "rdpsnd", "rdpdr", "cliprdr"));
    EXPECT_EQ(channel->backend()->debug(), c.backend);
    std::vector<int> caps;
    // Read from the channel as built, before the server has said anything, so this is what the
    // builder itself put in.
    for (const auto& cap : channel->capabilities()) caps.push_back(static_cast<int>(cap.header.cap_type));
    EXPECT_EQ(caps, c.caps);
    std::vector<std::uint32_t> devices;
    for (const auto& device : channel->device_list().list) devices.push_back(device.device_id);
    EXPECT_EQ(devices, c.devices);
  }
}

}  // namespace
}  // namespace tessel::client

namespace tessel::client {
namespace {

// The client's replies to a version 6 server offering PCM 44.1 kHz stereo, as message types and,
// for the quality mode, its value.
std::vector<std::string> replies_to_version_6_formats(rdpsnd::Rdpsnd& channel) {
  // The body is 14 zero bytes, six bytes with the count and version, and then the encoded format.
  Bytes body(14, 0);
  body.insert(body.end(), {1, 0, 0, 6, 0, 0});  // one format, version 6
  const auto pcm = core::encode_vec(rdpsnd::AudioFormat::pcm16(2, 44100)).value();
  body.insert(body.end(), pcm.begin(), pcm.end());
  // The length is written as one low byte with a zero high byte, which is right only while the
  // body stays under 256 bytes. A longer list of formats would need both bytes.
  Bytes message{rdpsnd::kSndFormats, 0, static_cast<std::uint8_t>(body.size()), 0};
  message.insert(message.end(), body.begin(), body.end());
  std::vector<std::string> out;
  auto replies = channel.process(message);
  EXPECT_TRUE(replies);
  if (!replies) return out;
  for (const Bytes& reply : wire(*replies)) {
    // The mode is a 16-bit number, low byte first, right behind the four-byte header: the bytes 1,
    // 0 give "quality 1". Other replies are recorded by their type alone.
    if (reply[0] == rdpsnd::kSndQualityMode)
      out.push_back("quality " + std::to_string(reply[4] | reply[5] << 8));
    else
      out.push_back("type " + std::to_string(reply[0]));
  }
  return out;
}

// The audio channels a connection gets: "rdpsnd" playing on the default output (in the configured
// quality mode) with "AUDIO_PLAYBACK_DVC" beside it when playback is on, "AUDIO_INPUT" when capture
// is on, and a silent "rdpsnd" beside device redirection when playback is off. No sound server is
// reachable here, so the playback back end warns once and offers every candidate unfiltered.
TEST(BuildConnector, AudioChannels) {
  // Has to be in place before the first build, because the playback back end begins to ask for the
  // device as soon as it is created.
  tls::testing::ScopedEnv no_server("PULSE_SERVER", "unix:/nonexistent/orvex-no-pulse");
  std::ostringstream log;
  auto playback_log = logging::module_logger("tessel_rdpsnd_native::playback");
  // The sink writes into `log` by reference, so it is taken off the logger at the end, before
  // `log` goes away.
  const auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  playback_log->sinks().push_back(sink);
  struct Case {
    const char* what;
    bool playback = false;
    // On by default, so in all cases but the last the configuration's own switch decides alone.
    bool connector_playback = true;
    bool capture = false;
    bool rdpdr = false;
    std::uint8_t quality = 2;
    std::vector<std::string> static_names{};
    std::vector<std::string> dynamic_names{};
    // The back end of "rdpsnd", if any: playing or silent.
    bool plays = false;
    // An empty list also stands for "no rdpsnd channel at all", which the check on the pointer
    // below relies on.
    std::vector<std::string> replies{};
  };
  const std::vector<Case> cases = {
      {.what = "playback",
       .playback = true,
       .quality = 1,
       .static_names = {"drdynvc", "rdpsnd"},
       .dynamic_names = {"AUDIO_PLAYBACK_DVC"},
       .plays = true,
       .replies = {"type 7", "quality 1"}},
      {.what = "playback and device redirection",
       .playback = true,
       .rdpdr = true,
       .static_names = {"drdynvc", "rdpsnd", "rdpdr"},
       .dynamic_names = {"AUDIO_PLAYBACK_DVC"},
       .plays = true,
       .replies = {"type 7", "quality 2"}},
      {.what = "capture", .capture = true, .static_names = {"drdynvc"}, .dynamic_names = {"AUDIO_INPUT"}},
      {.what = "device redirection without playback",
       .rdpdr = true,
       .quality = 0,
       .static_names = {"drdynvc", "rdpsnd", "rdpdr"},
       .replies = {"type 7", "quality 0"}},
      {.what = "neither playback nor device redirection", .static_names = {"drdynvc"}},
      // The connector's own switch keeps the static channel off; the dynamic one follows the
      // configuration's.
      {.what = "playback refused by the connector settings",
       .playback = true,
       .connector_playback = false,
       .static_names = {"drdynvc"},
       .dynamic_names = {"AUDIO_PLAYBACK_DVC"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared so that a warning from an earlier case cannot satisfy this one.
    log.str("");
    auto [input, receivers] = RdpInputSender::channel_with_close_signal(8);
    auto config = base_config();
    config.audio_playback = c.playback;
    config.connector.enable_audio_playback = c.connector_playback;
    config.audio_capture = c.capture;
    config.rdpdr = c.rdpdr;
    config.audio_quality_mode = c.quality;
    auto built = build_connector(config, connector::SocketAddress::v4({127, 0, 0, 1}, 50000), input, nullptr, nullptr,
                                 true, false, std::nullopt);
    ASSERT_TRUE(built);
    EXPECT_THAT(static_channel_names(*built), ::testing::ElementsAreArray(c.static_names));
    auto* host = static_channel<dvc::DrdynvcClient>(*built);
    ASSERT_NE(host, nullptr);
    // Both names are asked for in each case, so the one that is not configured is tested as
    // refused.
    EXPECT_THAT(open_dynamic_channels(*host, {"AUDIO_PLAYBACK_DVC", "AUDIO_INPUT"}),
                ::testing::ElementsAreArray(c.dynamic_names));

    auto* rdpsnd = static_channel<rdpsnd::Rdpsnd>(*built);
    ASSERT_EQ(rdpsnd != nullptr, !c.replies.empty());
    if (!rdpsnd) continue;
    auto* playing = rdpsnd->handler().as<rdpsnd_native::RdpsndBackend>();
    // Device redirection alone also brings an "rdpsnd" channel, so its presence says nothing about
    // playing; the type of its back end does.
    EXPECT_EQ(playing != nullptr, c.plays);
    if (playing) {
      EXPECT_EQ(playing->get_formats().size(), 9u);
      EXPECT_NE(log.str().find("No default output device; advertising unfiltered PCM candidates"), std::string::npos);
    } else {
      // Having no formats is what keeps this channel silent: the server finds nothing it could
      // send.
      EXPECT_TRUE(rdpsnd->handler().get_formats().empty());
      EXPECT_EQ(rdpsnd->handler().get_flags(), 0u);
    }
    // The silent channel takes part in the exchange like the playing one: it answers with its
    // formats message and then the configured quality mode, here 0.
    EXPECT_EQ(replies_to_version_6_formats(*rdpsnd), c.replies);
  }
  std::erase(playback_log->sinks(), sink);
}

// Audio input leaves through the session's bounded queue in the order it was posted; a full or
// closed queue drops the batch and says so, and the events queued before stay.
TEST(AudioInputSender, PostsInOrderAndFailsWhenTheQueueIsFullOrClosed) {
  // Two slots: channels 4 and 5 fill them, so the post for channel 6 is the first to be refused.
  auto [input, receivers] = RdpInputSender::channel_with_close_signal(2);
  auto sender = audio_input_sender(input);
  for (std::uint32_t id : {4u, 5u}) ASSERT_TRUE(sender(id, {}));
  auto refused = sender(6, {});
  ASSERT_FALSE(refused);
  const auto* other = std::get_if<pdu::PduErrorKind::Other>(&refused.error().kind().value);
  ASSERT_NE(other, nullptr);
  EXPECT_STREQ(other->description, "send AUDIO_INPUT messages to the event loop");
  std::vector<std::uint32_t> queued;
  // Empties the queue and collects the ids. Finding 4 and 5 without 6 shows that the refused batch
  // neither got in nor pushed out an earlier one.
  while (auto event = receivers.bounded.try_recv())
    queued.push_back(std::get<RdpInputEvent::DvcMessages>(event->value).channel_id);
  EXPECT_EQ(queued, (std::vector<std::uint32_t>{4, 5}));

  // The queue has just been emptied, so the refusal below can only come from its being closed.
  std::optional<InputReceivers> held(std::move(receivers));
  held.reset();
  EXPECT_FALSE(sender(7, {}));
}

}  // namespace
}  // namespace tessel::client
