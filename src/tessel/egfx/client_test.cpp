#include "tessel/egfx/client.hpp"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessel/core/encode.hpp"
#include "tessel/error/error.hpp"
#include "tessel/graphics/clearcodec/test_encoder.hpp"
#include "tessel/graphics/test_encoders.hpp"

namespace tessel::egfx {
namespace {

std::vector<OutputUpdate> drain(GraphicsPipelineClient& client) {
  std::vector<OutputUpdate> updates;
  client.drain_output(updates);
  return updates;
}

using Bytes = std::vector<std::uint8_t>;

// Records every handler call as a short line.
struct Recorder : GraphicsPipelineHandler {
  std::vector<CapabilitySet> caps;
  std::vector<std::string>* log;
  std::vector<Bytes>* bitmaps;
  Recorder(std::vector<CapabilitySet> c, std::vector<std::string>* l, std::vector<Bytes>* b)
      : caps(std::move(c)), log(l), bitmaps(b) {}
  std::vector<CapabilitySet> capabilities() override { return caps; }
  void on_capabilities_confirmed(const CapabilitySet& s) override { add("confirmed " + std::to_string(s.version())); }
  void on_reset_graphics(std::uint32_t w, std::uint32_t h) override { add(fmt("reset", w, h)); }
  void on_reset_graphics_refused(std::uint32_t w, std::uint32_t h) override { add(fmt("refused", w, h)); }
  void on_surface_created(const SurfaceInfo& s) override { add(fmt("created", s.surface_id, s.width)); }
  void on_surface_deleted(std::uint16_t id) override { add(fmt("deleted", id, 0)); }
  void on_surface_mapped(std::uint16_t id, std::uint32_t x, std::uint32_t) override { add(fmt("mapped", id, x)); }
  void on_bitmap_decoded(const DecodedBitmap& b) override {
    add(fmt("bitmap", b.left, b.top) + " " + std::to_string(b.width) + "x" + std::to_string(b.height) + " codec " +
        std::to_string(static_cast<int>(b.codec_id)));
    if (b.stride == 0 || b.height < 2) {
      bitmaps->emplace_back(b.data.begin(), b.data.end());
      return;
    }
    Bytes rows;
    for (std::size_t y = 0; y < b.height; ++y)
      rows.insert(rows.end(), b.data.begin() + y * b.stride, b.data.begin() + y * b.stride + b.width * 4);
    bitmaps->push_back(std::move(rows));
  }
  void on_frame_end(std::uint32_t id) override { add(fmt("end", id, 0)); }
  void on_channel_closed() override { add("closed"); }
  void on_solid_fill(const SolidFillPdu&) override { add("fill"); }
  void on_map_surface_to_scaled_output(const MapSurfaceToScaledOutputPdu&) override { add("scaled"); }
  void on_wire_to_surface2(const WireToSurface2Pdu&) override { add("w2s2"); }
  void on_unhandled_pdu(const GfxPdu& p) override { add("unhandled " + std::to_string(p.cmd_id())); }
  void add(std::string s) { log->push_back(std::move(s)); }
  static std::string fmt(const char* what, std::uint32_t a, std::uint32_t b) {
    return std::string(what) + " " + std::to_string(a) + " " + std::to_string(b);
  }
};

// Returns the queued frames (or a failure when the queue is empty), counts resets and records the
// sizes it is prepared for.
struct FakeH264 : H264Decoder {
  std::deque<DecodedFrame>* frames;
  int* resets;
  std::vector<std::pair<std::uint32_t, std::uint32_t>>* prepared;
  FakeH264(std::deque<DecodedFrame>* f, int* r, std::vector<std::pair<std::uint32_t, std::uint32_t>>* p)
      : frames(f), resets(r), prepared(p) {}
  std::expected<DecodedFrame, DecoderError> decode(core::Bytes) override {
    if (frames->empty()) return std::unexpected(DecoderError::make("no picture"));
    DecodedFrame f = std::move(frames->front());
    frames->pop_front();
    return f;
  }
  void reset() override { ++*resets; }
  void prepare(std::uint32_t w, std::uint32_t h) override { prepared->emplace_back(w, h); }
};

// A frame whose pixel (x, y) is (x, y, 7, 255), coordinates mod 256.
DecodedFrame pattern(std::uint32_t w, std::uint32_t h) {
  DecodedFrame f{Bytes(std::size_t{w} * h * 4), w, h};
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t* p = &f.data[(y * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 7;
      p[3] = 255;
    }
  return f;
}

struct Fixture {
  std::vector<std::string> log;
  std::vector<Bytes> bitmaps;
  std::deque<DecodedFrame> frames;
  int resets = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> prepared;
  std::unique_ptr<GraphicsPipelineClient> client;

  explicit Fixture(bool h264 = true, std::vector<CapabilitySet> caps = {},
                   std::optional<std::pair<std::uint16_t, std::uint16_t>> expected_output = std::nullopt) {
    client = std::make_unique<GraphicsPipelineClient>(
        std::make_unique<Recorder>(std::move(caps), &log, &bitmaps),
        h264 ? std::make_unique<FakeH264>(&frames, &resets, &prepared) : nullptr, expected_output);
  }

  // One channel message: the PDUs in an uncompressed ZGFX segment.
  static Bytes message(const std::vector<GfxPdu>& pdus) {
    Bytes out{0xE0, 0x04};
    for (const GfxPdu& p : pdus) {
      auto bytes = core::encode_vec(p);
      EXPECT_TRUE(bytes);
      out.insert(out.end(), bytes->begin(), bytes->end());
    }
    return out;
  }
  // The replies as GfxPdu records.
  pdu::PduResult<std::vector<GfxPdu>> send(const std::vector<GfxPdu>& pdus) { return send_raw(message(pdus)); }
  pdu::PduResult<std::vector<GfxPdu>> send_raw(const Bytes& bytes) {
    auto replies = client->process(3, bytes);
    if (!replies) return std::unexpected(std::move(replies.error()));
    std::vector<GfxPdu> out;
    for (const auto& m : *replies) {
      Bytes b(m->size());
      core::WriteCursor w(b);
      EXPECT_TRUE(m->encode(w));
      core::ReadCursor r(b);
      out.push_back(*GfxPdu::decode(r));
    }
    return out;
  }
  void ok(const std::vector<GfxPdu>& pdus) {
    auto r = send(pdus);
    ASSERT_TRUE(r) << error::report(r.error());
  }
};

std::string reason(const pdu::PduError& e) {
  std::string out;
  e.kind().write_text(out);
  return out;
}

GfxPdu create(std::uint16_t id, std::uint16_t w, std::uint16_t h, PixelFormat f = PixelFormat::XRgb) {
  return GfxPdu{CreateSurfacePdu{id, w, h, f}};
}
GfxPdu map(std::uint16_t id, std::uint32_t x = 0, std::uint32_t y = 0) {
  return GfxPdu{MapSurfaceToOutputPdu{id, x, y}};
}
GfxPdu start(std::uint32_t id) { return GfxPdu{StartFramePdu{{}, id}}; }
GfxPdu end(std::uint32_t id) { return GfxPdu{EndFramePdu{id}}; }
GfxPdu reset(std::uint32_t w, std::uint32_t h) { return GfxPdu{ResetGraphicsPdu{w, h, {}}}; }
GfxPdu w2s1(std::uint16_t id, Codec1Type codec, Rectangle r, Bytes data) {
  return GfxPdu{WireToSurface1Pdu{id, codec, PixelFormat::XRgb, r, std::move(data)}};
}
FrameAcknowledgePdu ack_of(const GfxPdu& p) { return std::get<FrameAcknowledgePdu>(p.value); }

// An AVC420 bitmap stream: the regions, one quant/quality pair each, then a token bitstream.
Bytes avc420(const std::vector<Rectangle>& regions) {
  Bytes out;
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  u32(static_cast<std::uint32_t>(regions.size()));
  for (const Rectangle& r : regions) {
    u16(r.left);
    u16(r.top);
    u16(r.right);
    u16(r.bottom);
  }
  for (std::size_t i = 0; i < regions.size(); ++i) {
    out.push_back(22);
    out.push_back(100);
  }
  out.insert(out.end(), {0, 0, 0, 1, 0x65});
  return out;
}

TEST(GraphicsPipelineClient, CapabilityFilterWithoutADecoder) {
  using V = std::vector<CapabilitySet>;
  struct Row {
    V in;
    V out;
  };
  const CapabilitySet v8{CapabilitySetV8{0x2}}, v81_avc{CapabilitySetV8_1{0x12}}, v81{CapabilitySetV8_1{0x2}},
      v107{CapabilitySetV10_7{0x2}}, v107_off{CapabilitySetV10_7{0x22}}, v101{CapabilitySetV10_1{}},
      v106e_off{CapabilitySetV10_6Err{0x20}};
  const Row rows[] = {
      {{v107}, {v8}},  // nothing left: version 8 alone
      {{v107_off, v81_avc, v101, v8}, {v107_off, v8}},
      {{v81, v106e_off, v107}, {v81, v106e_off}},
      {{}, {v8}},
  };
  for (const Row& row : rows) EXPECT_EQ(filter_capabilities(row.in, false), row.out);
  EXPECT_EQ(filter_capabilities({v107, v101}, true), (V{v107, v101}));
  EXPECT_EQ(filter_capabilities({}, true), V{});

  // With a decoder an empty list is advertised as is.
  Fixture f(true, {});
  auto started = f.client->start(1);
  ASSERT_TRUE(started);
  ASSERT_EQ(started->size(), 1u);
  Bytes wire((*started)[0]->size());
  core::WriteCursor w(wire);
  ASSERT_TRUE((*started)[0]->encode(w));
  core::ReadCursor r(wire);
  auto advertise = GfxPdu::decode(r);
  ASSERT_TRUE(advertise);
  EXPECT_TRUE(std::get<CapabilitiesAdvertisePdu>(advertise->value).capability_sets.empty());
  EXPECT_EQ(f.client->channel_name(), "Microsoft::Windows::RDS::Graphics");
}

TEST(GraphicsPipelineClient, FramesAreAcknowledgedInOrderWithTheirQueueDepth) {
  Fixture f;
  auto two = f.send({start(1), end(1), start(2), end(2)});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(ack_of((*two)[0]), (FrameAcknowledgePdu{QueueDepth::unavailable(), 1, 1}));
  EXPECT_EQ(ack_of((*two)[1]), (FrameAcknowledgePdu{QueueDepth::unavailable(), 2, 2}));

  // Start 1, Start 2, End 1: one frame still in flight; an End without a Start is acknowledged too.
  auto nested = f.send({start(1), start(2), end(1)});
  ASSERT_TRUE(nested);
  EXPECT_EQ(ack_of(nested->at(0)), (FrameAcknowledgePdu{QueueDepth::available_bytes(1), 1, 3}));
  auto lone = f.send({end(9), end(10)});
  ASSERT_TRUE(lone);
  EXPECT_EQ(ack_of(lone->at(1)), (FrameAcknowledgePdu{QueueDepth::unavailable(), 10, 5}));
  EXPECT_EQ(f.log, (std::vector<std::string>{"end 1 0", "end 2 0", "end 1 0", "end 9 0", "end 10 0"}));

  // An empty message: no reply, no call.
  auto empty = f.send_raw({0xE0, 0x04});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(f.log.size(), 5u);
}

TEST(GraphicsPipelineClient, AMessageIsDecodedWholeBeforeAnyPduIsApplied) {
  Fixture f;
  // A truncated PDU after a CreateSurface: nothing of the message happens.
  Bytes bytes = Fixture::message({create(1, 8, 8), end(1)});
  bytes.erase(bytes.end() - 2, bytes.end());
  auto failed = f.send_raw(bytes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(reason(failed.error()), "decode error");
  EXPECT_TRUE(f.log.empty());
  EXPECT_TRUE(f.client->surfaces().empty());
  // A ZGFX failure is a decode error too.
  EXPECT_FALSE(f.send_raw({0xE0}));

  // A PDU failing after an EndFrame: the frame's effects stay, its acknowledgement is dropped.
  auto dropped = f.send({end(4), w2s1(9, Codec1Type::Uncompressed, {0, 0, 1, 1}, Bytes(4))});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(reason(dropped.error()), "other (unknown surface in WireToSurface1)");
  EXPECT_EQ(f.client->total_frames_decoded(), 1u);
  EXPECT_EQ(f.log, std::vector<std::string>{"end 4 0"});
}

TEST(GraphicsPipelineClient, ResetGraphicsLimits) {
  struct Row {
    std::uint32_t w, h;
    bool accepted;
  };
  const Row rows[] = {{32766, 2048, true}, {1, 1, true},        {32767, 1, false},
                      {0, 600, false},     {8192, 8193, false}, {0x10000, 1, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.w) + "x" + std::to_string(row.h));
    Fixture f;
    f.ok({reset(1024, 768), create(1, 16, 16), map(1), start(1)});
    const int resets_before = f.resets;
    // Built past the PDU decoder's own limits, so that the client's are what is tested.
    auto r = f.client->handle_pdu(reset(row.w, row.h));
    EXPECT_EQ(r.has_value(), row.accepted);
    EXPECT_TRUE(f.client->surfaces().empty());
    EXPECT_TRUE(f.client->compositor().surfaces().empty());
    EXPECT_EQ(f.client->frames_in_flight(), 0u);
    EXPECT_EQ(f.resets, resets_before + 1);
    if (row.accepted) {
      EXPECT_EQ(f.log.back(), Recorder::fmt("reset", row.w, row.h));
      EXPECT_EQ(f.client->take_pending_reset_size(),
                (std::pair{static_cast<std::uint16_t>(row.w), static_cast<std::uint16_t>(row.h)}));
    } else {
      EXPECT_EQ(reason(r.error()), "other (reset graphics output dimensions exceed compositor limits)");
      EXPECT_EQ(f.log.back(), Recorder::fmt("refused", row.w, row.h));
      // The earlier accepted reset, not yet taken, is gone.
      EXPECT_EQ(f.client->take_pending_reset_size(), std::nullopt);
    }
    EXPECT_EQ(f.client->take_pending_reset_size(), std::nullopt);
  }
  // Two resets before the stage collects: the second size.
  Fixture f;
  f.ok({reset(800, 600), reset(1024, 768)});
  EXPECT_EQ(f.client->take_pending_reset_size(), (std::pair<std::uint16_t, std::uint16_t>{1024, 768}));
}

// Once the server has confirmed a set with AVC, and only then, the decoder is got ready: at the
// confirmation for the size the session asked for (when it is known), at each accepted graphics
// reset for the output's size.
TEST(GraphicsPipelineClient, AvcConfirmationAndResetPrepareTheDecoder) {
  using Sizes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Row {
    const char* name;
    std::optional<CapabilitySet> confirmed;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> expected_output;
    Sizes prepared;
  };
  const CapabilitySet avc{CapabilitySetV8_1{0x12}};
  const Row rows[] = {
      {"nothing confirmed", std::nullopt, std::pair<std::uint16_t, std::uint16_t>{800, 600}, {}},
      {"8.1 with AVC420", avc, std::nullopt, {{1024, 768}, {1920, 1080}}},
      {"8.1 with AVC420, size asked for",
       avc,
       std::pair<std::uint16_t, std::uint16_t>{800, 600},
       {{800, 600}, {1024, 768}, {1920, 1080}}},
      {"8.1 without AVC420",
       CapabilitySet{CapabilitySetV8_1{0x02}},
       std::pair<std::uint16_t, std::uint16_t>{800, 600},
       {}},
      {"8", CapabilitySet{CapabilitySetV8{0}}, std::nullopt, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f(true, {}, row.expected_output);
    if (row.confirmed) f.ok({GfxPdu{CapabilitiesConfirmPdu{RawCapabilitySet::from(*row.confirmed)}}});
    f.ok({reset(1024, 768), create(1, 16, 16), map(1)});
    f.ok({reset(1920, 1080)});
    // A refused reset prepares nothing.
    EXPECT_FALSE(f.client->handle_pdu(reset(0, 600)));
    EXPECT_EQ(f.prepared, row.prepared);
  }
}

TEST(GraphicsPipelineClient, SurfacesMappingsAndUnknownIds) {
  Fixture f;
  f.ok({reset(64, 64), create(1, 8, 8), map(1, 4, 5), create(1, 10, 10), create(2, 0, 100)});
  // Replaced entry: unmapped at (0, 0); the zero-sized surface is not recorded.
  EXPECT_EQ(f.client->surfaces().at(1), (SurfaceInfo{0, 0, 1, 10, 10, PixelFormat::XRgb, false}));
  EXPECT_FALSE(f.client->surfaces().contains(2));
  EXPECT_FALSE(f.send({w2s1(2, Codec1Type::Uncompressed, {0, 0, 1, 1}, Bytes(4))}));

  f.log.clear();
  f.ok({map(7), GfxPdu{MapSurfaceToScaledOutputPdu{7, 1, 1, 4, 4}}, GfxPdu{DeleteSurfacePdu{7}},
        GfxPdu{FrameAcknowledgePdu{}}, GfxPdu{DeleteSurfacePdu{1}}});
  EXPECT_EQ(f.log, (std::vector<std::string>{"scaled", "unhandled 13", "deleted 1 0"}));
  EXPECT_TRUE(f.client->compositor().surfaces().empty());

  // Capabilities: an unknown version changes nothing; a known one is stored and reported.
  f.log.clear();
  f.ok({GfxPdu{CapabilitiesConfirmPdu{RawCapabilitySet{0x00090000, {0, 0, 0, 0}}}}});
  EXPECT_FALSE(f.client->confirmed_capabilities());
  f.ok({GfxPdu{CapabilitiesConfirmPdu{RawCapabilitySet::from(CapabilitySet{CapabilitySetV8_1{0x12}})}}});
  EXPECT_EQ(f.client->confirmed_capabilities(), CapabilitySet{CapabilitySetV8_1{0x12}});
  EXPECT_EQ(f.log, std::vector<std::string>{"confirmed " + std::to_string(CapabilitySetV8_1::VERSION)});

  // Close reports once and keeps the surfaces.
  f.ok({create(3, 4, 4)});
  f.client->close(3);
  EXPECT_EQ(f.log.back(), "closed");
  EXPECT_TRUE(f.client->compositor().surface(3));
}

TEST(GraphicsPipelineClient, UncompressedBitmapsAndTheirDeltas) {
  Fixture f;
  f.ok({reset(16, 16), create(1, 4, 4, PixelFormat::ARgb), map(1, 2, 3), end(0)});
  EXPECT_EQ(drain(*f.client).size(), 1u);  // the whole surface, dirtied by the mapping
  // 10 bytes: two pixels, the tail dropped; alpha 255 whatever the surface's format.
  f.ok({start(1), w2s1(1, Codec1Type::Uncompressed, {1, 1, 3, 2}, {1, 2, 3, 0, 4, 5, 6, 0, 9, 9}), end(1)});
  EXPECT_EQ(f.bitmaps.back(), (Bytes{3, 2, 1, 255, 6, 5, 4, 255}));
  auto out = drain(*f.client);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, (Bytes{3, 2, 1, 255, 6, 5, 4, 255}));
  EXPECT_EQ(std::tuple(out[0].left, out[0].top, out[0].right, out[0].bottom), std::tuple(3, 4, 5, 5));
  EXPECT_TRUE(drain(*f.client).empty());

  // An empty rectangle passes and draws nothing; one past the surface is clipped; a reversed one
  // fails.
  f.ok({w2s1(1, Codec1Type::Uncompressed, {2, 2, 2, 3}, {}),
        w2s1(1, Codec1Type::Uncompressed, {3, 3, 5, 4}, {1, 1, 1, 0, 2, 2, 2, 0})});
  const Surface* s = f.client->compositor().surface(1);
  EXPECT_EQ(s->pixels[(3 * 4 + 3) * 4], 1);
  auto reversed = f.send({w2s1(1, Codec1Type::Uncompressed, {3, 0, 2, 1}, {})});
  ASSERT_FALSE(reversed);
  EXPECT_EQ(reason(reversed.error()), "other (invalid destination rectangle ordering)");
  // AVC444 and undrawn codecs reach the handler whole.
  f.log.clear();
  f.ok({w2s1(1, Codec1Type::Avc444v2, {0, 0, 1, 1}, {1}), w2s1(1, Codec1Type::Alpha, {0, 0, 1, 1}, {1})});
  EXPECT_EQ(f.log, (std::vector<std::string>{"unhandled 1", "unhandled 1"}));
}

// A ClearCodec bitmap on its surface is decoded into the surface itself; one reaching past the
// surface is clipped as before; one that fails part way shows what it drew.
TEST(GraphicsPipelineClient, ClearCodecDrawsOnTheSurface) {
  namespace encoder = graphics::clearcodec::test_encoder;
  Fixture f;
  f.ok({reset(16, 16), create(1, 6, 5), map(1), end(0)});
  drain(*f.client);
  // Runs of 2, 4 and 3 pixels over a 3 × 3 rectangle at (1, 1): rows A A B, B B B, C C C.
  Bytes runs;
  encoder::put_residual_run(runs, 1, 2, 3, 2);
  encoder::put_residual_run(runs, 4, 5, 6, 4);
  encoder::put_residual_run(runs, 7, 8, 9, 3);
  const Bytes a{3, 2, 1, 255}, b{6, 5, 4, 255}, c{9, 8, 7, 255};
  auto rgba = [](std::initializer_list<Bytes> pixels) {
    Bytes out;
    for (const Bytes& p : pixels) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes drawn = rgba({a, a, b, b, b, b, c, c, c});
  f.ok({start(1), w2s1(1, Codec1Type::ClearCodec, {1, 1, 4, 4}, encoder::bitmap_stream(0, {}, runs, {}, {})), end(1)});
  EXPECT_EQ(f.bitmaps.back(), drawn);
  const Surface* s = f.client->compositor().surface(1);
  Bytes expected_surface(6 * 5 * 4, 0);
  for (std::size_t y = 0; y < 3; ++y)
    std::copy_n(drawn.begin() + y * 12, 12, expected_surface.begin() + ((y + 1) * 6 + 1) * 4);
  EXPECT_EQ(Bytes(s->pixels.begin(), s->pixels.end()), expected_surface);
  auto out = drain(*f.client);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, drawn);
  EXPECT_EQ(std::tuple(out[0].left, out[0].top, out[0].right, out[0].bottom), std::tuple(1, 1, 4, 4));

  // 3 × 2 at (4, 3) on a surface 6 wide: the two columns on it are drawn, the handler has all.
  f.ok({start(2), w2s1(1, Codec1Type::ClearCodec, {4, 3, 7, 5}, encoder::bitmap_stream(0, {}, runs, {}, {})), end(2)});
  EXPECT_EQ(f.bitmaps.back(), rgba({a, a, b, b, b, b}));
  EXPECT_EQ(Bytes(s->pixels.begin() + (3 * 6 + 4) * 4, s->pixels.begin() + (3 * 6 + 6) * 4), rgba({a, a}));
  EXPECT_EQ(Bytes(s->pixels.begin() + (4 * 6 + 4) * 4, s->pixels.begin() + (4 * 6 + 6) * 4), rgba({b, b}));
  drain(*f.client);

  // The residual is drawn, then a subcodec rectangle wider than the bitmap fails the bitmap.
  Bytes black;
  encoder::put_residual_run(black, 0, 0, 0, 9);
  const Bytes bad_subcodec = encoder::subcodec_entry(0, 0, 4, 1, 0, Bytes(12, 0x11));
  auto failed =
      f.send({w2s1(1, Codec1Type::ClearCodec, {1, 1, 4, 4}, encoder::bitmap_stream(0, {}, black, {}, bad_subcodec))});
  ASSERT_FALSE(failed);
  EXPECT_EQ(reason(failed.error()), "other (ClearCodec decode)");
  f.ok({end(3)});
  out = drain(*f.client);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, rgba({Bytes{0, 0, 0, 255},
                               {0, 0, 0, 255},
                               {0, 0, 0, 255},
                               {0, 0, 0, 255},
                               {0, 0, 0, 255},
                               {0, 0, 0, 255},
                               {0, 0, 0, 255},
                               {0, 0, 0, 255},
                               {0, 0, 0, 255}}));
}

TEST(GraphicsPipelineClient, ClearCodecDecoderIsMadeOnceAndSwapsToRgba) {
  Fixture f;
  f.ok({reset(16, 16), create(1, 4, 4)});
  EXPECT_FALSE(f.client->has_clearcodec_decoder());
  // Flags 0, sequence 0, no layers: a transparent black 1×1 bitmap.
  const Bytes empty{0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto r = f.send({w2s1(1, Codec1Type::ClearCodec, {0, 0, 1, 1}, empty)});
  ASSERT_TRUE(r) << error::report(r.error());
  EXPECT_TRUE(f.client->has_clearcodec_decoder());
  // A residual run of two pixels (blue 1, green 2, red 3) reaches the handler and the surface as
  // red, green, blue, alpha.
  const Bytes run{0x00, 0x00, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 2};
  f.ok({w2s1(1, Codec1Type::ClearCodec, {1, 2, 3, 3}, run)});
  EXPECT_EQ(f.bitmaps.back(), (Bytes{3, 2, 1, 255, 3, 2, 1, 255}));
  const Surface* s = f.client->compositor().surface(1);
  EXPECT_EQ(Bytes(s->pixels.begin() + (2 * 4 + 1) * 4, s->pixels.begin() + (2 * 4 + 3) * 4),
            (Bytes{3, 2, 1, 255, 3, 2, 1, 255}));
  auto bad = f.send({w2s1(1, Codec1Type::ClearCodec, {0, 0, 1, 1}, {0xFF})});
  ASSERT_FALSE(bad);
  EXPECT_EQ(reason(bad.error()), "other (ClearCodec decode)");
  auto planar = f.send({w2s1(1, Codec1Type::Planar, {0, 0, 1, 1}, {0xFF})});
  ASSERT_FALSE(planar);
  EXPECT_EQ(reason(planar.error()), "other (Planar decode)");
}

TEST(GraphicsPipelineClient, PlanarBitmapsAreWrittenAsRgba) {
  Fixture f;
  f.ok({reset(16, 16), create(1, 4, 4)});
  // A raw 2 × 2 stream without alpha: red, green and blue planes, then the padding byte.
  const Bytes stream{0x20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0};
  f.ok({w2s1(1, Codec1Type::Planar, {1, 1, 3, 3}, stream)});
  EXPECT_EQ(f.bitmaps.back(), (Bytes{1, 5, 9, 255, 2, 6, 10, 255, 3, 7, 11, 255, 4, 8, 12, 255}));
}

TEST(GraphicsPipelineClient, Avc420CropOriginAndRegions) {
  const Rectangle dest{200, 100, 300, 150};
  struct Row {
    std::uint32_t w, h;
    std::uint8_t x0, y0;  // frame coordinates (mod 256) of the crop's top-left pixel
  };
  const Row rows[] = {{112 + 100, 64, 0, 0}, {1920, 1088, 200, 100}, {100, 50, 0, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.w) + "x" + std::to_string(row.h));
    Fixture f;
    f.ok({reset(1920, 1080), create(1, 1920, 1080)});
    f.frames.push_back(pattern(row.w, row.h));
    f.ok({w2s1(1, Codec1Type::Avc420, dest, avc420({}))});
    ASSERT_EQ(f.bitmaps.size(), 1u);
    const Bytes& crop = f.bitmaps[0];
    ASSERT_EQ(crop.size(), 100u * 50 * 4);
    EXPECT_EQ(crop[0], row.x0);
    EXPECT_EQ(crop[1], row.y0);
    EXPECT_EQ(crop[(49 * 100 + 99) * 4], static_cast<std::uint8_t>(row.x0 + 99));
    const Surface* s = f.client->compositor().surface(1);
    EXPECT_EQ(s->pixels[(100 * 1920 + 200) * 4], row.x0);
  }
}

TEST(GraphicsPipelineClient, Avc420RegionsFailuresAndSmallFrames) {
  Fixture f;
  f.ok({reset(1920, 1080), create(1, 1920, 1080)});
  const Rectangle dest{0, 0, 64, 32};
  // One region inside, one partly outside (cut), one wholly outside (dropped).
  f.frames.push_back(pattern(64, 32));
  f.ok({w2s1(1, Codec1Type::Avc420, dest, avc420({{0, 0, 2, 2}, {60, 30, 80, 40}, {100, 100, 110, 110}}))});
  const Surface* s = f.client->compositor().surface(1);
  const auto px = [&](std::size_t x, std::size_t y) { return s->pixels[(y * 1920 + x) * 4 + 3]; };
  EXPECT_EQ(px(1, 1), 255);
  EXPECT_EQ(px(5, 5), 0);
  EXPECT_EQ(px(63, 31), 255);
  EXPECT_EQ(s->pixels[(31 * 1920 + 63) * 4], 63);
  EXPECT_EQ(s->pixels[(31 * 1920 + 63) * 4 + 1], 31);
  // All regions outside: nothing drawn, the handler still gets the whole crop.
  f.frames.push_back(pattern(64, 32));
  f.ok({w2s1(1, Codec1Type::Avc420, {100, 100, 164, 132}, avc420({{0, 0, 10, 10}}))});
  EXPECT_EQ(s->pixels[(100 * 1920 + 101) * 4 + 3], 0);
  EXPECT_EQ(f.bitmaps.back().size(), 64u * 32 * 4);

  // Decoder failures are counted and skipped; the message succeeds.
  f.ok({w2s1(1, Codec1Type::Avc420, dest, avc420({}))});
  f.ok({w2s1(1, Codec1Type::Avc420, dest, avc420({}))});
  EXPECT_EQ(f.client->h264_failures(), 2u);
  // A picture smaller than its rectangle fails the message.
  f.frames.push_back(pattern(64, 64));
  auto small = f.send({w2s1(1, Codec1Type::Avc420, {0, 0, 100, 50}, avc420({}))});
  ASSERT_FALSE(small);
  EXPECT_EQ(reason(small.error()), "other (decoded frame smaller than destination rectangle)");
  // An unparsable stream is a decode error.
  EXPECT_FALSE(f.send({w2s1(1, Codec1Type::Avc420, dest, {1, 0})}));

  // Without a decoder the bitmap is skipped.
  Fixture none(false);
  none.ok({reset(64, 64), create(1, 64, 64), w2s1(1, Codec1Type::Avc420, dest, avc420({}))});
  EXPECT_TRUE(none.bitmaps.empty());
}

TEST(GraphicsPipelineClient, ProgressiveUnknownSurfaceAndTileCrop) {
  Fixture f;
  auto unknown = f.send({GfxPdu{WireToSurface2Pdu{5, Codec2Type::RemoteFxProgressive, 1, PixelFormat::XRgb, {}}}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(reason(unknown.error()), "other (unknown surface in WireToSurface2)");
  EXPECT_EQ(f.log, std::vector<std::string>{"w2s2"});
  // A progressive stream that does not decode is skipped.
  f.ok({reset(64, 64), create(1, 64, 64),
        GfxPdu{WireToSurface2Pdu{1, Codec2Type::RemoteFxProgressive, 1, PixelFormat::XRgb, {1, 2, 3}}}});

  // The tile at column 30 of a 1930-wide surface keeps 10 columns; a short tile loses its rows.
  Bytes tile(64 * 256);
  for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<std::uint8_t>(i / 256);
  const Bytes ten = crop_decoded_frame(tile, 10, 64);
  ASSERT_EQ(ten.size(), 2560u);
  EXPECT_EQ(ten[40], 1);
  EXPECT_EQ(crop_decoded_frame(Bytes(1000), 10, 64).size(), 160u);
  EXPECT_EQ(crop_decoded_frame(tile, 64, 64), tile);

  // The same tile through the progressive decoder: all-zero coefficients, mid grey, drawn 10 wide.
  using graphics::testing::ProgressiveMessage;
  const std::array<std::uint8_t, 10> neutral{6, 6, 6, 6, 6, 6, 6, 6, 6, 6};
  const Bytes zeros{0x00};
  ProgressiveMessage m;
  m.sync()
      .context(0)
      .frame_begin()
      .region<std::array<std::uint8_t, 10>>({{1920, 0, 10, 64}}, {neutral}, {},
                                            {ProgressiveMessage::simple_tile(30, 0, 0, 0, zeros, zeros, zeros)})
      .frame_end();
  Fixture wide;
  wide.ok({reset(1930, 64), create(1, 1930, 64),
           GfxPdu{WireToSurface2Pdu{1, Codec2Type::RemoteFxProgressive, 1, PixelFormat::XRgb, m.bytes()}}});
  ASSERT_EQ(wide.bitmaps.size(), 1u);
  EXPECT_EQ(wide.bitmaps[0].size(), 10u * 64 * 4);
  const Surface* s = wide.client->compositor().surface(1);
  const auto px = [&](std::size_t x, std::size_t y) {
    return Bytes(s->pixels.begin() + (y * 1930 + x) * 4, s->pixels.begin() + (y * 1930 + x) * 4 + 4);
  };
  EXPECT_EQ(px(1920, 0), (Bytes{128, 128, 128, 255}));
  EXPECT_EQ(px(1929, 63), (Bytes{128, 128, 128, 255}));
  EXPECT_EQ(px(1919, 0), (Bytes{0, 0, 0, 0}));
}

}  // namespace
}  // namespace tessel::egfx
