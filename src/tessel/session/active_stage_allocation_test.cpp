// What the active stage allocates and keeps: its steady path allocates nothing (frame after frame
// of fast-path bitmap and RemoteFX surface-bits updates, or of graphics pipeline frames on
// "drdynvc", handed to `process` with one reused outputs vector), and servers flooding its static
// and dynamic channels with messages too large to reassemble leave no more allocated than the
// reassembly budgets. The program's global operator new is replaced by the shared counting one.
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

// Feeds frames to the stage and keeps the most it held allocated after any of them.
struct Flood {
  explicit Flood(ActiveStage& s) : stage(s) {}

  ActiveStage& stage;
  DecodedImage image = make_image(8, 8);
  std::vector<ActiveStageOutput> outputs;
  std::size_t base = live_bytes();
  std::size_t peak = 0;

  // False when the stage refused the frame; a refusal must be the reassembly limit's.
  bool feed(const Bytes& frame) {
    auto result = stage.process(image, Action::X224, frame, outputs);
    peak = std::max(peak, held());
    if (!result) {
      const std::string report = error::report(result.error());
      EXPECT_NE(report.find("reassembly limit"), std::string::npos) << report;
    }
    return result.has_value();
  }
  std::size_t held() const {
    const std::size_t now = live_bytes();
    return now > base ? now - base : 0;
  }
};

TEST(ActiveStageAllocations, StaticChannelsFloodedStayWithinTheirBudget) {
  constexpr std::size_t kLimit = std::size_t{16} << 20;
  constexpr std::size_t kChannels = 4;
  constexpr std::uint16_t kFirstChannel = 1004;
  Sizes sizes = std::make_shared<Sizes::element_type>();
  svc::StaticChannelSet channels(kLimit);
  channels.insert(std::make_unique<SizeChannel<0>>(sizes));
  channels.insert(std::make_unique<SizeChannel<1>>(sizes));
  channels.insert(std::make_unique<SizeChannel<2>>(sizes));
  channels.insert(std::make_unique<SizeChannel<3>>(sizes));
  for (std::size_t i = 0; i < kChannels; ++i)
    channels.attach_channel_id_by_key(channels.channels()[i].key, static_cast<std::uint16_t>(kFirstChannel + i));
  ActiveStage stage =
      ActiveStageBuilder{std::move(channels), 1007, 1003, std::nullopt, 0x10000, std::nullopt, true, false}.build();
  const Bytes piece(16000, 0x5A);
  auto channel = [&](std::size_t i) { return static_cast<std::uint16_t>(kFirstChannel + i); };
  Flood flood(stage);

  // One channel after another announces the largest message and sends until it is refused.
  const auto largest = static_cast<std::uint32_t>(svc::ChunkProcessor::kMaxMessageLength);
  for (std::size_t i = 0; i < kChannels; ++i) {
    ASSERT_TRUE(flood.feed(svc_frame(channel(i), largest, kFirst, piece)));
    const Bytes next = svc_frame(channel(i), largest, 0, piece);
    std::size_t sent = piece.size();
    while (flood.feed(next)) {
      sent += piece.size();
      ASSERT_LE(sent, kLimit);
    }
    EXPECT_GT(sent, kLimit - piece.size());
    EXPECT_LE(flood.held(), kOverhead) << "channel " << i;
  }

  // All at once, each announcing half the budget: two finish, the others are refused on the way.
  const auto half = static_cast<std::uint32_t>(kLimit / 2);
  std::vector<Bytes> next;
  std::vector<std::size_t> sent(kChannels, piece.size());
  std::vector<bool> going(kChannels, true);
  for (std::size_t i = 0; i < kChannels; ++i) {
    ASSERT_TRUE(flood.feed(svc_frame(channel(i), half, kFirst, piece)));
    next.push_back(svc_frame(channel(i), half, 0, piece));
  }
  std::size_t finished = 0, refused = 0;
  while (std::count(going.begin(), going.end(), true) > 0) {
    for (std::size_t i = 0; i < kChannels; ++i) {
      if (!going[i]) continue;
      const std::size_t n = std::min(piece.size(), half - sent[i]);
      const bool last = sent[i] + n == half;
      if (!flood.feed(last ? svc_frame(channel(i), half, kLast, Bytes(n, 0x5A)) : next[i])) {
        going[i] = false;
        ++refused;
      } else if (last) {
        going[i] = false;
        ++finished;
      }
      sent[i] += n;
    }
  }
  EXPECT_EQ(finished, 2u);
  EXPECT_EQ(refused, 2u);
  EXPECT_LE(flood.held(), kOverhead);
  EXPECT_LE(flood.peak, kLimit + kOverhead);

  // Every channel still takes messages.
  for (std::size_t i = 0; i < kChannels; ++i) {
    ASSERT_TRUE(flood.feed(svc_frame(channel(i), 3, kFirst | kLast, {1, 2, 3})));
    EXPECT_EQ((*sizes)[static_cast<std::uint32_t>(i)].back(), 3u);
  }
}

