// The pipeline client inside a session: the active stage finds it among the dynamic channels and
// copies its deltas, after its reset, into the desktop image.
#include <gtest/gtest.h>

#include "tessel/core/encode.hpp"
#include "tessel/egfx/client.hpp"
#include "tessel/session/active_stage.hpp"
#include "tessel/session/test_support.hpp"

namespace tessel::egfx {
namespace {

using namespace session::testing;

struct NoCaps : GraphicsPipelineHandler {
  std::vector<CapabilitySet> capabilities() override { return {CapabilitySet{CapabilitySetV8{0x2}}}; }
};

TEST(GraphicsPipelineClientInSession, TheActiveStageDrawsItsDeltas) {
  constexpr std::uint16_t kUser = 1007, kIo = 1003;
  svc::StaticChannelSet channels;
  // The client is handed over as a pointer to the session's base type, the type `get_dvc` asks for
  // below; the `dynamic_cast` there shows that the concrete client is behind it.
  channels.insert(std::make_unique<session::DrdynvcClient>(
      session::DrdynvcClient().with_dynamic_channel(std::unique_ptr<session::GraphicsPipelineClient>(
          std::make_unique<GraphicsPipelineClient>(std::make_unique<NoCaps>(), nullptr)))));
  channels.attach_channel_id_by_key(typeid(session::DrdynvcClient), 1006);
  session::ActiveStage stage =
      session::ActiveStageBuilder{std::move(channels), kUser, kIo, std::nullopt, 0x10000, std::nullopt, true, false}
          .build();

  // A create request for dynamic channel 5: the channel name follows the id and ends with a zero
  // byte. It has to come before the data below, which is addressed to the same id.
  Bytes create{0x10, 0x05};
  for (char c : std::string_view(kGraphicsChannelName)) create.push_back(static_cast<std::uint8_t>(c));
  create.push_back(0);
  ASSERT_TRUE(stage.drdynvc()->process(create));
  const auto found = stage.get_dvc<session::GraphicsPipelineClient>();
  ASSERT_TRUE(found);
  ASSERT_TRUE(dynamic_cast<GraphicsPipelineClient*>(found->first));

  // Data for channel 5. 0xE0, 0x04 opens one uncompressed ZGFX segment, so the PDUs appended below
  // arrive as a single message.
  Bytes data{0x30, 0x05, 0xE0, 0x04};
  for (const GfxPdu& pdu :
       {GfxPdu{ResetGraphicsPdu{8, 6, {}}}, GfxPdu{CreateSurfacePdu{1, 4, 4, PixelFormat::XRgb}},
        GfxPdu{MapSurfaceToOutputPdu{1, 2, 1}}, GfxPdu{StartFramePdu{{}, 1}},
        GfxPdu{WireToSurface1Pdu{1, Codec1Type::Uncompressed, PixelFormat::XRgb, {0, 0, 1, 1}, {30, 20, 10, 0}}},
        GfxPdu{EndFramePdu{1}}}) {
    const Bytes bytes = core::encode_vec(pdu).value();
    data.insert(data.end(), bytes.begin(), bytes.end());
  }
  auto replies = stage.drdynvc()->process(data);
  ASSERT_TRUE(replies) << error::report(replies.error());
  EXPECT_EQ(replies->size(), 1u);  // the acknowledgement

  session::DecodedImage image = make_image(16, 16);
  // The graphics message went straight to the "drdynvc" client, so this image has seen none of it.
  // Processing a frame on the I/O channel, which carries no graphics, is what makes the stage
  // collect the pending reset and deltas.
  auto out = stage.process(image, session::Action::X224, indication(1002, kIo, share_data(47, {0, 0, 0, 0})));
  ASSERT_TRUE(out) << error::report(out.error());
  EXPECT_EQ(image.width(), 8);
  EXPECT_EQ(image.height(), 6);
  // Surface pixel (0, 0) lands at the mapping origin (2, 1), and the wire bytes 30, 20, 10 are
  // blue, green, red.
  EXPECT_EQ(pixel(image, 2, 1), (std::array<std::uint8_t, 3>{10, 20, 30}));
  // Surface pixel (1, 0) is mapped too, but the 1 × 1 bitmap does not cover it, so it stays black.
  EXPECT_EQ(pixel(image, 3, 1), (std::array<std::uint8_t, 3>{0, 0, 0}));
}

}  // namespace
}  // namespace tessel::egfx
