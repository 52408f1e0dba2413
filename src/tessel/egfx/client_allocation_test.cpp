// What the pipeline client allocates inside a session: frame after frame of progressive and
// AVC420 bitmaps, handed to `ActiveStage::process` as a server sends them ("drdynvc" data PDUs of
// at most 1590 bytes, each in a Send Data Indication of its own), allocate nothing once the
// buffers are warm. The program's global operator new is replaced by the shared counting one.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "allocation_counter.hpp"
#include "tessel/core/encode.hpp"
#include "tessel/dvc/pdu.hpp"
#include "tessel/egfx/client.hpp"
#include "tessel/egfx/openh264.hpp"
#include "tessel/egfx/test_channel_frames.hpp"
#include "tessel/egfx/test_h264_encoder.hpp"
#include "tessel/graphics/test_encoders.hpp"
#include "tessel/session/active_stage.hpp"
#include "tessel/session/test_support.hpp"

namespace tessel::egfx {
namespace {

using namespace session::testing;
using graphics::testing::ProgressiveMessage;

constexpr std::uint16_t kUser = 1007, kIo = 1003, kServer = 1002, kDrdynvc = 1004;
constexpr std::uint8_t kChannel = 7;
// 9 × 5 tiles, the last column and row cut short: enough tiles for the decoder's workers.
constexpr std::uint16_t kWidth = 520, kHeight = 264;

struct Quiet : GraphicsPipelineHandler {
  std::vector<CapabilitySet> capabilities() override { return {}; }
};

constexpr testing::ChannelIds kIds{kServer, kDrdynvc, kChannel};

std::vector<Bytes> graphics_frame(std::uint32_t id, const GfxPdu& bitmap) {
  return testing::graphics_message(kIds, {GfxPdu{StartFramePdu{{}, id}}, bitmap, GfxPdu{EndFramePdu{id}}});
}

// A progressive frame of simple tiles over the whole surface, each tile of its own coefficients.
Bytes progressive_frame(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Bytes> tiles;
  for (std::uint16_t y = 0; y < (kHeight + 63) / 64; ++y) {
    for (std::uint16_t x = 0; x < (kWidth + 63) / 64; ++x) {
      std::vector<std::int16_t> c(4096);
      for (std::size_t i = 4032; i < c.size(); ++i) c[i] = static_cast<std::int16_t>(rng() % 200) - 100;
      for (std::size_t i = 0; i < 64; ++i) c[rng() % 4032] = static_cast<std::int16_t>(rng() % 31) - 15;
      const Bytes component = graphics::testing::RlgrEncoder(true).encode(c);
      tiles.push_back(ProgressiveMessage::simple_tile(x, y, 0, 0, component, component, component));
    }
  }
  const std::array<std::uint8_t, 10> quant{6, 6, 6, 6, 6, 6, 6, 6, 6, 6};
  return ProgressiveMessage()
      .sync()
      .context(0)
      .frame_begin()
      .region<std::array<std::uint8_t, 10>>({{0, 0, kWidth, kHeight}}, {quant}, {}, tiles)
      .frame_end()
      .bytes();
}

// An AVC420 bitmap stream of one region over an H.264 picture.
Bytes avc420_stream(const Bytes& h264, std::uint16_t width, std::uint16_t height) {
  Bytes out{1, 0, 0, 0};
  for (std::uint16_t v : {std::uint16_t{0}, std::uint16_t{0}, width, height}) put_u16(out, v);
  out.insert(out.end(), {22, 100});
  out.insert(out.end(), h264.begin(), h264.end());
  return out;
}

// A stage with "drdynvc" and the graphics pipeline open on it, and one surface mapped to the output.
struct Session {
  session::ActiveStage stage;
  session::DecodedImage image = make_image(kWidth, kHeight);
  std::vector<session::ActiveStageOutput> outputs;

