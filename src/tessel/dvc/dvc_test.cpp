// Chunking of outgoing messages, reassembly of received data PDUs, and message batches.
#include "tessel/dvc/dvc.hpp"

#include <gtest/gtest.h>

#include "tessel/dvc/test_support.hpp"

namespace tessel::dvc {
namespace {

using namespace testing;

// A message whose encoder always fails.
struct Unencodable {
  // Fails without touching the cursor, under a context that no other code in this test file uses,
  // so a test can tell this error from one raised by the chunking itself.
  core::EncodeResult<void> encode(core::WriteCursor&) const {
    return core::fail(core::other_err<core::EncodeError>("Unencodable::encode", "refused"));
  }
  const char* name() const { return "Unencodable"; }
  // Nonzero because a message of size 0 yields no PDU.
  std::size_t size() const { return 4; }
};

// One message per size, in order. `pattern(n)` gives the same bytes each time for the same n,
// which lets a test rebuild the expected payload.
DvcMessages bytes_messages(std::initializer_list<std::size_t> sizes) {
  DvcMessages out;
  for (std::size_t n : sizes) out.push_back(make_dvc_message(core::LegacyBytes{pattern(n)}));
  return out;
}

// Walks the sizes at which the PDU layout changes. 1589 bytes still go out as a single Data
// (0x30), 1590 already as a DataFirst (0x24). 3181 is 1590 + 1590 + 1, hence three PDUs. 70000 no
// longer fits a 16-bit length, so the length code rises from 1 to 2 (0x28), and channel 300 needs
// a two-byte ID, which sets the lowest bit (0x25, 0x31, 0x29).
TEST(DvcChunking, SizesAndWidths) {
  struct Case {
    std::size_t size;
    std::uint32_t id;
    std::vector<std::uint8_t> headers;  // first byte of each PDU
  };
  const std::vector<Case> cases = {
      {0, 3, {}},         {1589, 3, {0x30}},    {1590, 3, {0x24}},   {3181, 300, {0x25, 0x31, 0x31}},
      {0, 300, {}},       {1589, 300, {0x31}},  {1590, 300, {0x25}}, {3181, 3, {0x24, 0x30, 0x30}},
      {70000, 3, {0x28}}, {70000, 300, {0x29}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes on channel " << c.id);
    auto out = encode_dvc_messages(c.id, bytes_messages({c.size}), svc::ChannelFlags::SHOW_PROTOCOL);
    ASSERT_TRUE(out);
    // Rounds up: 0 bytes give 0 PDUs, 1590 give 1, and 70000 give 45, the last of them holding 40
    // bytes.
    const std::size_t count = (c.size + kDataChunkSize - 1) / kDataChunkSize;
    ASSERT_EQ(out->size(), count);

    V reassembled;
    for (std::size_t i = 0; i < out->size(); ++i) {
      EXPECT_EQ((*out)[i].flags, svc::ChannelFlags::SHOW_PROTOCOL);
      const V bytes = (*out)[i].encode_unframed_pdu().value();
      // The table may list fewer headers than there are PDUs; for 70000 bytes only the first is
      // checked.
      if (i < c.headers.size()) {
        EXPECT_EQ(bytes[0], c.headers[i]) << i;
      }
      // The decoded PDU borrows its data from `bytes`, which therefore has to live until the end
      // of this pass.
      auto pdu = core::decode<DrdynvcClientPdu>(bytes);
      ASSERT_TRUE(pdu);
      const auto& data = std::get<DrdynvcDataPdu>(pdu->value);
      EXPECT_EQ(data.channel_id(), c.id);
      EXPECT_LE(data.data().size(), kDataChunkSize);
      // A DataFirst may stand only at the front, and it announces the size of the whole message
      // rather than of its own chunk.
      if (const auto* first = std::get_if<DataFirstPdu>(&data.value)) {
        EXPECT_EQ(i, 0u);
        EXPECT_EQ(first->length, c.size);
      }
      reassembled.insert(reassembled.end(), data.data().begin(), data.data().end());
    }
    EXPECT_EQ(reassembled, pattern(c.size));
  }
  // The exact bytes of the smallest fragmented case.
  auto exact = encode_dvc_messages(300, bytes_messages({3181}), {});
  ASSERT_TRUE(exact);
  const auto pdus = wire(*exact);
  // 0x25 is command 2 with length code 1 and ID code 1. Little-endian, 300 is 2C 01 and 3181 is 6D
  // 0C, which makes a prefix of five bytes; the Data PDUs that follow have no length and need
  // three.
  EXPECT_EQ(V(pdus[0].begin(), pdus[0].begin() + 5), (V{0x25, 0x2C, 0x01, 0x6D, 0x0C}));
  EXPECT_EQ(pdus[0].size(), 5 + 1590u);
  EXPECT_EQ(pdus[1].size(), 3 + 1590u);
  EXPECT_EQ(pdus[2], (V{0x31, 0x2C, 0x01, pattern(3181).back()}));
}

TEST(DvcChunking, SeveralMessagesAndErrors) {
  // The 10-byte message gives one PDU, the empty one none, and 1600 bytes give a DataFirst of 1590
  // and a Data of 10: three in all.
  auto two = encode_dvc_messages(7, bytes_messages({10, 0, 1600}), {});
  ASSERT_TRUE(two);
  const auto pdus = wire(*two);
  ASSERT_EQ(pdus.size(), 3u);
  EXPECT_EQ(pdus[0], cat({0x30, 0x07}, pattern(10)));
  EXPECT_EQ(pdus[1][0], 0x24);
  EXPECT_EQ(pdus[2].size(), 2 + 10u);

  DvcMessages failing = bytes_messages({10});
  failing.push_back(make_dvc_message(Unencodable{}));
  // The message ahead of the failing one encodes well, yet the call as a whole fails, with the
  // message's own context.
  auto failed = encode_dvc_messages(7, std::move(failing), {});
  ASSERT_FALSE(failed);
  EXPECT_STREQ(failed.error().context(), "Unencodable::encode");
}

TEST(DvcRecycledMessage, ReusesTheBlockOfAMessageGoneButNeverOfOneAlive) {
  const void* block = nullptr;
  {
    const DvcMessage gone = make_recycled_dvc_message(core::LegacyBytes{pattern(3)});
    // The address outlives the message and serves for comparison alone.
    block = gone.get();
  }
  DvcMessages live;
  live.push_back(make_recycled_dvc_message(core::LegacyBytes{pattern(4, 1)}));
  EXPECT_EQ(live[0].get(), block);
  // The first message is still alive in `live`, so its storage cannot be handed out again.
  live.push_back(make_recycled_dvc_message(core::LegacyBytes{pattern(5, 2)}));
  EXPECT_NE(live[1].get(), live[0].get());
  // Each carries its own record.
  EXPECT_EQ(wire(encode_dvc_messages(9, live, {}).value()),
            (std::vector<V>{cat({0x30, 9}, pattern(4, 1)), cat({0x30, 9}, pattern(5, 2))}));
}

// `length` is independent of the data given, so tests can announce too much, too little or
// nothing.
DrdynvcDataPdu first(std::uint32_t length, const V& data) {
  return DrdynvcDataPdu{DataFirstPdu::make(1, length, DataBytes::owned(data))};
}
DrdynvcDataPdu data(const V& bytes) { return DrdynvcDataPdu{DataPdu::make(1, DataBytes::owned(bytes))}; }

// Copies the message out, since the returned bytes stay valid only until the next call. `nullopt`
// stands for a message still being collected or dropped; a failure gives it too, but also fails
// the test.
std::optional<V> feed(CompleteData& state, const DrdynvcDataPdu& pdu) {
  auto out = state.process_data(pdu);
  EXPECT_TRUE(out) << what(out.error());
  if (!out || !*out) return std::nullopt;
  return V((*out)->begin(), (*out)->end());
}

TEST(DvcReassembly, Sequences) {
  CompleteData state;
  // A whole Data on an idle channel is the message; no copy is made of it.
  const auto whole = data({1, 2});
  auto direct = state.process_data(whole);
  ASSERT_TRUE(direct && *direct);
  EXPECT_EQ((*direct)->data(), whole.data().data());

  EXPECT_EQ(feed(state, first(5, {1, 2, 3})), std::nullopt);
  EXPECT_FALSE(state.is_idle());
  EXPECT_EQ(feed(state, data({4, 5})), (V{1, 2, 3, 4, 5}));
  EXPECT_TRUE(state.is_idle());
  EXPECT_EQ(feed(state, data({6, 7})), (V{6, 7}));

  // Too much data for the announced total: dropped, the channel idle again.
  EXPECT_EQ(feed(state, first(5, {1, 2, 3})), std::nullopt);
  // 3 + 4 bytes exceed the 5 announced.
  EXPECT_EQ(feed(state, data({4, 5, 6, 7})), std::nullopt);
  EXPECT_TRUE(state.is_idle());

  // An interrupted message is skipped; the new one counts.
  EXPECT_EQ(feed(state, first(5, {1, 2, 3})), std::nullopt);
  // The three bytes collected before are discarded, and this DataFirst holds its whole message, so
  // it completes at once.
  EXPECT_EQ(feed(state, first(2, {8, 9})), (V{8, 9}));
  EXPECT_EQ(feed(state, data({1})), (V{1}));

  // An announced length of 0 completes at once as an empty message, which differs from `nullopt`.
  EXPECT_EQ(feed(state, first(0, {})), V{});

  // A DataFirst already longer than its Length is dropped at once.
  EXPECT_EQ(feed(state, first(1, {1, 2})), std::nullopt);
  EXPECT_TRUE(state.is_idle());
  EXPECT_EQ(feed(state, data({3})), V{3});
}

TEST(DvcReassembly, BoundsOnLengthAndHeldBytes) {
  CompleteData alone;
  // One byte has arrived; the announced length alone causes the refusal.
  auto huge = alone.process_data(first(CompleteData::kMaxMessageLength + 1, {1}));
  ASSERT_FALSE(huge);
  EXPECT_EQ(what(huge.error()), "length: DVC message exceeds the reassembly limit");
  EXPECT_STREQ(huge.error().context(), "DVC message");
  EXPECT_TRUE(alone.is_idle());

  // Channels sharing a budget of 10 bytes, which counts what each message announces from its
  // first PDU on: a second message of 3 bytes does not fit beside one of 8, whatever has come.
  auto budget = std::make_shared<ReassemblyBudget>(10);
  CompleteData a(budget);
  // Held in an optional so that the channel can be destroyed midway through the test.
  std::optional<CompleteData> b(std::in_place, budget);
  EXPECT_EQ(feed(a, first(8, pattern(1))), std::nullopt);
  EXPECT_EQ(budget->held(), 8u);
  // 8 + 3 is above 10, and the refusal must leave the 8 bytes of `a` counted.
  auto refused = b->process_data(first(3, pattern(1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(what(refused.error()), "data: DVC messages held across channels exceed the reassembly limit");
  EXPECT_TRUE(b->is_idle());
  EXPECT_EQ(budget->held(), 8u);

  // A delivered message counts until it is let go; a dropped channel gives its bytes back.
  EXPECT_EQ(feed(a, data(pattern(7))).value().size(), 8u);
  EXPECT_EQ(budget->held(), 8u);
  // With nothing held any more, the 8 bytes that `b` asks for next fit the budget.
  a.release_delivered();
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(feed(*b, first(8, pattern(6))), std::nullopt);
  EXPECT_EQ(budget->held(), 8u);
  b.reset();
  EXPECT_EQ(budget->held(), 0u);
}

TEST(DvcReassembly, BuffersKeptForTheNextMessageStayWithinTheirLimit) {
  // Three buffers of at least 60 bytes compete for a retained limit of 100: one fits, while a
  // second would bring the count to 120 or more, so it has to be freed.
  auto budget = std::make_shared<ReassemblyBudget>(1000, 100);
  std::vector<CompleteData> channels;
  for (int i = 0; i < 3; ++i) channels.emplace_back(budget);
  for (CompleteData& channel : channels) {
    EXPECT_EQ(feed(channel, first(60, pattern(30))), std::nullopt);
    EXPECT_EQ(feed(channel, data(pattern(30))).value().size(), 60u);
    EXPECT_EQ(feed(channel, data({1})), V{1});  // the delivered buffer is kept or freed here
    EXPECT_LE(budget->retained(), 100u);
  }
  EXPECT_GT(budget->retained(), 0u);
  // Destroying the channels must return both counts to zero, including the buffer kept for a next
  // message.
  channels.clear();
  EXPECT_EQ(budget->retained(), 0u);
  EXPECT_EQ(budget->held(), 0u);
}

TEST(DvcBatch, ChecksEveryMessage) {
  auto empty = DvcMessageBatch::try_new(5, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->messages.empty());

  // 3000 bytes are split into 1590 and 1410.
  auto good = DvcMessageBatch::try_new(5, encode_dvc_messages(5, bytes_messages({3000}), {}).value());
  ASSERT_TRUE(good);
  EXPECT_EQ(good->channel_id, 5u);
  EXPECT_EQ(good->messages.size(), 2u);

  auto one = [](auto record) {
    std::vector<svc::SvcMessage> out;
    out.emplace_back(std::move(record));
    return out;
  };
  // The channel ID matches, so it is the kind of PDU that gets refused.
  auto close = DvcMessageBatch::try_new(5, one(ClosePdu::make(5)));
  ASSERT_FALSE(close);
  EXPECT_EQ(other_of(close.error()), "DVC message batch contains a non-data PDU");
  EXPECT_STREQ(close.error().context(), "DvcMessageBatch::try_new");

  auto other_channel = DvcMessageBatch::try_new(5, one(DataPdu::make(4, DataBytes::owned({1}))));
  ASSERT_FALSE(other_channel);
  EXPECT_EQ(other_of(other_channel.error()), "DVC message channel ID does not match its batch");

  auto unencodable = DvcMessageBatch::try_new(5, one(Unencodable{}));
  ASSERT_FALSE(unencodable);
  EXPECT_TRUE(unencodable.error().kind().is<pdu::PduErrorKind::Encode>());

  // 0x80 is command 8, the Soft-Sync Request, which the server sends; the client decoder refuses
  // it, and the batch reports that as a Decode error.
  auto not_a_pdu = DvcMessageBatch::try_new(5, one(core::LegacyBytes{{0x80, 0x00}}));
  ASSERT_FALSE(not_a_pdu);
  EXPECT_TRUE(not_a_pdu.error().kind().is<pdu::PduErrorKind::Decode>());
}

}  // namespace
}  // namespace tessel::dvc
