// The client against a real FreeRDP shadow server sharing an Xvfb display (started by the shadow
// fixture; TLS, no NLA). The test paints a known picture on the display, runs a session, and
// compares the client's desktop image with a capture of the display made by `xwd`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "live_session.hpp"
#include "pipeline_journal.hpp"
#include "tessel/client/connector_builder.hpp"
#include "tessel/dvc/client.hpp"
#include "x_display.hpp"

namespace tessel {
namespace {

using live::Picture;

// 0x00RRGGBB of the client's image (blue, green, red, alpha in memory).
std::uint32_t pixel(const session::DecodedImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.data().data() + y * image.stride() + x * 4;
  return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

std::uint32_t to_rgb565(std::uint32_t rgb) {
  return ((rgb >> 19) & 0x1f) << 11 | ((rgb >> 10) & 0x3f) << 5 | ((rgb >> 3) & 0x1f);
}

struct Difference {
  std::size_t count = 0;
  std::string first;
};

// Pixels that differ once both sides went through `reduce`.
template <class Reduce>
Difference compare(const session::DecodedImage& image, const Picture& capture, Reduce reduce) {
  Difference d;
  for (std::uint32_t y = 0; y < capture.height; ++y)
    for (std::uint32_t x = 0; x < capture.width; ++x) {
      const std::uint32_t got = pixel(image, x, y), want = capture.at(x, y);
      if (reduce(got) == reduce(want)) continue;
      if (d.count++ == 0) {
        char text[96];
        std::snprintf(text, sizeof text, "at (%u, %u): client %06x, display %06x", x, y, got, want);
        d.first = text;
      }
    }
  return d;
}

double psnr(const session::DecodedImage& image, const Picture& capture) {
  double squared = 0;
  for (std::uint32_t y = 0; y < capture.height; ++y)
    for (std::uint32_t x = 0; x < capture.width; ++x) {
      const std::uint32_t a = pixel(image, x, y), b = capture.at(x, y);
      for (int shift : {0, 8, 16}) {
        const double e = double((a >> shift) & 0xff) - double((b >> shift) & 0xff);
        squared += e * e;
      }
    }
  const double mse = squared / (3.0 * capture.width * capture.height);
  return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

class ShadowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path state = SHADOW_STATE_DIR;
    if (auto absent = live::read_line(state / "absent")) GTEST_SKIP() << "shadow peer not available: " << *absent;
    auto port = live::read_line(state / "port");
    auto display = live::read_line(state / "display");
    ASSERT_TRUE(port && display) << "the shadow fixture did not start a server (" << state << ")";
    port_ = static_cast<std::uint16_t>(std::stoi(*port));
    display_name_ = *display;
    x_ = live::XDisplay::open(display_name_);
    ASSERT_TRUE(x_) << "cannot open X display " << display_name_;
    x_->paint_known_picture();
  }

  live::Outcome run(connector::Config config, live::Options options = {}) {
    options.port = port_;
    options.config = std::move(config);
    live::Outcome out = live::run(std::move(options));
    EXPECT_FALSE(out.error) << *out.error;
    EXPECT_TRUE(out.terminated || out.closed_by_server) << "no graceful end";
    return out;
  }

  Picture capture() {
    auto picture = live::capture_root(display_name_);
    EXPECT_TRUE(picture) << "xwd capture of " << display_name_ << " failed";
    return picture ? std::move(*picture) : Picture{};
  }

  std::uint16_t port_ = 0;
  std::string display_name_;
  std::optional<live::XDisplay> x_;
};

TEST_F(ShadowTest, DecodedImageMatchesTheDisplay) {
  struct Case {
    const char* name;
    std::uint32_t color_depth;
    bool remote_fx;
  };
  for (const Case& c :
       {Case{"planar, 32 bpp", 32, false}, Case{"interleaved RLE, 16 bpp", 16, false}, Case{"RemoteFX", 32, true}}) {
    SCOPED_TRACE(c.name);
    live::Outcome out = run(live::config(1024, 768, c.color_depth, c.remote_fx));
    ASSERT_TRUE(out.image);
    const Picture display = capture();
    ASSERT_EQ(display.width, out.image->width());
    ASSERT_EQ(display.height, out.image->height());
    EXPECT_GT(out.frames, 0u);
    if (c.remote_fx) {
      // RemoteFX is lossy: colour conversion and quantised wavelet coefficients. With the default
      // quantisation the flat areas come back exact and only edges and the colour band carry
      // small errors; 35 dB is well below what such a picture gives and far above what any
      // misplaced tile or wrong colour order would.
      const double quality = psnr(*out.image, display);
      RecordProperty("remotefx_psnr_db", std::to_string(quality));
      std::printf("RemoteFX PSNR %.2f dB, %zu frames acknowledged, %s\n", quality, out.frame_acknowledgements,
                  out.terminated ? out.terminated->description().c_str() : "closed by the server");
      EXPECT_GE(quality, 35.0);
      EXPECT_GT(out.frame_acknowledgements, 0u);
    } else if (c.color_depth == 16) {
      const Difference d = compare(*out.image, display, to_rgb565);
      EXPECT_EQ(d.count, 0u) << "first " << d.first;
    } else {
      const Difference d = compare(*out.image, display, [](std::uint32_t v) { return v; });
      EXPECT_EQ(d.count, 0u) << "first " << d.first;
    }
  }
}

// 300 queued moves leave as two PDUs (255 and 45 events); the last one puts the X pointer there.
TEST_F(ShadowTest, MouseMoveReachesTheServer) {
  x_->warp_pointer(10, 10);
  live::Options options;
  for (std::uint16_t i = 0; i < 300; ++i) {
    pdu::input::MousePdu move;
    move.flags = pdu::input::PointerFlags::MOVE;
    move.x_position = i == 299 ? 333 : static_cast<std::uint16_t>(100 + i);
    move.y_position = i == 299 ? 222 : static_cast<std::uint16_t>(50 + i / 2);
    options.input.push_back({move});
  }
  std::optional<std::pair<int, int>> seen;
  options.after_input = [&] { seen = x_->pointer(); };
  live::Outcome out = run(live::config(1024, 768, 32, false), std::move(options));
  EXPECT_EQ(out.input_pdu_sizes.size(), 2u);
  ASSERT_TRUE(seen) << "the X pointer was not queried";
  EXPECT_EQ(*seen, (std::pair{333, 222}));
}

// What the dynamic channel processors of one session saw, in order.
struct DvcJournal {
  std::vector<std::string> events;
  std::vector<std::vector<std::uint8_t>> audio_messages;
  std::size_t graphics_requests = 0;
};

// Audio input far enough to draw the server's second message: the server opens with its version
// message (id 0x01); answering with the client's version makes it send its formats (id 0x02).
class AudioInputProbe final : public dvc::DvcProcessor {
 public:
  explicit AudioInputProbe(std::shared_ptr<DvcJournal> journal) : journal_(std::move(journal)) {}
  std::string channel_name() const override { return "AUDIO_INPUT"; }
  pdu::PduResult<dvc::DvcMessages> start(std::uint32_t id) override {
    journal_->events.push_back("start " + std::to_string(id));
    return dvc::DvcMessages{};
  }
  pdu::PduResult<dvc::DvcMessages> process(std::uint32_t id, core::Bytes payload) override {
    journal_->events.push_back("process " + std::to_string(id));
    journal_->audio_messages.emplace_back(payload.begin(), payload.end());
    if (journal_->audio_messages.size() == 1)
      return dvc::dvc_messages(core::LegacyBytes{{0x01, 0x01, 0x00, 0x00, 0x00}});
    return dvc::DvcMessages{};
  }
  void close(std::uint32_t id) override { journal_->events.push_back("close " + std::to_string(id)); }