  explicit Session(std::unique_ptr<H264Decoder> h264) : stage(make_stage(std::move(h264))) {
    feed({testing::drdynvc_frame(kIds, {0x50, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0})});
    Bytes create{0x10, kChannel};
    for (char c : std::string_view(kGraphicsChannelName)) create.push_back(static_cast<std::uint8_t>(c));
    create.push_back(0);
    feed({testing::drdynvc_frame(kIds, create)});
    feed(testing::graphics_message(kIds, {GfxPdu{ResetGraphicsPdu{kWidth, kHeight, {}}},
                                          GfxPdu{CreateSurfacePdu{1, kWidth, kHeight, PixelFormat::XRgb}},
                                          GfxPdu{MapSurfaceToOutputPdu{1, 0, 0}}}));
  }

  static session::ActiveStage make_stage(std::unique_ptr<H264Decoder> h264) {
    svc::StaticChannelSet channels;
    auto drdynvc = std::make_unique<session::DrdynvcClient>();
    drdynvc->attach_dynamic_channel(std::unique_ptr<session::GraphicsPipelineClient>(
        std::make_unique<GraphicsPipelineClient>(std::make_unique<Quiet>(), std::move(h264))));
    channels.insert(std::move(drdynvc));
    channels.attach_channel_id_by_key(typeid(session::DrdynvcClient), kDrdynvc);
    return session::ActiveStageBuilder{std::move(channels), kUser, kIo,  std::nullopt, 0x10000,
                                       std::nullopt,        true,  false}
        .build();
  }

  void feed(const std::vector<Bytes>& frames) {
    for (const Bytes& f : frames) {
      auto done = stage.process(image, session::Action::X224, f, outputs);
      ASSERT_TRUE(done) << error::report(done.error());
    }
  }
};

TEST(GraphicsPipelineClientInSession, SteadyProgressiveAndAvc420FramesAllocateNothing) {
  // Three progressive frames; an I picture and two P pictures of 208 × 128.
  constexpr std::uint16_t kAvcWidth = 208, kAvcHeight = 128;
  std::vector<std::vector<Bytes>> progressive, avc420;
  testing::Encoder encoder(kAvcWidth, kAvcHeight);
  for (std::uint32_t i = 0; i < 3; ++i) {
    progressive.push_back(graphics_frame(
        i, GfxPdu{WireToSurface2Pdu{1, Codec2Type::RemoteFxProgressive, 1, PixelFormat::XRgb, progressive_frame(i)}}));
    const Bytes stream =
        avc420_stream(encoder.encode(testing::test_picture(kAvcWidth, kAvcHeight, int(i) * 4)), kAvcWidth, kAvcHeight);
    avc420.push_back(graphics_frame(
        i, GfxPdu{WireToSurface1Pdu{1, Codec1Type::Avc420, PixelFormat::XRgb, {0, 0, kAvcWidth, kAvcHeight}, stream}}));
  }
  struct Case {
    const char* name;
    const std::vector<std::vector<Bytes>>& frames;
    bool h264;
    pdu::InclusiveRectangle drawn;
  };
  for (const Case& c : {Case{"progressive", progressive, false, {{0, 0, kWidth - 1, kHeight - 1}}},
                        Case{"AVC420", avc420, true, {{0, 0, kAvcWidth - 1, kAvcHeight - 1}}}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<H264Decoder> h264;
    if (c.h264) {
      auto made = OpenH264Decoder::create();
      ASSERT_TRUE(made) << made.error().to_string();
      h264 = std::move(*made);
    }
    Session session(std::move(h264));
    // The frames three times over: the first round warms the buffers up, the others are counted.
    for (int round = 0; round < 3; ++round) {
      for (std::size_t f = 0; f < c.frames.size(); ++f) {
        const std::size_t before = g_allocations.load();
        session.feed(c.frames[f]);
        const std::size_t allocations = g_allocations.load() - before;
        // Each frame is acknowledged and shows its bitmap (the first one the whole surface, just
        // mapped).
        ASSERT_EQ(session.outputs.size(), 2u);
        EXPECT_FALSE(session.outputs[0].get<session::ActiveStageOutput::ResponseFrame>()->bytes.empty());
        const auto* update = session.outputs[1].get<session::ActiveStageOutput::GraphicsUpdate>();
        ASSERT_NE(update, nullptr);
        if (round > 0) {
          EXPECT_EQ(allocations, 0u) << "round " << round << ", frame " << f;
          EXPECT_EQ(update->rectangle, c.drawn);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessel::egfx
