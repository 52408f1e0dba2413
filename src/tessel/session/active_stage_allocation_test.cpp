// What the active stage allocates and keeps: its steady path allocates nothing (frame after frame
// of fast-path bitmap and RemoteFX surface-bits updates, or of graphics pipeline frames on
// "drdynvc", handed to `process` with one reused outputs vector), and servers flooding its static
// and dynamic channels never make it hold more than the reassembly limits and a chunk, at any
// moment. The program's global operator new is replaced by the shared counting one.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "allocation_counter.hpp"
#include "tessel/dvc/pdu.hpp"
#include "tessel/session/active_stage.hpp"
#include "tessel/session/test_support.hpp"

namespace tessel::session {
namespace {

using namespace testing;

Bytes frame_marker(std::uint16_t action, std::uint32_t id) {
  Bytes out;
  put_u16(out, 0x0004);
  put_u16(out, action);
  put_u32(out, id);
  return out;
}

// A RemoteFX stream surface bits command at the top left corner, between frame markers.
Bytes rfx_commands(const Bytes& messages) {
  Bytes out = frame_marker(0, 3);
  put_u16(out, 0x0006);
  for (std::uint16_t v : {0, 0, 200, 136}) put_u16(out, v);
  out.insert(out.end(), {32, 0, 0, 3});
  put_u16(out, 200);
  put_u16(out, 136);
  put_u32(out, static_cast<std::uint32_t>(messages.size()));
  out.insert(out.end(), messages.begin(), messages.end());
  return cat({out, frame_marker(1, 3)});
}

// A bitmap update of one uncompressed 32-bit rectangle of 4 × 2 pixels.
Bytes bitmap_update() {
  Bytes out;
  put_u16(out, 1);
  put_u16(out, 1);
  for (std::uint16_t v : {8, 4, 11, 5, 4, 2, 32, 0, 32}) put_u16(out, v);
  out.insert(out.end(), 32, 0x7F);
  return out;
}

TEST(ActiveStageAllocations, SteadyFastPathFramesAllocateNothing) {
  const Bytes rfx = read_file(std::string(TESSEL_TESTDATA_DIR) + "/rfx_rlgr1_200x136.rfx");
  ASSERT_FALSE(rfx.empty());
  const Bytes commands = rfx_commands(rfx);
  // The surface bits come in three fragments, as a server sends a large update.
  const std::size_t third = commands.size() / 3;
  const std::vector<Bytes> frame{
      fp_pdu(fp_update(4, 2, Bytes(commands.begin(), commands.begin() + third))),
      fp_pdu(fp_update(4, 3, Bytes(commands.begin() + third, commands.begin() + 2 * third))),
      fp_pdu(fp_update(4, 1, Bytes(commands.begin() + 2 * third, commands.end()))),
      fp_pdu(fp_update(1, 0, bitmap_update())),
  };

  ActiveStage stage = ActiveStageBuilder{{}, 1007, 1003, std::nullopt, 0x10000, std::nullopt, true, false}.build();
  DecodedImage image = make_image(256, 256);
  std::vector<ActiveStageOutput> outputs;
  std::vector<std::size_t> allocations;
  // Two frames warm the buffers up (the clip region's two vectors take turns).
  for (int round = 0; round < 4; ++round) {
    const std::size_t before = g_allocations.load();
    for (std::size_t i = 0; i < frame.size(); ++i) {
      ASSERT_TRUE(stage.process(image, Action::FastPath, frame[i], outputs));
      // The last fragment completes the frame: its acknowledgement and what it drew.
      if (i == 2) {
        ASSERT_EQ(outputs.size(), 2u);
        EXPECT_FALSE(outputs[0].get<ActiveStageOutput::ResponseFrame>()->bytes.empty());
        EXPECT_EQ(outputs[1].get<ActiveStageOutput::GraphicsUpdate>()->rectangle,
                  (InclusiveRectangle{{0, 0, 199, 135}}));
      }
    }
    allocations.push_back(g_allocations.load() - before);
  }
  EXPECT_EQ(allocations[2], 0u);
  EXPECT_EQ(allocations[3], 0u);

  // The last frame's outputs are as the by-value form gives them: its response frame (empty for a
  // bitmap update) and the rectangle drawn.
  const InclusiveRectangle drawn{{8, 4, 11, 5}};
  EXPECT_EQ(outputs, (std::vector<ActiveStageOutput>{{ActiveStageOutput::ResponseFrame{}},
                                                     {ActiveStageOutput::GraphicsUpdate{drawn}}}));
  EXPECT_EQ(stage.process(image, Action::FastPath, frame.back()).value(), outputs);
}

// ---- channels flooded to the reassembly limit ----

constexpr std::uint16_t kServer = 1002;
// What the stage may keep besides the reassembly buffers between two frames.
constexpr std::size_t kOverhead = std::size_t{1} << 20;
// The data of one chunk of a flood.
constexpr std::size_t kPiece = 16000;
// What handling one frame may hold for a moment besides the reassembly buffers (its outputs, or
// the report of its refusal): less than a chunk. The frames themselves are the test's.
constexpr std::size_t kOneChunk = kPiece;

std::size_t live_bytes() { return g_live_bytes.load(); }

// Sizes of the messages a channel's handler received, by static channel type or dynamic channel id.
using Sizes = std::shared_ptr<std::map<std::uint32_t, std::vector<std::size_t>>>;

// A static channel handler that notes the size of each message and keeps nothing of it.
template <int N>
class SizeChannel final : public svc::SvcProcessor {
 public:
  explicit SizeChannel(Sizes sizes) : sizes_(std::move(sizes)) {}
  std::string fmt() const override { return "size" + std::to_string(N); }
  svc::ChannelName channel_name() const override { return svc::ChannelName("size" + std::to_string(N)); }
  pdu::PduResult<std::vector<svc::SvcMessage>> process(core::Bytes payload) override {
    (*sizes_)[N].push_back(payload.size());
    return std::vector<svc::SvcMessage>{};
  }

