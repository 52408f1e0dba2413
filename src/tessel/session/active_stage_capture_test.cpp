// Replays the server side of captured sessions with real servers through the active stage: every
// frame after the connection sequence must process without error, the drawn rectangles must lie
// in the desktop, and the RemoteFX session must be answered with one acknowledgement per frame.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "tessel/pdu/mcs_connect.hpp"
#include "tessel/pdu/pdu.hpp"
#include "tessel/pdu/rdp/headers.hpp"
#include "tessel/session/active_stage.hpp"
#include "tessel/session/test_support.hpp"

namespace tessel::session {
namespace {

using namespace testing;

// Collects what one run of replay() yields for the tests to inspect. Outputs are moved in, so they
// can still be read after the stage that produced them is gone.
struct Replay {
  std::vector<ActiveStageOutput> outputs;
  // Counts only frames the stage processed without error, so a failing frame is not included.
  std::size_t frames = 0;
  std::vector<std::uint32_t> acknowledged;
  bool redraw_requested = false;
};

// Sets the stage up from the connection sequence of the capture (channel ids, user id, share id)
// and feeds it every frame that follows the server's Font Map.
Replay replay(const std::string& name, pdu::CompressionType compression, DecodedImage& image) {
  const Bytes stream = read_file(std::string(ORVEX_TEST_DATA_DIR) + "/captures/" + name + ".server.bin");
  EXPECT_FALSE(stream.empty()) << name;
  // The frames below are views into stream, not copies, so stream has to stay alive and unmodified
  // until the last frame has been processed.
  core::Bytes rest(stream);

  std::vector<core::Bytes> frames;
  std::vector<bool> fast_path;
  // Cuts the capture into whole PDUs. An error, a header too short to tell the length, or a length
  // beyond the remaining bytes ends the split. For example, 100 bytes with PDU lengths 60 and 40
  // give two frames and leave rest empty.
  while (!rest.empty()) {
    auto info = pdu::find_size(rest);
    if (!info || !*info || (*info)->length > rest.size()) {
      ADD_FAILURE() << "unframed bytes in " << name;
      break;
    }
    frames.push_back(rest.first((*info)->length));
    fast_path.push_back((*info)->framing == pdu::PduFraming::FastPath);
    rest = rest.subspan((*info)->length);
  }

  pdu::ServerGccBlocks blocks;
  std::uint16_t user_channel_id = 0;
  std::uint32_t share_id = 0;
  // The end index doubles as "Font Map not found" and keeps the search running. With 40 frames and
  // the Font Map at index 11, active_from becomes 12 and the loop stops. Frame 0, the connection
  // confirm, carries nothing needed here.
  std::size_t active_from = frames.size();
  for (std::size_t i = 1; i < frames.size() && active_from == frames.size(); ++i) {
    if (fast_path[i]) continue;
    // The second frame has to be the MCS Connect Response, because its GCC blocks supply the I/O
    // channel id that later frames are compared with. If it cannot be decoded, the search ends and
    // the active_from check below fails.
    if (i == 1) {
      core::ReadCursor c(frames[i]);
      auto data = pdu::X224<pdu::X224Data>::decode(c);
      EXPECT_TRUE(data);
      if (!data) break;
      auto response = core::decode<pdu::ConnectResponse>(data->body.data.bytes());
      EXPECT_TRUE(response);
      if (!response) break;
      blocks = response->conference_create_response.gcc_blocks();
      user_channel_id = response->conference_create_response.user_id();
      continue;
    }
    core::ReadCursor c(frames[i]);
    // Decoding is only an attempt, since not each frame has to be an MCS message. An Attach User
    // Confirm replaces the user id taken from the Connect Response.
    if (auto mcs = pdu::X224<pdu::McsMessage>::decode(c)) {
      if (const auto* confirm = std::get_if<pdu::AttachUserConfirm>(&mcs->body.value))
        user_channel_id = confirm->initiator_id;
    }
    auto indication = pdu::decode_send_data_indication(frames[i]);
    if (!indication || indication->channel_id != blocks.network.io_channel) continue;
    auto control = pdu::decode_share_control(*indication);
    if (!control) continue;  // licensing
    // A later Demand Active overwrites the share id, so the stage starts with the last one seen
    // before the Font Map.
    if (std::holds_alternative<pdu::ServerDemandActive>(control->pdu)) share_id = control->share_id;
    if (const auto* data = std::get_if<pdu::ShareDataHeader>(&control->pdu);
        data && data->share_data_pdu.type == pdu::ShareDataPduType::FontMap)
      active_from = i + 1;
  }
  EXPECT_LT(active_from, frames.size()) << name;

  svc::StaticChannelSet channels;
  const auto& ids = blocks.network.channel_ids;
  // Channels are registered by C++ type, which is why each placeholder uses its own NullChannel
  // number. An index without a server id is dropped: with two ids, ch0 and ch1 join while ch2 and
  // ch3 are discarded.
  auto join = [&](auto processor, std::size_t index) {
    if (index >= ids.size()) return;
    using T = typename decltype(processor)::element_type;
    channels.insert(std::move(processor));
    channels.attach_channel_id_by_key(typeid(T), ids[index]);
  };
  join(std::make_unique<NullChannel<0>>("ch0"), 0);
  join(std::make_unique<NullChannel<1>>("ch1"), 1);
  join(std::make_unique<NullChannel<2>>("ch2"), 2);
  join(std::make_unique<NullChannel<3>>("ch3"), 3);

  ActiveStage stage =
      ActiveStageBuilder{
          std::move(channels),
          user_channel_id,
          blocks.network.io_channel,
          blocks.message_channel ? std::optional(blocks.message_channel->mcs_message_channel_id) : std::nullopt,
          share_id,
          compression,
          true,
          false}
          .build();

  Replay out;
  for (std::size_t i = active_from; i < frames.size(); ++i) {
    // Frames run strictly in capture order on one stage and one image, because later updates can
    // build on state left by earlier ones. For the same reason the first failure ends the replay.
    auto outputs = stage.process(image, fast_path[i] ? Action::FastPath : Action::X224, frames[i]);
    if (!outputs) {
      ADD_FAILURE() << name << " frame " << i << ": " << error::report(outputs.error());
      break;
    }
    ++out.frames;
    for (ActiveStageOutput& o : *outputs) {
      if (const auto* frame = o.get<ActiveStageOutput::ResponseFrame>(); frame && !frame->bytes.empty()) {
        // Acknowledgements are share data on the I/O channel from the user channel.
        auto request = core::decode<pdu::X224<pdu::SendDataRequest>>(frame->bytes);
        EXPECT_TRUE(request);
        if (request) {
          EXPECT_EQ(request->body.initiator_id, user_channel_id);
          // decode_share_data takes an indication, so the request's ids and payload are rewrapped
          // as one. The payload is borrowed, which works because request outlives the decoding.
          pdu::SendDataIndication as_indication{request->body.initiator_id, request->body.channel_id,
                                                pdu::MaybeOwnedBytes::borrowed(request->body.user_data.bytes())};
          auto data = pdu::decode_share_data(as_indication);
          EXPECT_TRUE(data);
          if (data && data->pdu.get<pdu::FrameAcknowledgePdu>())
            out.acknowledged.push_back(data->pdu.get<pdu::FrameAcknowledgePdu>()->frame_id);
          EXPECT_EQ(data->share_id, share_id);
        }
      }
      // The move comes last because frame points into o.
      out.outputs.push_back(std::move(o));
    }
  }
  out.redraw_requested = stage.fast_path_processor().take_full_redraw_request();
  return out;
}

// Returns the bounding box of the graphics updates, or nothing if none drew. Default rectangles
// are ignored so they cannot stretch the box. Areas (0,0)-(63,63) and (64,0)-(127,63) combine to
// (0,0)-(127,63).
std::optional<InclusiveRectangle> drawn_area(const Replay& r) {
  std::optional<InclusiveRectangle> area;
  for (const ActiveStageOutput& o : r.outputs)
    if (const auto* u = o.get<ActiveStageOutput::GraphicsUpdate>(); u && u->rectangle != InclusiveRectangle{})
      area = area ? area->union_with(u->rectangle) : u->rectangle;
  return area;
}

// A pixel counts as soon as one of its first three components is nonzero.
std::size_t non_black_pixels(const DecodedImage& image) {
  std::size_t n = 0;
  for (std::size_t y = 0; y < image.height(); ++y)
    for (std::size_t x = 0; x < image.width(); ++x) {
      const auto p = pixel(image, x, y);
      if (p[0] != 0 || p[1] != 0 || p[2] != 0) ++n;
    }
  return n;
}

TEST(ActiveStageCapture, ReplaysEveryCapturedSessionIntoTheImage) {
  using Rgb = std::array<std::uint8_t, 3>;
  // Known pixels: the desktop background at (10, 700) and a window at (600, 200).
  struct Case {
    const char* name;
    pdu::CompressionType compression;
    Rgb background;
    Rgb window;
    // Largest allowed difference per colour component. RemoteFX is lossy, so its case permits 2
    // while the others must match exactly.
    int tolerance;
  };
  const Case cases[] = {
      {"shadow-rdp-bpp16", pdu::CompressionType::Rdp61, {51, 102, 153}, {255, 255, 255}, 0},
      {"shadow-rdp-bpp32", pdu::CompressionType::Rdp61, {51, 102, 153}, {255, 255, 255}, 0},
      {"shadow-rdp-rfx", pdu::CompressionType::Rdp61, {51, 102, 153}, {255, 255, 255}, 2},
      {"xrdp-tls-login-bpp32", pdu::CompressionType::K64, {0, 156, 181}, {222, 222, 222}, 0},
      {"xrdp-tls-user-bpp16", pdu::CompressionType::K64, {41, 93, 58}, {255, 255, 255}, 0},
  };
  // With tolerance 2, {53, 101, 153} matches {51, 102, 153}, but a first component of 54 does not.
  auto near = [](Rgb a, Rgb b, int tolerance) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(int{a[i]} - int{b[i]}) > tolerance) return false;
    return true;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new image per case keeps pixels drawn by one session from satisfying the checks of the
    // next.
    DecodedImage image = make_image(1024, 768);
    const Replay r = replay(k.name, k.compression, image);
    EXPECT_GT(r.frames, 5u);
    const auto area = drawn_area(r);
    ASSERT_TRUE(area);
    // Rectangle edges are inclusive, so 1023 is the last valid column and 767 the last valid row.
    EXPECT_LT(area->right, 1024);
    EXPECT_LT(area->bottom, 768);
    // Real traffic draws without a single skipped rectangle.
    EXPECT_FALSE(r.redraw_requested);
    // At least a quarter of the desktop, more than 196608 pixels, must have been painted.
    EXPECT_GT(non_black_pixels(image), 1024u * 768u / 4);
    EXPECT_TRUE(near(pixel(image, 10, 700), k.background, k.tolerance));
    EXPECT_TRUE(near(pixel(image, 600, 200), k.window, k.tolerance));
  }
}

TEST(ActiveStageCapture, RemoteFxFramesAreAcknowledgedInOrder) {
  DecodedImage image = make_image(1024, 768);
  const Replay r = replay("shadow-rdp-rfx", pdu::CompressionType::Rdp61, image);
  ASSERT_EQ(r.acknowledged.size(), 10u);
  // Strictly greater, so a repeated frame id fails as well as one out of order.
  for (std::size_t i = 1; i < r.acknowledged.size(); ++i) EXPECT_GT(r.acknowledged[i], r.acknowledged[i - 1]);
}

}  // namespace
}  // namespace tessel::session
