#include "tessel/client/connector_builder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tessel/dvc/client.hpp"
#include "tessel/egfx/client.hpp"
#include "tessel/session/graphics_pipeline.hpp"

namespace tessel::client {
namespace {

Config base_config() {
  ConfigBuilder b;
  b = std::move(b).with_destination(Destination{"server", std::nullopt}).with_username("u");
  b = std::move(b).with_password(auth::SecretString("p")).with_client_dir("d");
  b.client_build = 1;
  b.platform = 3;
  b.client_name = "c";
  return std::move(b).build().value();
}

std::vector<std::string> static_channel_names(const connector::ClientConnector& c) {
  std::vector<std::string> names;
  for (const auto& entry : c.static_channels().channels()) {
    names.emplace_back(entry.channel.channel_processor->channel_name().as_str());
  }
  return names;
}

TEST(BuildConnector, ChannelsAndExtrasFromConfig) {
  auto [input, receivers] = RdpInputSender::channel_with_close_signal(8);
  auto config = base_config();
  std::vector<std::string> calls;
  config.extensions.dynamic_channels.push_back(
      std::make_shared<const std::function<void(dvc::DrdynvcClient&, const PropertySet&)>>(
          [&](dvc::DrdynvcClient&, const PropertySet& set) {
            calls.push_back("dvc");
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
  EXPECT_THAT(calls, ::testing::ElementsAre("dvc", "svc"));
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
  std::vector<std::uint8_t> create{0x10, 0x05};  // Create Request, channel 5
  for (char c : std::string_view(egfx::kGraphicsChannelName)) create.push_back(static_cast<std::uint8_t>(c));
  create.push_back(0);
  ASSERT_TRUE(drdynvc->process(create));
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
    EXPECT_EQ(derived.multitransport_flags ? derived.multitransport_flags->bits : 0u, c.udp ? 0x201u : 0u);
  }
}

TEST(EgfxHandler, CapabilitySetsWithAndWithoutDecoder) {
  EgfxHandler handler;
  auto versions = [](const std::vector<egfx::CapabilitySet>& sets) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& set : sets) out.emplace_back(set.version(), set.flags().value_or(0));
    return out;
  };
  EXPECT_THAT(versions(handler.advertised(true)),
              ::testing::ElementsAre(std::pair{0x00080105u, 0x12u}, std::pair{0x00080004u, 0x2u}));
  EXPECT_THAT(versions(handler.advertised(false)), ::testing::ElementsAre(std::pair{0x00080004u, 0x2u}));
}

}  // namespace
}  // namespace tessel::client