 private:
  Sizes sizes_;
};

// The same for every dynamic channel opened under one name.
class SizeDvc final : public dvc::DvcProcessor {
 public:
  explicit SizeDvc(Sizes sizes) : sizes_(std::move(sizes)) {}
  std::string channel_name() const override { return "sizes"; }
  pdu::PduResult<dvc::DvcMessages> start(std::uint32_t) override { return dvc::DvcMessages{}; }
  pdu::PduResult<dvc::DvcMessages> process(std::uint32_t id, core::Bytes payload) override {
    (*sizes_)[id].push_back(payload.size());
    return dvc::DvcMessages{};
  }

 private:
  Sizes sizes_;
};

class SizeDvcListener final : public dvc::DvcChannelListener {
 public:
  explicit SizeDvcListener(Sizes sizes) : sizes_(std::move(sizes)) {}
  std::string channel_name() const override { return "sizes"; }
  std::unique_ptr<dvc::DvcClientProcessor> create() override { return std::make_unique<SizeDvc>(sizes_); }

 private:
  Sizes sizes_;
};

// One static channel chunk in its frame: the channel header (total length, flags) and the data.
Bytes svc_frame(std::uint16_t channel, std::uint32_t total, std::uint32_t flags, const Bytes& data) {
  Bytes chunk;
  put_u32(chunk, total);
  put_u32(chunk, flags);
  chunk.insert(chunk.end(), data.begin(), data.end());
  return indication(kServer, channel, chunk);
}
constexpr std::uint32_t kFirst = 0x01, kLast = 0x02;

// The data bytes of the last chunk of a message of `total` bytes sent in pieces.
std::size_t last_piece(std::size_t total) { return (total - 1) % kPiece + 1; }

bool has(const std::string& report, const char* what) { return report.find(what) != std::string::npos; }

// Feeds frames to the stage and notes the most the heap held at any moment, above what it held
// when the flood began. The frames are made before it begins.
struct Flood {
  explicit Flood(ActiveStage& s) : stage(s) { g_peak_live_bytes.store(base); }

  ActiveStage& stage;
  DecodedImage image = make_image(8, 8);
  std::vector<ActiveStageOutput> outputs;
  std::size_t base = live_bytes();