TEST(ActiveStageAllocations, DynamicChannelsFloodedStayWithinTheirBudget) {
  constexpr std::uint16_t kDrdynvc = 1004;
  constexpr std::size_t kChannels = 4;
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
  Flood flood(stage);
  ASSERT_TRUE(flood.feed(frame({0x50, 0, 1, 0})));  // capabilities, version 1
  for (std::uint8_t id = 1; id <= kChannels; ++id) {
    Bytes create{0x10, id, 's', 'i', 'z', 'e', 's', 0};
    ASSERT_TRUE(flood.feed(frame(create)));
  }
  ASSERT_EQ(stage.drdynvc()->dynamic_channels().channel_ids().size(), kChannels);

  const Bytes piece(16000, 0x5A);
  auto data_first = [&](std::uint32_t id, std::uint32_t total) {
    return frame(core::encode_vec(dvc::DataFirstPdu::make(id, total, dvc::DataBytes::owned(piece))).value());
  };
  auto data = [&](std::uint32_t id, const Bytes& bytes) {
    return frame(core::encode_vec(dvc::DataPdu::make(id, dvc::DataBytes::owned(bytes))).value());
  };
  // Sends one message of `total` bytes on each of `ids` in turn, a PDU at a time, until each is
  // complete or refused; returns how many were refused.
  auto send = [&](const std::vector<std::uint32_t>& ids, std::uint32_t total) {
    std::vector<Bytes> next;
    std::vector<std::size_t> sent(ids.size(), piece.size());
    std::vector<bool> going(ids.size(), true);
    std::size_t refused = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_TRUE(flood.feed(data_first(ids[i], total)));
      next.push_back(data(ids[i], piece));
    }
    while (std::count(going.begin(), going.end(), true) > 0) {
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!going[i]) continue;
        const std::size_t n = std::min(piece.size(), total - sent[i]);
        const bool last = sent[i] + n == total;
        if (!flood.feed(last ? data(ids[i], Bytes(n, 0x5A)) : next[i])) {
          going[i] = false;
          ++refused;
        } else if (last) {
          going[i] = false;
        }
        sent[i] += n;
      }
    }
    return refused;
  };

  // Four messages of 96 MiB at once, more than the budget holds: two are refused, two arrive.
  const auto limit = dvc::CompleteData::kMaxMessageLength;
  const auto total = static_cast<std::uint32_t>(std::size_t{96} << 20);
  EXPECT_EQ(send({1, 2, 3, 4}, total), 2u);
  std::size_t arrived = 0;
  for (std::uint32_t id = 1; id <= kChannels; ++id) arrived += (*sizes)[id].size();
  EXPECT_EQ(arrived, 2u);
  EXPECT_LE(flood.peak, limit + kOverhead);
  // The messages handed on are not kept.
  EXPECT_LE(flood.held(), kOverhead);

  // Then the budget holds a whole one again, on each channel in turn.
  for (std::uint32_t id = 1; id <= kChannels; ++id) {
    EXPECT_EQ(send({id}, total), 0u);
    EXPECT_EQ((*sizes)[id].back(), total);
  }
  EXPECT_LE(flood.peak, limit + kOverhead);
  EXPECT_LE(flood.held(), kOverhead);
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
