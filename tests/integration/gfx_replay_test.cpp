// A recorded shadow-server session whose desktop arrives as AVC420 through the graphics pipeline,
// played back through the connector, the active stage, the pipeline client and OpenH264. The
// session showed the known picture, then the second one painted halfway through; both must come
// out of the replay. Recorded by the live AVC420 test with ORVEX_RECORD_DIR set.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "known_picture.hpp"
#include "pipeline_journal.hpp"
#include "tessel/async/recorder.hpp"
#include "tessel/client/connector_builder.hpp"

namespace tessel {
namespace {

namespace asio = boost::asio;

double psnr(const session::DecodedImage& image, const live::Picture& picture) {
  double squared = 0;
  for (std::uint32_t y = 0; y < picture.height; ++y)
    for (std::uint32_t x = 0; x < picture.width; ++x) {
      const std::uint8_t* p = image.data().data() + y * image.stride() + x * 4;  // blue, green, red
      const std::uint32_t want = picture.at(x, y);
      for (int c = 0; c < 3; ++c) {
        const double e = double(p[c]) - double((want >> (8 * c)) & 0xff);
        squared += e * e;
      }
    }
  const double mse = squared / (3.0 * picture.width * picture.height);
  return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

struct Replayed {
  std::optional<session::DecodedImage> image;
  double best_first = 0;  // the best match of the first picture after any frame
  std::size_t frames = 0;
};

connector::ConnectorResult<Replayed> replay(const async::Recording& recording,
                                            std::shared_ptr<live::PipelineJournal> journal) {
  asio::io_context io;
  const live::Picture first = live::known_picture(1024, 768, false);
  auto run = [&]() -> asio::awaitable<connector::ConnectorResult<Replayed>> {
    async::Framed plain(async::AnyStream(std::make_unique<async::ReplayStream>(io.get_executor(), recording.part(0))));
    connector::ClientConnector client(live::pipeline_config(), async::testing::recorded_session_client_addr());
    client.attach_static_channel(live::pipeline_channel(client::EgfxHandler{}.capabilities(), journal));
    auto begun = co_await async::connect_begin(plain, client);
    if (!begun) co_return std::unexpected(std::move(begun).error());
    async::Upgraded token = async::mark_as_upgraded(*std::move(begun), client);
    async::Framed upgraded(
        async::AnyStream(std::make_unique<async::ReplayStream>(io.get_executor(), recording.part(1))));
    live::NoNetwork network;
    auto connection = co_await async::connect_finalize(token, std::move(client), upgraded, network,
                                                       connector::sanitize_server_name("localhost"), {}, std::nullopt);
    if (!connection) co_return std::unexpected(std::move(connection).error());

    Replayed out;
    auto image = session::DecodedImage::create(session::PixelFormat::BgrA32, connection->desktop_size.width,
                                               connection->desktop_size.height);
    if (!image) co_return std::unexpected(connector::ConnectorErrorExt::general("image"));
    out.image.emplace(std::move(*image));
    session::ActiveStage stage = session::ActiveStageBuilder{std::move(connection->static_channels),
                                                             connection->user_channel_id,
                                                             connection->io_channel_id,
                                                             connection->message_channel_id,
                                                             connection->share_id,
                                                             connection->compression_type,
                                                             true,
                                                             false,
                                                             connection->multifragment_update_size,
                                                             connection->pointer_cache_size}
                                     .build();
    // Frames until the recording ends.
    for (;;) {
      auto frame = co_await upgraded.read_pdu();
      if (!frame) break;
      const std::size_t ended = journal->frames_ended;
      auto outputs = stage.process(
          *out.image, frame->framing == pdu::PduFraming::FastPath ? session::Action::FastPath : session::Action::X224,
          frame->bytes.bytes());
      if (!outputs)
        co_return std::unexpected(
            connector::ConnectorErrorExt::general("frame").with_source(std::move(outputs).error()));
      ++out.frames;
      if (journal->frames_ended != ended) out.best_first = std::max(out.best_first, psnr(*out.image, first));
    }
    co_return out;
  };
  return async::testing::run(io, run());
}

TEST(RecordedGraphicsSession, Avc420ReplaysToBothPictures) {
  auto recording = async::Recording::load(std::string(ORVEX_TEST_DATA_DIR) + "/recordings/shadow-gfx-avc420.rec");
  ASSERT_TRUE(recording) << recording.error().text();
  auto journal = std::make_shared<live::PipelineJournal>();
  auto replayed = replay(*recording, journal);
  ASSERT_TRUE(replayed) << live::text_of(replayed.error());

  ASSERT_TRUE(journal->confirmed);
  EXPECT_EQ(journal->confirmed->version(), egfx::CapabilitySetV8_1::VERSION);
  EXPECT_GT(journal->avc420_drawn, 1u);
  EXPECT_EQ(journal->h264_failures, 0u);
  EXPECT_EQ(journal->acknowledgements, journal->frames_ended);
  // The thresholds are those of the live test (see there): lossy H.264 of flat areas stays far
  // above 30 dB, while a stale, misplaced or colour-swapped picture falls far below it.
  const double first = replayed->best_first;
  const double second = psnr(*replayed->image, live::known_picture(1024, 768, true));
  std::printf("replayed %zu frames: first picture %.2f dB, second %.2f dB\n", replayed->frames, first, second);
  EXPECT_GE(first, 30.0);
  EXPECT_GE(second, 30.0);
}

}  // namespace
}  // namespace tessel