  // Empty when the stage took the frame, else the report of its refusal.
  std::string feed(const Bytes& frame) {
    auto result = stage.process(image, Action::X224, frame, outputs);
    return result ? std::string() : error::report(result.error());
  }
  std::size_t held() const {
    const std::size_t now = live_bytes();
    return now > base ? now - base : 0;
  }
  std::size_t peak() const {
    const std::size_t most = g_peak_live_bytes.load();
    return most > base ? most - base : 0;
  }
};

// A server floods the static channels of a session, which reassembles within the default limit:
// the heap never holds more than that limit and a chunk, also while a message's buffer fills.
TEST(ActiveStageAllocations, StaticChannelsFloodedStayWithinTheirBudget) {
  constexpr std::size_t kLimit = svc::ReassemblyBudget::kDefaultLimit;
  constexpr std::size_t kChannels = 4;
  constexpr std::uint16_t kFirstChannel = 1004;
  Sizes sizes = std::make_shared<Sizes::element_type>();
  svc::StaticChannelSet channels;
  channels.insert(std::make_unique<SizeChannel<0>>(sizes));
  channels.insert(std::make_unique<SizeChannel<1>>(sizes));
  channels.insert(std::make_unique<SizeChannel<2>>(sizes));
  channels.insert(std::make_unique<SizeChannel<3>>(sizes));
  for (std::size_t i = 0; i < kChannels; ++i)
    channels.attach_channel_id_by_key(channels.channels()[i].key, static_cast<std::uint16_t>(kFirstChannel + i));
  ActiveStage stage =
      ActiveStageBuilder{std::move(channels), 1007, 1003, std::nullopt, 0x10000, std::nullopt, true, false}.build();

  const Bytes piece(kPiece, 0x5A);
  const auto largest = static_cast<std::uint32_t>(svc::ChunkProcessor::kMaxMessageLength);
  const auto half = static_cast<std::uint32_t>(kLimit / 2);
  std::vector<Bytes> first_largest, next_largest, first_half, next_half, last_half;
  for (std::size_t i = 0; i < kChannels; ++i) {
    const auto channel = static_cast<std::uint16_t>(kFirstChannel + i);
    first_largest.push_back(svc_frame(channel, largest, kFirst, piece));
    next_largest.push_back(svc_frame(channel, largest, 0, piece));
    first_half.push_back(svc_frame(channel, half, kFirst, piece));
    next_half.push_back(svc_frame(channel, half, 0, piece));
    last_half.push_back(svc_frame(channel, half, kLast, Bytes(last_piece(half), 0x5A)));
  }
  Flood flood(stage);

  // One channel begins the largest message, which the limit holds whole, and is sent past what it
  // announced: refused there, and never more held than the limit and the chunk in hand.
  ASSERT_EQ(flood.feed(first_largest[0]), "");
  std::size_t sent = kPiece;
  std::string refusal;
  while ((refusal = flood.feed(next_largest[0])).empty()) {
    sent += kPiece;
    ASSERT_LE(sent, largest);
  }
  EXPECT_TRUE(has(refusal, "channel fragment sequence exceeds its declared length")) << refusal;
  EXPECT_GT(sent + kPiece, largest);
  EXPECT_LE(flood.held(), kOverhead);
  EXPECT_LE(flood.peak(), kLimit + kOneChunk);

  // While it holds the largest message, the others announcing as much are refused at once: the
  // limit counts what the messages announce, not what has come.
  ASSERT_EQ(flood.feed(first_largest[0]), "");
  for (std::size_t i = 1; i < kChannels; ++i)
    EXPECT_TRUE(has(flood.feed(first_largest[i]), "exceed the reassembly limit of the connection")) << i;
  EXPECT_LE(flood.peak(), kLimit + kOneChunk);
  // A new message before the last one ended drops it.
  EXPECT_TRUE(has(flood.feed(first_largest[0]), "before completing the previous sequence"));
  EXPECT_LE(flood.held(), kOverhead);

  // All at once, each announcing half the limit: two are taken and finish, fed in turn; the others
  // are refused at their first chunk.
  for (std::size_t i = 0; i < kChannels; ++i) {
    const std::string report = flood.feed(first_half[i]);
    if (i < 2)
      ASSERT_EQ(report, "");
    else
      EXPECT_TRUE(has(report, "exceed the reassembly limit of the connection")) << report;
  }
  for (sent = kPiece; half - sent > kPiece; sent += kPiece) {
    ASSERT_EQ(flood.feed(next_half[0]), "");
    ASSERT_EQ(flood.feed(next_half[1]), "");
  }
  ASSERT_EQ(flood.feed(last_half[0]), "");
  ASSERT_EQ(flood.feed(last_half[1]), "");
  EXPECT_EQ((*sizes)[0], std::vector<std::size_t>{half});
  EXPECT_EQ((*sizes)[1], std::vector<std::size_t>{half});
  EXPECT_LE(flood.held(), kOverhead);
  EXPECT_LE(flood.peak(), kLimit + kOneChunk);

  // Every channel still takes messages.
  for (std::size_t i = 0; i < kChannels; ++i) {
    ASSERT_EQ(flood.feed(svc_frame(static_cast<std::uint16_t>(kFirstChannel + i), 3, kFirst | kLast, {1, 2, 3})), "");
    EXPECT_EQ((*sizes)[static_cast<std::uint32_t>(i)].back(), 3u);
  }
}

// The same on the dynamic channels, within the limit of the channels of one "drdynvc".
TEST(ActiveStageAllocations, DynamicChannelsFloodedStayWithinTheirBudget) {
  constexpr std::uint16_t kDrdynvc = 1004;
  constexpr std::uint32_t kChannels = 4;
  const auto limit = dvc::CompleteData::kMaxMessageLength;
  Sizes sizes = std::make_shared<Sizes::element_type>();
  svc::StaticChannelSet channels;
  channels.insert(
      std::make_unique<DrdynvcClient>(DrdynvcClient().with_listener(std::make_unique<SizeDvcListener>(sizes))));
  channels.attach_channel_id_by_key(typeid(DrdynvcClient), kDrdynvc);
  ActiveStage stage =
      ActiveStageBuilder{std::move(channels), 1007, 1003, std::nullopt, 0x10000, std::nullopt, true, false}.build();
  // Each PDU goes whole in one static channel chunk.
  auto frame = [](const Bytes& pdu) {
    return svc_frame(kDrdynvc, static_cast<std::uint32_t>(pdu.size()), kFirst | kLast, pdu);
  };
  DecodedImage image = make_image(8, 8);
  std::vector<ActiveStageOutput> outputs;
  ASSERT_TRUE(stage.process(image, Action::X224, frame({0x50, 0, 1, 0}), outputs));  // capabilities, version 1
  for (std::uint8_t id = 1; id <= kChannels; ++id) {
    Bytes create{0x10, id, 's', 'i', 'z', 'e', 's', 0};
    ASSERT_TRUE(stage.process(image, Action::X224, frame(create), outputs));
  }
  ASSERT_EQ(stage.drdynvc()->dynamic_channels().channel_ids().size(), kChannels);

  const Bytes piece(kPiece, 0x5A);
  auto data_first = [&](std::uint32_t id, std::size_t total) {
    return frame(
        core::encode_vec(dvc::DataFirstPdu::make(id, static_cast<std::uint32_t>(total), dvc::DataBytes::owned(piece)))
            .value());
  };
  auto data = [&](std::uint32_t id, const Bytes& bytes) {
    return frame(core::encode_vec(dvc::DataPdu::make(id, dvc::DataBytes::owned(bytes))).value());
  };
  const std::size_t total = std::size_t{96} << 20;
  std::map<std::uint32_t, Bytes> first_largest, first_total, next, last_total;
  for (std::uint32_t id = 1; id <= kChannels; ++id) {
    first_largest[id] = data_first(id, limit);
    first_total[id] = data_first(id, total);
    next[id] = data(id, piece);
    last_total[id] = data(id, Bytes(last_piece(total), 0x5A));
  }
  const Bytes whole_first = data_first(1, kPiece);
  Flood flood(stage);

  // One channel begins the largest message and is sent past what it announced: the message is
  // dropped there, and the channel takes the next data as a message of its own. Never more is held
  // than the limit and the PDU in hand.
  ASSERT_EQ(flood.feed(first_largest[1]), "");
  for (std::size_t sent = kPiece; sent <= limit; sent += kPiece) ASSERT_EQ(flood.feed(next[1]), "");
  EXPECT_TRUE((*sizes)[1].empty());
  ASSERT_EQ(flood.feed(next[1]), "");
  EXPECT_EQ((*sizes)[1], std::vector<std::size_t>{kPiece});
  EXPECT_LE(flood.held(), kOverhead);
  EXPECT_LE(flood.peak(), limit + kOneChunk);

  // While it holds the largest message, the others announcing as much are refused at once.
  ASSERT_EQ(flood.feed(first_largest[1]), "");
  for (std::uint32_t id = 2; id <= kChannels; ++id)
    EXPECT_TRUE(has(flood.feed(first_largest[id]), "DVC messages held across channels exceed the reassembly limit"))
        << id;
  EXPECT_LE(flood.peak(), limit + kOneChunk);
  // A message whole in its DataFirst drops the one begun.
  ASSERT_EQ(flood.feed(whole_first), "");
  EXPECT_EQ((*sizes)[1].back(), kPiece);
  EXPECT_LE(flood.held(), kOverhead);

  // Sends one message of `total` bytes on each of `ids`, fed in turn; returns how many were refused.
  auto send = [&](const std::vector<std::uint32_t>& ids) {
    std::vector<std::uint32_t> taken;
    std::size_t refused = 0;
    for (std::uint32_t id : ids) {
      const std::string report = flood.feed(first_total[id]);
      if (report.empty()) {
        taken.push_back(id);
      } else {
        EXPECT_TRUE(has(report, "DVC messages held across channels exceed the reassembly limit")) << report;
        ++refused;
      }
    }
    for (std::size_t sent = kPiece; total - sent > kPiece; sent += kPiece)
      for (std::uint32_t id : taken) EXPECT_EQ(flood.feed(next[id]), "");
    for (std::uint32_t id : taken) {
      EXPECT_EQ(flood.feed(last_total[id]), "");
      EXPECT_EQ((*sizes)[id].back(), total);
    }
    return refused;
  };

  // Four messages of 96 MiB at once, more than the limit holds: two arrive, two are refused at
  // their first PDU.
  EXPECT_EQ(send({1, 2, 3, 4}), 2u);
  std::size_t arrived = 0;
  for (std::uint32_t id = 1; id <= kChannels; ++id)
    arrived += static_cast<std::size_t>(std::count((*sizes)[id].begin(), (*sizes)[id].end(), total));
  EXPECT_EQ(arrived, 2u);
  // The messages handed on are not kept.
  EXPECT_LE(flood.held(), kOverhead);
  EXPECT_LE(flood.peak(), limit + kOneChunk);

  // Then the limit holds a whole one again, on each channel in turn.
  for (std::uint32_t id = 1; id <= kChannels; ++id) EXPECT_EQ(send({id}), 0u);
  EXPECT_LE(flood.held(), kOverhead);
  EXPECT_LE(flood.peak(), limit + kOneChunk);
}

// ---- graphics pipeline frames on "drdynvc" ----

// A frame acknowledgement: the frame id, four bytes.
struct Ack {
  std::uint32_t frame = 0;
  core::EncodeResult<void> encode(core::WriteCursor& c) const {
    TESSEL_TRY(core::require_remaining("Ack::encode", c, size()));
    c.write_u32(frame);
    return {};
  }
  const char* name() const { return "Ack"; }
  std::size_t size() const { return 4; }
};

// Stands for the graphics pipeline: each message is a frame whose first four bytes are its id; it
// is acknowledged and composes one 4 × 2 delta, carried in a buffer the stage hands back.
class FramePipeline final : public GraphicsPipelineClient {
 public:
  std::string channel_name() const override { return "Microsoft::Windows::RDS::Graphics"; }
  pdu::PduResult<dvc::DvcMessages> start(std::uint32_t) override { return dvc::DvcMessages{}; }
  pdu::PduResult<dvc::DvcMessages> process(std::uint32_t id, core::Bytes payload) override {
    dvc::DvcMessages replies;
    TESSEL_TRY(process_into(id, payload, replies));
    return replies;
  }
  pdu::PduResult<void> process_into(std::uint32_t, core::Bytes payload, dvc::DvcMessages& replies) override {
    core::ReadCursor c(payload);
    const std::uint32_t frame = c.try_read_u32().value_or(0);
    replies.push_back(dvc::make_recycled_dvc_message(Ack{frame}));
    pending_ = true;
    return {};
  }
  std::optional<std::pair<std::uint16_t, std::uint16_t>> take_pending_reset_size() override { return std::nullopt; }
  void drain_output(std::vector<OutputUpdate>& updates) override {
    // The buffer of a delta handed back is kept for the next one.
    if (!updates.empty()) spare_ = std::move(updates.front().data);
    updates.clear();
    if (!pending_) return;
    OutputUpdate& update = updates.emplace_back();
    update.data = std::move(spare_);
    update.data.assign(4 * 2 * 4, 0x40);
    update.left = 8, update.top = 4, update.right = 12, update.bottom = 6;
    pending_ = false;
  }