 private:
  std::shared_ptr<DvcJournal> journal_;
};

// Notes the server's request for the graphics pipeline and declines it.
class DecliningGraphics final : public dvc::DvcChannelListener {
 public:
  explicit DecliningGraphics(std::shared_ptr<DvcJournal> journal) : journal_(std::move(journal)) {}
  std::string channel_name() const override { return "Microsoft::Windows::RDS::Graphics"; }
  std::unique_ptr<dvc::DvcClientProcessor> create() override {
    ++journal_->graphics_requests;
    return nullptr;
  }

 private:
  std::shared_ptr<DvcJournal> journal_;
};

TEST_F(ShadowTest, DynamicChannelsOpenOverDrdynvc) {
  auto journal = std::make_shared<DvcJournal>();
  live::Options options;
  options.static_channels.push_back(
      std::make_unique<dvc::DrdynvcClient>(dvc::DrdynvcClient()
                                               .with_dynamic_channel(std::make_unique<AudioInputProbe>(journal))
                                               .with_listener(std::make_unique<DecliningGraphics>(journal))));
  connector::Config config = live::config(1024, 768, 32, false);
  config.support_dyn_vc_gfx_protocol = true;  // or the server does not offer the graphics channel
  live::Outcome out = run(std::move(config), std::move(options));

  // The server opens its channels only once its capabilities request was answered.
  ASSERT_GE(journal->events.size(), 3u);
  const std::string id = journal->events[0].substr(6);
  EXPECT_EQ(journal->events[0], "start " + id);
  EXPECT_EQ(journal->events[1], "process " + id);
  EXPECT_EQ(journal->events.back(), "close " + id);
  EXPECT_EQ(std::count(journal->events.begin(), journal->events.end(), "close " + id), 1);
  ASSERT_GE(journal->audio_messages.size(), 2u);
  EXPECT_EQ(journal->audio_messages[0].front(), 0x01);  // the server's version
  EXPECT_EQ(journal->audio_messages[1].front(), 0x02);  // its formats, drawn by our version
  EXPECT_EQ(journal->graphics_requests, 1u);

  ASSERT_TRUE(out.image);
  const Picture display = capture();
  ASSERT_EQ(display.width, out.image->width());
  const Difference d = compare(*out.image, display, [](std::uint32_t v) { return v; });
  EXPECT_EQ(d.count, 0u) << "first " << d.first;
}

// The shadow server sometimes sends the whole first picture in bitmap updates just before it
// confirms the graphics pipeline, and then nothing through the pipeline until its display changes:
// the pipeline tests change the display once the pipeline is confirmed.

// With the sets a session advertises, the server sends AVC420: the desktop is drawn from it, and
// a picture painted once a frame of it has ended replaces it.
TEST_F(ShadowTest, GraphicsPipelineDrawsAvc420) {
  auto journal = std::make_shared<live::PipelineJournal>();
  live::Options options = live::with_pipeline(client::EgfxHandler{}.capabilities(), journal);
  bool changed = false;
  Picture last;
  options.midway = [&] {
    if (!journal->confirmed) return false;
    if (!changed) {
      x_->paint_known_picture(true);
      changed = true;
      return false;
    }
    if (journal->frames_ended == 0) return false;
    x_->paint_known_picture(false);
    last = capture();
    return true;
  };
  options.midway_at = std::chrono::milliseconds(1000);
  // The session ends once the last picture is drawn and a frame after the first has ended, not a
  // fixed time after the change: on a loaded machine the server's frames come late.
  options.midway_image_done = [&](const session::DecodedImage& image) {
    return journal->frames_ended > 1 && psnr(image, last) >= 30.0;
  };
  options.run_for = std::chrono::milliseconds(20000);
  // With ORVEX_RECORD_DIR set the session is recorded there (the replayed fixture is one such).
  if (const char* dir = std::getenv("ORVEX_RECORD_DIR")) {
    auto recorder = async::Recorder::create(std::string(dir) + "/shadow-gfx-avc420.rec");
    ASSERT_TRUE(recorder) << recorder.error().text();
    options.recorder = *recorder;
  }
  live::Outcome out = run(live::pipeline_config(), std::move(options));

  ASSERT_TRUE(journal->confirmed);
  EXPECT_EQ(journal->confirmed->version(), egfx::CapabilitySetV8_1::VERSION);
  EXPECT_GT(journal->avc420_drawn, 1u);
  EXPECT_EQ(journal->avc444_undrawn, 0u);
  EXPECT_EQ(journal->h264_failures, 0u);
  EXPECT_GT(journal->frames_ended, 1u);
  EXPECT_EQ(journal->acknowledgements, journal->frames_ended);

  ASSERT_TRUE(out.image);
  const Picture display = capture();
  ASSERT_EQ(display.width, out.image->width());
  ASSERT_EQ(display.height, out.image->height());
  // H.264 at the server's default quality leaves small errors at edges and in the colour band
  // (4:2:0 halves the colour resolution). Flat areas cover most of the picture, so any wrong
  // crop, swapped red and blue, or the first picture left standing puts large errors over tens of
  // thousands of pixels and the figure below 20 dB; 30 dB lies well between.
  const double quality = psnr(*out.image, display);
  std::printf("AVC420 PSNR %.2f dB, %zu bitmaps, %zu frames\n", quality, journal->avc420_drawn, journal->frames_ended);
  EXPECT_GE(quality, 30.0);
}

// A handler that advertises 10.7 obliges the client to take AVC444: the server sends AVC444v2,
// which is handed on undrawn while every frame is still acknowledged and the session runs on.
TEST_F(ShadowTest, GraphicsPipelineHandsOnAvc444) {
  auto journal = std::make_shared<live::PipelineJournal>();
  live::Options options = live::with_pipeline({egfx::CapabilitySet{egfx::CapabilitySetV10_7{0x2}}}, journal);
  // The session ends shortly after the first AVC444 frame has ended, not after a fixed time: on a
  // loaded machine the server's first frames come late.
  bool changed = false;
  options.midway = [&] {
    if (!journal->confirmed) return false;
    if (!changed) x_->paint_known_picture(true);
    changed = true;
    return journal->avc444_undrawn > 0 && journal->frames_ended > 0;
  };
  options.midway_at = std::chrono::milliseconds(500);
  options.run_after_midway = std::chrono::milliseconds(500);
  options.run_for = std::chrono::milliseconds(20000);
  live::Outcome out = run(live::pipeline_config(), std::move(options));

  ASSERT_TRUE(journal->confirmed);
  EXPECT_EQ(journal->confirmed->version(), egfx::CapabilitySetV10_7::VERSION);
  EXPECT_GT(journal->avc444_undrawn, 0u);
  EXPECT_EQ(journal->avc420_drawn, 0u);
  EXPECT_GT(journal->frames_ended, 0u);
  EXPECT_EQ(journal->acknowledgements, journal->frames_ended);
}

// Offered the pipeline without AVC, the server opens it and confirms a set but draws nothing
// through it: the desktop comes as it would to a client without the pipeline, in planar bitmap
// updates, or in RemoteFX surface bits when the client offers RemoteFX among its bitmap codecs.
// Both the first picture and one painted once it is drawn must reach the client's image.
TEST_F(ShadowTest, GraphicsPipelineWithoutAvcFallsBackToBitmapUpdates) {
  using egfx::CapabilitySet;
  struct Case {
    const char* name;
    std::vector<CapabilitySet> sets;
    bool h264_decoder;
    bool remote_fx;
    std::uint32_t confirmed;
    pdu::UpdateCode drawn_with;
  };
  const Case cases[] = {
      // The session's own sets, filtered by the channel for want of a decoder.
      {"a session without H.264", client::EgfxHandler{}.capabilities(), false, false, egfx::CapabilitySetV8::VERSION,
       pdu::UpdateCode::Bitmap},
      {"8.1 without AVC",
       {CapabilitySet{egfx::CapabilitySetV8_1{0x2}}},
       true,
       false,
       egfx::CapabilitySetV8_1::VERSION,
       pdu::UpdateCode::Bitmap},
      {"10.7 with AVC disabled",
       {CapabilitySet{egfx::CapabilitySetV10_7{0x22}}},
       true,
       false,
       egfx::CapabilitySetV10_7::VERSION,
       pdu::UpdateCode::Bitmap},
      {"10 with AVC disabled, RemoteFX offered",
       {CapabilitySet{egfx::CapabilitySetV10{0x22}}},
       true,
       true,
       egfx::CapabilitySetV10::VERSION,
       pdu::UpdateCode::SurfaceCommands},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    x_->paint_known_picture();
    Picture want = capture();
    ASSERT_GT(want.width, 0u);
    // RemoteFX is lossy (see DecodedImageMatchesTheDisplay); planar is exact.
    auto drawn = [&](const session::DecodedImage& image) {
      return c.remote_fx ? psnr(image, want) >= 35.0
                         : compare(image, want, [](std::uint32_t v) { return v; }).count == 0;
    };
    bool repainted = false;
    auto journal = std::make_shared<live::PipelineJournal>();
    live::Options options = live::with_pipeline(c.sets, journal, c.h264_decoder);
    options.midway = [] { return true; };
    options.midway_at = std::chrono::milliseconds(0);
    // Once the first picture is drawn the display changes; the session ends when that is drawn
    // and the pipeline is confirmed (the server may draw both pictures before it confirms).
    options.midway_image_done = [&](const session::DecodedImage& image) {
      if (!drawn(image)) return false;
      if (repainted) return journal->confirmed.has_value();
      x_->paint_known_picture(true);
      want = capture();
      repainted = true;
      return false;
    };
    options.run_for = std::chrono::milliseconds(20000);
    connector::Config config = live::config(1024, 768, 32, c.remote_fx);
    config.support_dyn_vc_gfx_protocol = true;
    live::Outcome out = run(std::move(config), std::move(options));

    ASSERT_TRUE(journal->confirmed);
    EXPECT_EQ(journal->confirmed->version(), c.confirmed);
    EXPECT_EQ(journal->frames_ended, 0u);
    EXPECT_TRUE(journal->bitmaps.empty());
    EXPECT_EQ(journal->progressive, 0u);
    const pdu::UpdateCode other =
        c.drawn_with == pdu::UpdateCode::Bitmap ? pdu::UpdateCode::SurfaceCommands : pdu::UpdateCode::Bitmap;
    EXPECT_GT(out.fast_path_updates[c.drawn_with], 0u);
    EXPECT_EQ(out.fast_path_updates[other], 0u);
    EXPECT_TRUE(repainted) << "the first picture was never drawn";
    ASSERT_TRUE(out.image);
    EXPECT_TRUE(drawn(*out.image)) << "the second picture was not drawn; PSNR " << psnr(*out.image, want) << " dB";
  }
}

}  // namespace
}  // namespace tessel
