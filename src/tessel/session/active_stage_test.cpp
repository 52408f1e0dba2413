// The active stage: output order and conversion, windowing orders, reactivation, graphics
// pipeline deltas, and the client's requests.
#include "tessel/session/active_stage.hpp"

#include <gtest/gtest.h>

#include "tessel/pdu/rdp/headers.hpp"
#include "tessel/session/graphics_pipeline.hpp"
#include "tessel/session/test_support.hpp"

namespace tessel::session {
namespace {

using namespace testing;
using Out = ActiveStageOutput;
using Level = pdu::capability_sets::WindowSupportLevel;

// Each stage built here gets these two ids, server traffic is sent on kIo, and share_data_of
// checks that the client's requests carry both.
constexpr std::uint16_t kUser = 1007, kIo = 1003;

// The builder is filled by position, so the order of the values matters. 0x10000 is the share id,
// which the reactivation test expects to find again. The channel set is moved in, so the stage
// owns the handlers.
ActiveStage make_stage(svc::StaticChannelSet channels = {}, bool server_pointer = true) {
  return ActiveStageBuilder{std::move(channels), kUser, kIo, std::nullopt, 0x10000, std::nullopt, server_pointer, false}
      .build();
}

// An error of another kind gives its full text, so a failed comparison shows what arrived instead
// of a Reason.
std::string reason_of(const SessionError& e) {
  const auto* r = e.kind().get<SessionErrorKind::Reason>();
  return r ? r->text : e.to_string();
}

// A window order of the given fields: controlFlags, orderSize, fieldsPresent, windowId, extra bytes.
Bytes window_order(std::uint32_t fields, const Bytes& extra) {
  Bytes out{0x2E};
  // The size counts the whole order from its first byte: 1 control byte, 2 for the size, 4 for the
  // fields and 4 for the window id make 11. One extra byte makes it 12.
  put_u16(out, static_cast<std::uint16_t>(11 + extra.size()));
  put_u32(out, fields);
  put_u32(out, 0x42);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

TEST(ActiveStage, FastPathOutputsStartWithTheResponseFrame) {
  ActiveStage stage = make_stage();
  DecodedImage image = make_image(16, 16);
  const Bytes orders = cat({Bytes{1, 0}, window_order(0x01000000, {})});
  auto dropped = stage.process(image, Action::FastPath, fp_pdu(fp_update(0, 0, orders)));
  ASSERT_TRUE(dropped);
  // With no window support level set, the order is dropped without an error. The response frame is
  // still there although nothing was written to it, so a caller can count on it at index 0.
  EXPECT_EQ(*dropped, (std::vector<Out>{Out{Out::ResponseFrame{}}}));

  stage.set_window_support_level(Level::Supported);
  auto kept = stage.process(image, Action::FastPath, fp_pdu(fp_update(0, 0, orders)));
  ASSERT_TRUE(kept) << error::report(kept.error());
  ASSERT_EQ(kept->size(), 2u);
  // Fast-Path orders start with a two-byte count, slow-path orders with eight bytes that hold the
  // count at offset 4. The stage rewrites the first form into the second, so its consumer parses a
  // single layout; the order bytes stay the same.
  const Bytes slow_path = cat({Bytes{0, 0, 0, 0, 1, 0, 0, 0}, window_order(0x01000000, {})});
  EXPECT_EQ(kept->at(1), (Out{Out::WindowingOrders{slow_path}}));

  // Fields of the extended level pass only when that level was negotiated.
  const Bytes extended = cat({Bytes{1, 0}, window_order(0x01800000, {1})});
  // 0x01800000 adds the bit 0x00800000 to the fields used above. At the plain Supported level that
  // bit is an error, whereas a session without any level drops the order silently.
  auto refused = stage.process(image, Action::FastPath, fp_pdu(fp_update(0, 0, extended)));
  ASSERT_FALSE(refused);
  EXPECT_STREQ(refused.error().context(),
               "received extended window order fields without negotiated extended window support");
  stage.set_window_support_level(Level::SupportedEx);
  EXPECT_TRUE(stage.process(image, Action::FastPath, fp_pdu(fp_update(0, 0, extended))));

  // The slow-path form is handed on as received.
  const Bytes slow = indication(1002, kIo, share_data(2, slow_path));
  auto slow_kept = stage.process(image, Action::X224, slow);
  ASSERT_TRUE(slow_kept) << error::report(slow_kept.error());
  // The X224 path puts no response frame in front: the orders are the only output.
  EXPECT_EQ(*slow_kept, (std::vector<Out>{Out{Out::WindowingOrders{slow_path}}}));
}

TEST(ActiveStage, SlowPathBitmapsComeAfterTheOtherOutputs) {
  ActiveStage stage = make_stage();
  DecodedImage image = make_image(16, 16);
  Bytes bitmap{1, 0, 1, 0};  // updateType bitmap, one rectangle
  // In wire order: left 2, top 3, right 2, bottom 3, width 1, height 1, 32 bits per pixel, flags
  // 0, and 4 bytes of data. The edges are inclusive, so equal left and right mean one column.
  for (std::uint16_t v : {2, 3, 2, 3, 1, 1, 32, 0, 4}) put_u16(bitmap, v);
  // The pixel is stored as blue, green, red and a padding byte, which is why it reads back from
  // the image as 30, 20, 10.
  bitmap.insert(bitmap.end(), {10, 20, 30, 0});
  Bytes layout;
  put_u32(layout, 1);
  // One monitor: left, top, right and bottom, inclusive, then its flags.
  for (std::uint32_t v : {0u, 0u, 15u, 15u, 1u}) put_u32(layout, v);
  // Both PDUs travel in one indication with the bitmap first. The outputs come the other way
  // round, because the changed region is reported once, after everything else in the frame has
  // been handled.
  auto outputs =
      stage.process(image, Action::X224, indication(1002, kIo, cat({share_data(2, bitmap), share_data(55, layout)})));
  ASSERT_TRUE(outputs) << error::report(outputs.error());
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_TRUE(outputs->at(0).get<Out::MonitorLayout>());
  EXPECT_EQ(outputs->at(1), (Out{Out::GraphicsUpdate{{{2, 3, 2, 3}}}}));
  EXPECT_EQ(stage.updated_rects(), (std::vector<InclusiveRectangle>{{{2, 3, 2, 3}}}));
  EXPECT_EQ(pixel(image, 2, 3), (std::array<std::uint8_t, 3>{30, 20, 10}));
}

TEST(ActiveStage, DisconnectReasons) {
  // Two reasons have a kind of their own; the other two become Other and carry their text, so the
  // description is compared as well as the kind.
  struct Case {
    pdu::DisconnectReason reason;
    GracefulDisconnectReason expected;
    const char* text;
  };
  const Case cases[] = {
      {pdu::DisconnectReason::ProviderInitiated,
       {GracefulDisconnectReason::ServerInitiated{}},
       "server initiated disconnect"},
      {pdu::DisconnectReason::UserRequested, {GracefulDisconnectReason::UserInitiated{}}, "user initiated disconnect"},
      {pdu::DisconnectReason::DomainDisconnected,
       {GracefulDisconnectReason::Other{"domain disconnected"}},
       "domain disconnected"},
      {pdu::DisconnectReason::TokenPurged, {GracefulDisconnectReason::Other{"token purged"}}, "token purged"},
  };
  for (const Case& k : cases) {
    // A fresh stage for each reason keeps a case from running on a stage that has already reported
    // its end.
    ActiveStage stage = make_stage();
    DecodedImage image = make_image(4, 4);
    auto outputs = stage.process(image, Action::X224,
                                 core::encode_vec(pdu::X224<pdu::DisconnectProviderUltimatum>{{k.reason}}).value());
    ASSERT_TRUE(outputs);
    EXPECT_EQ(*outputs, (std::vector<Out>{Out{Out::Terminate{k.expected}}}));
    EXPECT_EQ(k.expected.description(), k.text);
  }
  // A Shutdown Denied answers with an ultimatum and ends the session as the user's choice.
  ActiveStage stage = make_stage();
  DecodedImage image = make_image(4, 4);
  auto denied = stage.process(image, Action::X224, indication(1002, kIo, share_data(37, {})));
  ASSERT_TRUE(denied);
  ASSERT_EQ(denied->size(), 2u);
  // Terminate is second, so a caller that works through the outputs in order meets the answer to
  // the server before the end of the session.
  EXPECT_EQ(denied->at(1), (Out{Out::Terminate{{GracefulDisconnectReason::UserInitiated{}}}}));
}

// The server rings the bell with a Play Sound PDU (duration, frequency): nothing to do, and the
// session goes on, whatever its body; the PDUs still unhandled end it as before.
TEST(ActiveStage, BellKeepsTheSession) {
  ActiveStage stage = make_stage();
  DecodedImage image = make_image(4, 4);
  // The bodies are a complete one (duration 100, frequency 0x0320 = 800), an empty one and one cut
  // short. All three must pass, which holds only if the body is not parsed strictly.
  for (const Bytes& body : {Bytes{0x64, 0, 0, 0, 0x20, 0x03, 0, 0}, Bytes{}, Bytes{1, 2, 3}}) {
    auto bell = stage.process(image, Action::X224, indication(1002, kIo, share_data(34, body)));
    ASSERT_TRUE(bell) << error::report(bell.error());
    // Success with no outputs at all, not even an empty graphics update.
    EXPECT_EQ(*bell, std::vector<Out>{});
  }
  // A bell between two updates of one frame takes nothing from them.
  Bytes layout;
  put_u32(layout, 1);
  for (std::uint32_t v : {0u, 0u, 3u, 3u, 1u}) put_u32(layout, v);
  // Three PDUs share one indication. Both layouts come out only if the bell is skipped by exactly
  // its own length and the loop then carries on.
  auto around = stage.process(
      image, Action::X224,
      indication(1002, kIo, cat({share_data(55, layout), share_data(34, {0x64, 0, 0, 0, 0x20, 0x03, 0, 0}),
                                 share_data(55, layout)})));
  ASSERT_TRUE(around) << error::report(around.error());
  ASSERT_EQ(around->size(), 2u);
  EXPECT_TRUE(around->at(0).get<Out::MonitorLayout>());
  EXPECT_TRUE(around->at(1).get<Out::MonitorLayout>());

  // The tolerance is for the bell alone: another share data type without a handler still gives an
  // error, and that error names the PDU.
  auto status = stage.process(image, Action::X224, indication(1002, kIo, share_data(54, {1, 0, 0, 0})));
  ASSERT_FALSE(status);
  EXPECT_EQ(reason_of(status.error()), "unhandled PDU: \"Status Info PDU\"");
}

TEST(ActiveStage, ReactivateRefusesChunkSizesOutOfRange) {
  ActiveStage stage = make_stage();
  // The sizes lie one outside each end of the accepted range, 1600 to 16256.
  for (std::size_t size : {1599u, 16257u}) {
    EXPECT_FALSE(stage.reactivate(kIo, kUser, 0x20000, true, false, size));
    // The size has to be checked before anything is stored: a refused reactivation leaves the
    // share id that make_stage gave.
    EXPECT_EQ(stage.x224_processor().share_id(), 0x10000u);
  }
  // The upper bound itself is accepted, and then share id and chunk size change together. The I/O
  // channel id comes before the user id here, while the builder takes the user id first; both
  // constants have the same type, so a swap would still compile.
  EXPECT_TRUE(stage.reactivate(kIo, kUser, 0x20000, true, false, 16256));
  EXPECT_EQ(stage.x224_processor().share_id(), 0x20000u);
  EXPECT_EQ(stage.x224_processor().static_channels().maximum_chunk_size(), 16256u);
}

// Reads the event count from an encoded Fast-Path input PDU. Up to 15 events fit in bits 2 to 5 of
// the first byte; when those bits are zero, the count is in a byte of its own after the length.
// With a two-byte length that is byte 3, with a one-byte length byte 2.
std::size_t input_event_count(const Bytes& frame) {
  // The high bit of the first length byte says that a second one follows.
  const std::size_t length_bytes = (frame.at(1) & 0x80) ? 2 : 1;
  const std::size_t in_header = (frame[0] >> 2) & 0x0F;
  return in_header != 0 ? in_header : frame.at(1 + length_bytes);
}

TEST(ActiveStageRequests, InputIsSentInPdusOfAtMost255Events) {
  // The separate count is a single byte, hence the limit of 255. The cases sit around its
  // multiples: 256 leaves 1 over, 510 divides evenly without an empty PDU at the end, and no
  // events give no PDU.
  const std::pair<std::size_t, std::vector<std::size_t>> cases[] = {
      {0, {}}, {255, {255}}, {256, {255, 1}}, {300, {255, 45}}, {510, {255, 255}}, {511, {255, 255, 1}}};
  for (const auto& [count, expected] : cases) {
    SCOPED_TRACE(count);
    ActiveStage stage = make_stage();
    DecodedImage image = make_image(4, 4);
    pdu::input::FastPathInputEvent key{pdu::input::FastPathInputEvent::KeyboardEvent{{}, 0x1E}};
    auto outputs = stage.process_fastpath_input(image, std::vector(count, key));
    ASSERT_TRUE(outputs);
    std::vector<std::size_t> counts;
    for (const Out& o : *outputs) counts.push_back(input_event_count(o.get<Out::ResponseFrame>()->bytes));
    EXPECT_EQ(counts, expected);
  }
}

TEST(ActiveStageRequests, LocalMouseMovesThePointerWhenTheServerPointerIsUsed) {
  for (bool server_pointer : {true, false}) {
    ActiveStage stage = make_stage({}, server_pointer);
    DecodedImage image = make_image(32, 32);
    pdu::input::MousePdu mouse;
    mouse.x_position = 10;
    mouse.y_position = 20;
    // Both events fit in one PDU, so one output is expected in either mode. The local move changes
    // the pointer position in the image but adds no graphics update here, where no pointer shape
    // has been received.
    const std::vector<pdu::input::FastPathInputEvent> events{{mouse},
                                                             {pdu::input::FastPathInputEvent::KeyboardEvent{{}, 0x1E}}};
    auto outputs = stage.process_fastpath_input(image, events);
    ASSERT_TRUE(outputs);
    EXPECT_EQ(outputs->size(), 1u);
    // Without the server pointer the mouse event is still sent, but the image's own pointer stays
    // at its starting position.
    EXPECT_EQ(image.pointer_x(), server_pointer ? 10 : 0);
    EXPECT_EQ(image.pointer_y(), server_pointer ? 20 : 0);
  }
}

std::vector<pdu::ShareDataPdu> share_data_of(const std::vector<Bytes>& frames) {
  std::vector<pdu::ShareDataPdu> out;
  for (const Bytes& frame : frames) {
    auto request = core::decode<pdu::X224<pdu::SendDataRequest>>(frame);
    // EXPECT is used because the ASSERT macros contain a plain return and so compile only in
    // functions that return void.
    EXPECT_TRUE(request);
    EXPECT_EQ(request->body.initiator_id, kUser);
    EXPECT_EQ(request->body.channel_id, kIo);
    // The share data decoder takes what a server sends, an indication, while the client sends
    // requests. The request's user data is therefore wrapped in an indication with the same ids;
    // the bytes are borrowed, so the request must live through the call.
    auto data = pdu::decode_share_data(
        pdu::SendDataIndication{kUser, kIo, pdu::MaybeOwnedBytes::borrowed(request->body.user_data.bytes())});
    EXPECT_TRUE(data);
    out.push_back(std::move(data->pdu));
  }
  return out;
}

TEST(ActiveStageRequests, ShutdownAndRedraw) {
  ActiveStage stage = make_stage();
  auto shutdown = stage.graceful_shutdown();
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(share_data_of({shutdown->at(0).get<Out::ResponseFrame>()->bytes}).at(0).type,
            pdu::ShareDataPduType::ShutdownRequest);

  // The two flags select the means: Refresh Rectangle first, Suppress Output second. A size of 0 x
  // 0 must not become 65535 when 1 is taken off for the inclusive edges; the area stays the
  // default rectangle.
  auto refresh = stage.request_full_redraw(0, 0, true, false);
  ASSERT_TRUE(refresh);
  const auto refresh_pdus = share_data_of(*refresh);
  ASSERT_EQ(refresh_pdus.size(), 1u);
  EXPECT_EQ(refresh_pdus[0].get<pdu::RefreshRectanglePdu>()->areas_to_refresh,
            std::vector<InclusiveRectangle>{InclusiveRectangle{}});

  auto suppress = stage.request_full_redraw(1024, 768, true, true);
  ASSERT_TRUE(suppress);
  const auto suppress_pdus = share_data_of(*suppress);
  // With both means available Suppress Output is used alone. The first PDU has no rectangle and
  // stops the output; the second resumes it for the whole desktop, which makes the server paint
  // again. 1024 x 768 gives the inclusive edges 1023 and 767.
  ASSERT_EQ(suppress_pdus.size(), 2u);
  EXPECT_FALSE(suppress_pdus[0].get<pdu::SuppressOutputPdu>()->desktop_rect);
  EXPECT_EQ(suppress_pdus[1].get<pdu::SuppressOutputPdu>()->desktop_rect, (InclusiveRectangle{{0, 0, 1023, 767}}));

  // With neither means available the call succeeds and has nothing to send.
  auto nothing = stage.request_full_redraw(1024, 768, false, false);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

TEST(ActiveStageRequests, DynamicChannelRequestsWithoutAChannelHost) {
  ActiveStage stage = make_stage();
  // Without the drdynvc handler a resize can never go out, so it fails at once. The graphics
  // pipeline test below has the handler and gets an empty success instead.
  auto resize = stage.prepare_resize(1024, 768, std::nullopt, std::nullopt);
  ASSERT_FALSE(resize);
  EXPECT_EQ(reason_of(resize.error()), "channel not available");
  EXPECT_FALSE(stage.prepare_rdpei_dismiss_hovering(1));
  EXPECT_EQ(stage.display_control_ready(), DisplayControlReadiness::Unavailable);
  EXPECT_FALSE(stage.reliable_udp_dvc_tunnel_in_use());
  EXPECT_FALSE(stage.dvc_tunnel_for_channel(3));
  // This failure states the problem in its context, while the resize and the message encoding put
  // it in a Reason, which is why those are read through reason_of.
  EXPECT_STREQ(stage.enable_reliable_udp_dvc_tunnel().error().context(), "DRDYNVC static channel is not available");
  EXPECT_EQ(reason_of(stage.encode_dvc_messages({}).error()), "channel not found");
}

// A graphics pipeline behind the `drdynvc` handler.
class FakePipeline final : public GraphicsPipelineClient {
 public:
  // This must equal the name in the create request that the test sends, or the channel would not
  // be matched to this handler.
  std::string channel_name() const override { return "gfx"; }
  pdu::PduResult<dvc::DvcMessages> start(std::uint32_t) override { return dvc::DvcMessages{}; }
  pdu::PduResult<dvc::DvcMessages> process(std::uint32_t, core::Bytes) override { return dvc::DvcMessages{}; }
  std::optional<std::pair<std::uint16_t, std::uint16_t>> take_pending_reset_size() override {
    // The size is handed out once; the exchange leaves nothing for the next call, so one reset is
    // not applied twice.
    return std::exchange(reset, std::nullopt);
  }
  // Replaces the content of out instead of appending to it, and leaves updates empty for the next
  // round.
  void drain_output(std::vector<OutputUpdate>& out) override { out = std::exchange(updates, {}); }
  std::optional<std::pair<std::uint16_t, std::uint16_t>> reset;
  std::vector<OutputUpdate> updates;
};

// A Set Error Info without an error: processed, no outputs of its own.
Bytes error_info_none() { return share_data(47, {0, 0, 0, 0}); }

// Right and bottom are exclusive: 0, 0, 2, 2 means 2 x 2 pixels of 4 bytes, 16 in all, and is
// reported later as the inclusive 0, 0, 1, 1.
OutputUpdate delta(std::uint16_t l, std::uint16_t t, std::uint16_t r, std::uint16_t b) {
  return OutputUpdate{Bytes(static_cast<std::size_t>(r - l) * static_cast<std::size_t>(b - t) * 4, 0x7F), l, t, r, b};
}

TEST(ActiveStage, GraphicsPipelineDeltasAndTheFullFrameAfterAReset) {
  auto owned_pipeline = std::make_unique<FakePipeline>();
  // Ownership moves into the channel handler and on into the stage. The reference lets the test
  // feed the pipeline afterwards and is valid as long as the stage lives.
  FakePipeline& pipeline = *owned_pipeline;
  svc::StaticChannelSet channels;
  // The cast gives the argument the static type of the interface, the type that get_dvc is asked
  // for below, rather than FakePipeline.
  channels.insert(std::make_unique<DrdynvcClient>(
      DrdynvcClient()
          .with_dynamic_channel(std::unique_ptr<GraphicsPipelineClient>(std::move(owned_pipeline)))
          .with_dynamic_channel(std::make_unique<DisplayControlClient>())));
  channels.attach_channel_id_by_key(typeid(DrdynvcClient), 1006);
  ActiveStage stage = make_stage(std::move(channels));
  // Registering a handler does not open its channel: the lookup finds nothing until the server's
  // create request has been processed.
  EXPECT_FALSE(stage.get_dvc<GraphicsPipelineClient>());
  // A create request: 1 in the high half of the first byte is the command, the zero low bits mean
  // a one-byte channel id, then come the id 5 and the name with its terminating zero. The lookup
  // below returns the same 5.
  const Bytes create_gfx{0x10, 0x05, 'g', 'f', 'x', 0x00};
  ASSERT_TRUE(stage.drdynvc()->process(create_gfx));
  DecodedImage image = make_image(16, 16);
  // This PDU only makes the stage run and collect from the pipeline, so each output seen below
  // stems from the pipeline.
  const Bytes quiet = indication(1002, kIo, error_info_none());
  EXPECT_EQ(stage.display_control_ready(), DisplayControlReadiness::NotReady);
  // With `drdynvc` joined a resize waits for display control instead of failing.
  auto resize = stage.prepare_resize(1024, 768, std::nullopt, std::nullopt);
  ASSERT_TRUE(resize);
  // The empty optional means that there is nothing to send yet.
  EXPECT_FALSE(*resize);
  EXPECT_EQ(stage.get_dvc<GraphicsPipelineClient>(), (std::pair<GraphicsPipelineClient*, std::uint32_t>{&pipeline, 5}));

  // A delta past the right edge is dropped; the other is applied.
  pipeline.updates = {delta(0, 0, 2, 2), delta(10, 4, 17, 6)};
  // The image is 16 wide, so the second delta with its right edge at 17 does not fit. It is left
  // out of the reported region and does not fail the call.
  auto applied = stage.process(image, Action::X224, quiet);
  ASSERT_TRUE(applied) << error::report(applied.error());
  EXPECT_EQ(*applied, (std::vector<Out>{Out{Out::GraphicsUpdate{{{0, 0, 1, 1}}}}}));

  // After a reset the widening waits for the first graphics update, which then covers the image.
  pipeline.reset = {{8, 4}};
  auto reset = stage.process(image, Action::X224, quiet);
  ASSERT_TRUE(reset);
  // The reset alone resizes the image to 8 x 4 and reports nothing, since there are no new pixels
  // to show yet.
  EXPECT_TRUE(reset->empty());
  EXPECT_TRUE(stage.full_frame_pending());
  EXPECT_EQ(image.width(), 8);
  pipeline.updates = {delta(1, 1, 2, 2)};
  auto widened = stage.process(image, Action::X224, quiet);
  ASSERT_TRUE(widened);
  // The delta covers one pixel at 1, 1, yet the region is 0, 0, 7, 3, the whole 8 x 4 image,
  // because a consumer has to repaint everything after a change of size.
  EXPECT_EQ(*widened, (std::vector<Out>{Out{Out::GraphicsUpdate{{{0, 0, 7, 3}}}}}));
  EXPECT_EQ(stage.updated_rects(), (std::vector<InclusiveRectangle>{{{0, 0, 7, 3}}}));
  EXPECT_FALSE(stage.full_frame_pending());
}

// The bounds the connection agreed reach the stage: the pointer cache holds the slots advertised,
// and a fragmented update reassembles to at most the multifragment size.
TEST(ActiveStage, PointerCacheAndReassemblyFollowWhatWasNegotiated) {
  ActiveStageBuilder builder{svc::StaticChannelSet{}, kUser, kIo, std::nullopt, 0x10000, std::nullopt, true, false};
  builder.max_reassembled_update_size = 64;
  builder.pointer_cache_size = 32;
  ActiveStage stage = std::move(builder).build();
  DecodedImage image = make_image(16, 16);

  // A new 1 x 1 pointer of 32 bits per pixel under the given cache index.
  auto new_pointer = [](std::uint16_t index) {
    Bytes body;
    put_u16(body, 32);
    put_u16(body, index);
    put_u32(body, 0);  // hot spot
    put_u16(body, 1);
    put_u16(body, 1);
    put_u16(body, 2);  // AND mask length
    put_u16(body, 4);  // XOR mask length
    // The XOR data comes first although its length is given second: four bytes for the one pixel,
    // then the AND mask, whose single bit is padded to two bytes.
    body.insert(body.end(), {0x10, 0x20, 0x30, 0xFF, 0x00, 0x00});
    return fp_pdu(fp_update(11, 0, body));
  };
  // A cache of 32 slots has the indexes 0 to 31, so 31 is the last to be accepted and 32 the first
  // to be refused.
  auto last_slot = stage.process(image, Action::FastPath, new_pointer(31));
  ASSERT_TRUE(last_slot) << error::report(last_slot.error());
  auto beyond = stage.process(image, Action::FastPath, new_pointer(32));
  ASSERT_FALSE(beyond);
  EXPECT_NE(error::report(beyond.error()).find("pointer cache index 32 is not below the cache size 32"),
            std::string::npos);

  // 40 + 40 bytes of orders pass the agreed 64: the update is dropped and a redraw requested.
  auto first = stage.process(image, Action::FastPath, fp_pdu(fp_update(0, 2, Bytes(40, 0))));
  ASSERT_TRUE(first);
  // Fragmentation 2 opened the sequence with 40 bytes and 1 marks its last fragment. Only 24 bytes
  // are left below 64, so the second 40 do not fit; the call still succeeds and the session goes
  // on.
  auto last = stage.process(image, Action::FastPath, fp_pdu(fp_update(0, 1, Bytes(40, 0))));
  ASSERT_TRUE(last) << error::report(last.error());
  EXPECT_FALSE(stage.fast_path_processor().complete_data().is_open());
  EXPECT_TRUE(stage.fast_path_processor().take_full_redraw_request());
}

}  // namespace
}  // namespace tessel::session