 private:
  bool pending_ = false;
  std::vector<std::uint8_t> spare_;
};

TEST(ActiveStageAllocations, SteadyGraphicsPipelineFramesAllocateNothing) {
  constexpr std::uint16_t kDrdynvc = 1004;
  constexpr std::uint8_t kChannel = 3;
  svc::StaticChannelSet channels;
  auto drdynvc = std::make_unique<DrdynvcClient>();
  drdynvc->attach_dynamic_channel(std::unique_ptr<GraphicsPipelineClient>(std::make_unique<FramePipeline>()));
  channels.insert(std::move(drdynvc));
  channels.attach_channel_id_by_key(typeid(DrdynvcClient), kDrdynvc);
  ActiveStage stage =
      ActiveStageBuilder{std::move(channels), 1007, 1003, std::nullopt, 0x10000, std::nullopt, true, false}.build();
  auto frame = [](const Bytes& pdu) {
    return svc_frame(kDrdynvc, static_cast<std::uint32_t>(pdu.size()), kFirst | kLast, pdu);
  };
  DecodedImage image = make_image(64, 64);
  std::vector<ActiveStageOutput> outputs;
  ASSERT_TRUE(stage.process(image, Action::X224, frame({0x50, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}), outputs));
  Bytes create{0x10, kChannel};
  for (char ch : std::string("Microsoft::Windows::RDS::Graphics")) create.push_back(static_cast<std::uint8_t>(ch));
  create.push_back(0);
  ASSERT_TRUE(stage.process(image, Action::X224, frame(create), outputs));

  // A frame in one data PDU, and one of 4000 bytes in three, each PDU in a chunk of its own.
  Bytes small{7, 0, 0, 0, 1, 2, 3, 4};
  Bytes large(4000, 0x5A);
  large[0] = 8, large[1] = large[2] = large[3] = 0;
  const std::vector<Bytes> frames{
      frame(core::encode_vec(dvc::DataPdu::make(kChannel, dvc::DataBytes::owned(small))).value()),
      frame(core::encode_vec(dvc::DataFirstPdu::make(kChannel, 4000,
                                                     dvc::DataBytes::owned(Bytes(large.begin(), large.begin() + 1590))))
                .value()),
      frame(core::encode_vec(
                dvc::DataPdu::make(kChannel, dvc::DataBytes::owned(Bytes(large.begin() + 1590, large.begin() + 3180))))
                .value()),
      frame(core::encode_vec(
                dvc::DataPdu::make(kChannel, dvc::DataBytes::owned(Bytes(large.begin() + 3180, large.end()))))
                .value()),
  };
  // What the by-value channel layers answer to frame `id`: the acknowledgement in its data PDU,
  // framed as a Send Data Request under the indication's initiator.
  auto acknowledgement = [](std::uint32_t id) {
    return svc::client_encode_svc_messages_with_max_chunk_len(
               dvc::encode_dvc_messages(kChannel, dvc::dvc_messages(Ack{id}), svc::ChannelFlags{}).value(), kDrdynvc,
               kServer, svc::StaticChannelSet::kDefaultChunkSize)
        .value();
  };
  const Bytes acknowledgements[] = {acknowledgement(7), acknowledgement(8)};

  std::vector<std::size_t> allocations;
  for (int round = 0; round < 4; ++round) {
    const std::size_t before = g_allocations.load();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      ASSERT_TRUE(stage.process(image, Action::X224, frames[i], outputs));
      // A complete frame: its acknowledgement and the rectangle it drew.
      if (i == 0 || i == 3) {
        ASSERT_EQ(outputs.size(), 2u);
        const auto* response = outputs[0].get<ActiveStageOutput::ResponseFrame>();
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->bytes, acknowledgements[i == 0 ? 0 : 1]);
        EXPECT_EQ(outputs[1].get<ActiveStageOutput::GraphicsUpdate>()->rectangle, (InclusiveRectangle{{8, 4, 11, 5}}));
      } else {
        // Part of a message: nothing to answer yet.
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_TRUE(outputs[0].get<ActiveStageOutput::ResponseFrame>()->bytes.empty());
      }
    }
    allocations.push_back(g_allocations.load() - before);
  }
  EXPECT_EQ(allocations[2], 0u);
  EXPECT_EQ(allocations[3], 0u);
}

}  // namespace
}  // namespace tessel::session
