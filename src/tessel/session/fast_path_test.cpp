// The fast-path processor on hand-made PDUs: fragment reassembly and its bound, skipped and failing
// updates, decompression flags, surface commands and frame acknowledgements.
#include "tessel/session/fast_path.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "tessel/pdu/rdp/headers.hpp"
#include "tessel/session/log.hpp"
#include "tessel/session/test_support.hpp"

namespace tessel::session::fast_path {
namespace {

using namespace testing;

constexpr std::uint32_t kShareId = 0x103EA;

struct Harness {
  Processor processor;
  DecodedImage image = make_image(64, 32);
  core::WriteBuf output;

  explicit Harness(std::size_t limit = kMaxReassembledUpdateSize)
      : processor(ProcessorBuilder{kShareId, 1003, 1007, true, false, limit}.build()) {}

  SessionResult<std::vector<UpdateKind>> run(const Bytes& pdu, bulk::BulkCompressor* bulk = nullptr) {
    return processor.process(image, pdu, output, bulk);
  }
};

std::string reason_of(const SessionError& e) {
  const auto* r = e.kind().get<SessionErrorKind::Reason>();
  return r ? r->text : e.to_string();
}

UpdateKind orders(Bytes data) { return UpdateKind{UpdateKind::Orders{std::move(data)}}; }
const UpdateKind kNone{UpdateKind::None{}};

TEST(FastPathProcessor, ReassemblesFragmentsAcrossPdus) {
  Harness h;
  auto first = h.run(fp_pdu(fp_update(0, 2, {1, 2})));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  EXPECT_TRUE(h.processor.complete_data().is_open());
  auto next_and_last = h.run(fp_pdu(cat({fp_update(0, 3, {3}), fp_update(0, 1, {4, 5})})));
  ASSERT_TRUE(next_and_last);
  EXPECT_EQ(*next_and_last, (std::vector<UpdateKind>{orders({1, 2, 3, 4, 5})}));
  EXPECT_FALSE(h.processor.complete_data().is_open());
}

TEST(FastPathProcessor, FragmentSequenceErrorsAndDroppedSequences) {
  Harness h;
  auto lone_next = h.run(fp_pdu(fp_update(0, 3, {1})));
  ASSERT_FALSE(lone_next);
  EXPECT_EQ(reason_of(lone_next.error()), "received a non-initial fragment without an active fragment sequence");
  EXPECT_STREQ(lone_next.error().context(), "FastPath");

  ASSERT_TRUE(h.run(fp_pdu(fp_update(0, 2, {1}))));
  auto other_code = h.run(fp_pdu(fp_update(2, 1, {2})));
  ASSERT_FALSE(other_code);
  EXPECT_EQ(reason_of(other_code.error()), "inconsistent fragmented update metadata");
  EXPECT_TRUE(h.processor.complete_data().is_open());

  // A single update while a sequence is open drops the sequence and is processed.
  auto single = h.run(fp_pdu(fp_update(0, 0, {9})));
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, (std::vector<UpdateKind>{orders({9})}));
  EXPECT_FALSE(h.processor.complete_data().is_open());
}

// A server compresses some fragments of one update and not others; each fragment's compression is
// its own, so the chain joins whichever carries the compression byte.
TEST(FastPathProcessor, FragmentsOfOneUpdateMayDifferInCompression) {
  const Bytes flagged_first{0x00, 0x0a, 0xa4, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00};
  const Bytes plain_last{0x00, 0x09, 0x14, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00};
  const Bytes plain_first{0x00, 0x09, 0x24, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00};
  const Bytes flagged_last{0x00, 0x0a, 0x94, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00};
  const std::pair<Bytes, Bytes> chains[] = {{flagged_first, plain_last}, {plain_first, flagged_last}};
  for (const auto& [first, last] : chains) {
    Harness h;
    bulk::BulkCompressor bulk(pdu::CompressionType::Rdp61);
    ASSERT_TRUE(h.run(first, &bulk));
    auto joined = h.run(last, &bulk);
    ASSERT_TRUE(joined) << error::report(joined.error());
    // One frame-marker update (a frame's beginning: nothing to acknowledge).
    EXPECT_EQ(joined->size(), 1u);
    EXPECT_FALSE(h.processor.complete_data().is_open());
    EXPECT_EQ(h.output.filled_len(), 0u);
  }
}

TEST(FastPathProcessor, OversizedFragmentSequenceIsDroppedWithARedrawRequest) {
  Harness h(8);
  auto start = h.run(fp_pdu(cat({fp_update(0, 2, Bytes(6, 1)), fp_update(0, 3, Bytes(6, 2))})));
  ASSERT_TRUE(start);
  EXPECT_FALSE(h.processor.complete_data().is_open());
  EXPECT_TRUE(h.processor.take_full_redraw_request());
  // The rest of the dropped sequence is ignored, not an error; the next update is handled.
  auto rest = h.run(fp_pdu(cat({fp_update(0, 3, {3}), fp_update(0, 1, {4}), fp_update(0, 0, {7})})));
  ASSERT_TRUE(rest) << error::report(rest.error());
  EXPECT_EQ(*rest, (std::vector<UpdateKind>{orders({7})}));
  // A first fragment over the bound on its own is dropped the same way.
  auto big_first = h.run(fp_pdu(cat({fp_update(0, 2, Bytes(9, 1)), fp_update(0, 1, {1})})));
  ASSERT_TRUE(big_first);
  EXPECT_TRUE(big_first->empty());
}

TEST(FastPathProcessor, TruncatedUpdates) {
  Harness h;
  ASSERT_TRUE(h.run(fp_pdu(fp_update(0, 2, {1}))));
  // A bitmap update header announcing more than the PDU holds: skipped, rest dropped, sequence gone.
  Bytes truncated{0x01, 100, 0, 1, 2, 3};
  auto bitmap = h.run(fp_pdu(cat({truncated, fp_update(0, 0, {5})})));
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(*bitmap, (std::vector<UpdateKind>{kNone}));
  EXPECT_FALSE(h.processor.complete_data().is_open());
  EXPECT_TRUE(h.processor.take_full_redraw_request());
  ASSERT_TRUE(h.run(fp_pdu(truncated)));
  EXPECT_FALSE(h.processor.take_full_redraw_request()) << "the request is raised once per processor";

  // The same truncation of an orders update fails the call.
  auto orders_update = h.run(fp_pdu(Bytes{0x00, 100, 0, 1}));
  ASSERT_FALSE(orders_update);
  EXPECT_STREQ(orders_update.error().context(), "decode error");
  // A bitmap body too short for its rectangle count is skipped too.
  auto short_body = h.run(fp_pdu(fp_update(1, 0, {0x01, 0x00, 0x01, 0x00, 0x00})));
  ASSERT_TRUE(short_body);
  EXPECT_EQ(*short_body, (std::vector<UpdateKind>{kNone}));
  // Invalid update codes fail.
  EXPECT_FALSE(h.run(fp_pdu(fp_update(7, 0, {}))));
}

// A synchronize update (xrdp sends one in every session) carries nothing: it is noted at debug
// level, not warned about as invalid.
TEST(FastPathProcessor, SynchronizeUpdateIsNotedNotWarnedAbout) {
  Harness h;
  auto logger = module_logger("tessel_session::fast_path");
  ASSERT_TRUE(logger);
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  logger->sinks().push_back(sink);
  const auto level = logger->level();
  logger->set_level(spdlog::level::debug);
  auto sync = h.run(Bytes{0x00, 0x80, 0x07, 0x83, 0x00, 0x00, 0x00});
  logger->set_level(level);
  logger->sinks().pop_back();
  ASSERT_TRUE(sync) << error::report(sync.error());
  EXPECT_EQ(*sync, (std::vector<UpdateKind>{kNone}));
  const auto logged = sink->last_raw();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, spdlog::level::debug);
  EXPECT_EQ(std::string_view(logged[0].payload.data(), logged[0].payload.size()),
            "Received Fast-Path synchronize update");
}

TEST(FastPathProcessor, CompressionFlags) {
  Harness h;
  auto no_decompressor = h.run(fp_pdu(fp_update(0, 0, {1, 0}, 0x21)));
  ASSERT_FALSE(no_decompressor);
  EXPECT_EQ(reason_of(no_decompressor.error()), "received compression control flags without a decompressor");
  // Flags 0 mean uncompressed data, decompressor or not.
  bulk::BulkCompressor bulk(pdu::CompressionType::K64);
  auto plain = h.run(fp_pdu(fp_update(0, 0, {1, 0}, 0x01)), &bulk);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (std::vector<UpdateKind>{orders({1, 0})}));
  EXPECT_EQ(bulk.total_compressed(), 0u);
}

Bytes frame_marker(std::uint16_t action, std::optional<std::uint32_t> id) {
  Bytes out;
  put_u16(out, 4);
  put_u16(out, action);
  if (id) put_u32(out, *id);
  return out;
}

Bytes surface_bits(std::uint8_t codec, std::uint8_t bpp, std::uint16_t left, std::uint16_t top, std::uint16_t right,
                   std::uint16_t bottom, const Bytes& data) {
  Bytes out;
  put_u16(out, 6);
  for (std::uint16_t v : {left, top, right, bottom}) put_u16(out, v);
  out.insert(out.end(), {bpp, 0, 0, codec});
  put_u16(out, static_cast<std::uint16_t>(right - left));
  put_u16(out, static_cast<std::uint16_t>(bottom - top));
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<std::uint32_t> acknowledged(const core::WriteBuf& output) {
  std::vector<std::uint32_t> ids;
  core::ReadCursor c(output.filled());
  while (!c.is_empty()) {
    auto request = pdu::X224<pdu::SendDataRequest>::decode(c);
    if (!request) break;
    EXPECT_EQ(request->body.initiator_id, 1007);
    EXPECT_EQ(request->body.channel_id, 1003);
    auto data = pdu::decode_share_data(
        pdu::SendDataIndication{1007, 1003, pdu::MaybeOwnedBytes::borrowed(request->body.user_data.bytes())});
    if (!data || !data->pdu.get<pdu::FrameAcknowledgePdu>()) break;
    EXPECT_EQ(data->share_id, kShareId);
    ids.push_back(data->pdu.get<pdu::FrameAcknowledgePdu>()->frame_id);
  }
  return ids;
}

TEST(FastPathProcessor, FrameMarkersAreAcknowledgedAtTheirEnd) {
  Harness h;
  auto markers = h.run(fp_pdu(fp_update(4, 0, cat({frame_marker(0, 5), frame_marker(1, 5), frame_marker(1, {})}))));
  ASSERT_TRUE(markers);
  EXPECT_EQ(*markers, (std::vector<UpdateKind>{UpdateKind{UpdateKind::Region{}}}));
  EXPECT_EQ(acknowledged(h.output), (std::vector<std::uint32_t>{5, 0}));
}

TEST(FastPathProcessor, SurfaceBitsByCodec) {
  Harness h;
  // Uncompressed 32-bit pixels are blue, green, red and an ignored byte.
  auto raw = h.run(fp_pdu(fp_update(4, 0, surface_bits(0, 32, 2, 3, 4, 4, {10, 20, 30, 0, 40, 50, 60, 0}))));
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, (std::vector<UpdateKind>{UpdateKind{UpdateKind::Region{{{2, 3, 3, 3}}}}}));
  EXPECT_EQ(pixel(h.image, 2, 3), (std::array<std::uint8_t, 3>{30, 20, 10}));
  EXPECT_EQ(pixel(h.image, 3, 3), (std::array<std::uint8_t, 3>{60, 50, 40}));

  // QOI is skipped; RemoteFX without data draws nothing.
  auto skipped = h.run(fp_pdu(
      fp_update(4, 0, cat({surface_bits(10, 32, 0, 0, 1, 1, {1, 2, 3, 4}), surface_bits(3, 32, 0, 0, 8, 8, {})}))));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, (std::vector<UpdateKind>{UpdateKind{UpdateKind::Region{}}}));

  for (auto [codec, text] : {std::pair<std::uint8_t, const char*>{5, "unexpected codec ID: 5"},
                             std::pair<std::uint8_t, const char*>{0x1F, "unexpected codec ID: 1f"}}) {
    auto unknown = h.run(fp_pdu(fp_update(4, 0, surface_bits(codec, 32, 0, 0, 1, 1, {1, 2, 3, 4}))));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(reason_of(unknown.error()), text);
    EXPECT_STREQ(unknown.error().context(), "Fast-Path");
  }

  // A source of the wrong length is skipped and asks for a redraw.
  auto short_source = h.run(fp_pdu(fp_update(4, 0, surface_bits(0, 32, 0, 0, 2, 2, {1, 2, 3, 4}))));
  ASSERT_TRUE(short_source);
  EXPECT_TRUE(h.processor.take_full_redraw_request());
}

}  // namespace
}  // namespace tessel::session::fast_path
