// Static channel chunking, reassembly and the channel set.
#include "tessel/svc/svc.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "tessel/core/core.hpp"
#include "tessel/pdu/mcs.hpp"

namespace tessel::svc {
namespace {

using V = std::vector<std::uint8_t>;

// The bytes run 1, 8, 15 and so on, repeating only after 256 because 7 and 256 share no factor.
// 1600 is not a multiple of 256, so offset 1600 holds 193 where offset 0 holds 1, and a chunk that
// is lost, repeated or out of place changes the content.
V pattern(std::size_t n) {
  V v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return v;
}

// Records every message it is given and answers each with a fixed reply.
template <int N>
class Recorder : public SvcProcessor {
 public:
  // Gets one entry per delivered message, empty ones included, so its growth shows whether a chunk
  // completed a message.
  std::vector<V> received;
  std::string fmt() const override { return "Recorder"; }
  // Every N is a separate type, so a set sees both a distinct type key and a distinct name: 0
  // gives "rec", 7 gives "rec7".
  ChannelName channel_name() const override { return ChannelName(N == 0 ? "rec" : "rec" + std::to_string(N)); }
  PduResult<std::vector<SvcMessage>> process(core::Bytes payload) override {
    // The payload is a view, so it is copied for the checks made after the call returns.
    received.emplace_back(payload.begin(), payload.end());
    std::vector<SvcMessage> out;
    // One reply per delivered message lets a test read an answer count of 1 as "message complete"
    // and 0 as "still collecting".
    out.emplace_back(core::LegacyBytes{{0xAC, 0x4B}});
    return out;
  }
};

// Deriving from Recorder<100> gives this class a type key of its own. Its compression condition is
// what the set test expects to find as COMPRESS_RDP in the channel definition.
class Compressing : public Recorder<100> {
 public:
  ChannelName channel_name() const override { return ChannelName("cliprdr"); }
  CompressionCondition compression_condition() const override { return CompressionCondition::WhenRdpDataIsCompressed; }
};

// Encodes a bare channel header. The buffer is exactly the 8 bytes the header takes, which is also
// why reassembly errors are expected at offset 8, where the data starts.
V header(std::uint32_t length, ChannelFlags flags) {
  V out(8);
  core::WriteCursor c(out);
  (void)pdu::ChannelPduHeader{length, flags}.encode(c);
  return out;
}

// The declared length and the amount of data are independent, so a test can build chunks that
// contradict themselves, such as 11 declared with 10 present. The body restarts the pattern in
// every chunk, so tests using this helper compare sizes rather than content.
V chunk(std::uint32_t length, ChannelFlags flags, std::size_t data) {
  V out = header(length, flags);
  V body = pattern(data);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The flags given here are extras: chunkify adds FIRST and LAST to them by position.
std::vector<SvcMessage> one(V bytes, ChannelFlags flags = {}) {
  std::vector<SvcMessage> out;
  out.push_back(SvcMessage(core::LegacyBytes{std::move(bytes)}).with_flags(flags));
  return out;
}

TEST(Chunkify, SplitsAtTheChunkLength) {
  struct Case {
    std::size_t message;
    ChannelFlags extra;
    std::vector<std::pair<std::size_t, std::uint32_t>> chunks;  // data bytes, flags
  };
  // 4000 bytes split into 1600 + 1600 + 800. FIRST is 0x1 and LAST is 0x2, so a middle chunk has
  // neither and a lone chunk has 0x3. An extra flag is repeated on all chunks: SHOW_PROTOCOL,
  // 0x10, gives 0x11, 0x10 and 0x12. An exact fit of 1600 adds no empty trailing chunk, while an
  // empty message still yields one chunk that is just a header.
  const Case cases[] = {
      {4000, {}, {{1600, 0x1}, {1600, 0x0}, {800, 0x2}}},
      {4000, ChannelFlags::SHOW_PROTOCOL, {{1600, 0x11}, {1600, 0x10}, {800, 0x12}}},
      {1600, {}, {{1600, 0x3}}},
      {1601, {}, {{1600, 0x1}, {1, 0x2}}},
      {0, {}, {{0, 0x3}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    auto chunks = ChunkProcessor::chunkify(one(pattern(k.message), k.extra), 1600);
    ASSERT_TRUE(chunks);
    ASSERT_EQ(chunks->size(), k.chunks.size());
    for (std::size_t i = 0; i < chunks->size(); ++i) {
      core::ReadCursor c((*chunks)[i]);
      auto h = pdu::ChannelPduHeader::decode(c);
      // The header announces the length of the whole message, not that of the chunk; the receiver
      // relies on this to know the total from the first chunk on.
      EXPECT_EQ(h->length, k.message);
      EXPECT_EQ(h->flags.bits, k.chunks[i].second);
      EXPECT_EQ(c.remaining(), k.chunks[i].first);
    }
  }
}

// The permitted range is 1600 to 16256, both ends included. It is enforced even for a 10-byte
// message that would fit in one chunk at any of these lengths.
TEST(Chunkify, ChunkLengthRange) {
  EXPECT_EQ(ChunkProcessor::chunkify(one(pattern(10)), 1599).error().to_string(),
            "[tessel_svc::ChunkProcessor::chunkify] invalid `max_chunk_len`: static channel chunk length is outside "
            "the permitted range");
  EXPECT_FALSE(ChunkProcessor::chunkify(one(pattern(10)), 16257));
  EXPECT_TRUE(ChunkProcessor::chunkify(one(pattern(10)), 16256));
}

// A 4,000-byte message framed as the server would send it, decoded and reassembled.
TEST(StaticChannel, RoundTripThroughSendDataIndications) {
  const V message = pattern(4000);
  // The false selects the server side, so the frames are Send Data Indications that the decoder
  // below accepts.
  auto frames = encode_svc_messages(one(message), 1004, 1007, false, 1600);
  ASSERT_TRUE(frames);

  StaticVirtualChannel channel(std::make_unique<Recorder<0>>());
  // The channel owns the processor; this pointer is valid only as long as the channel is.
  auto* recorder = channel.channel_processor->as<Recorder<0>>();
  core::Bytes rest(*frames);
  int pdus = 0;
  while (!rest.empty()) {
    auto indication = pdu::decode_send_data_indication(rest);
    ASSERT_TRUE(indication) << indication.error().to_string();
    EXPECT_EQ(indication->channel_id, 1004);
    EXPECT_EQ(indication->initiator_id, 1007);
    auto answers = channel.process(indication->user_data.bytes());
    ASSERT_TRUE(answers);
    // Bytes 2 and 3 of a frame hold its total length, high byte first. When that equals what is
    // left, this is the last frame, and only then is the message complete and answered.
    EXPECT_EQ(answers->size(), rest.size() == std::size_t((rest[2] << 8) | rest[3]) ? 1u : 0u);
    // Steps over the whole frame, headers included, to the start of the next one.
    rest = rest.subspan((rest[2] << 8) | rest[3]);
    ++pdus;
  }
  EXPECT_EQ(pdus, 3);
  ASSERT_EQ(recorder->received.size(), 1u);
  EXPECT_EQ(recorder->received[0], message);
  // Delivering the message must leave the reassembly state idle, ready for a new first chunk.
  EXPECT_FALSE(channel.chunk_processor.in_progress());

  // The client side frames requests.
  auto requests = client_encode_svc_messages_with_max_chunk_len(one(message), 1004, 1007, 1600);
  ASSERT_TRUE(requests);
  // Offset 7 follows the 4-byte TPKT and 3-byte X.224 headers and is where the MCS PDU starts;
  // 0x64 marks a Send Data Request.
  EXPECT_EQ((*requests)[7], 0x64);
}

// A record whose size is an upper bound: it writes fewer bytes than it announces.
struct Overestimated {
  V bytes;
  core::EncodeResult<void> encode(core::WriteCursor& c) const {
    c.write_slice(bytes);
    return {};
  }
  const char* name() const { return "Overestimated"; }
  // With 3300 real bytes this announces 5800. Chunks counted from that figure would be four at
  // 1600, where the bytes written need three, so the framing must go by what was actually encoded.
  std::size_t size() const { return bytes.size() + 2500; }
};

// Several messages framed at once give the frames of their chunks, one after the other, whatever
// the lengths and however many bytes of room a record asked for.
TEST(StaticChannel, FramesEveryChunkOfEveryMessage) {
  // The expected bytes are built the slow way, by chunking first and wrapping each chunk in a PDU
  // of its own, and then compared with the output of the single framing call.
  for (const bool client : {true, false}) {
    for (const std::size_t max_chunk : {std::size_t{1600}, std::size_t{16256}}) {
      SCOPED_TRACE(testing::Message() << "client " << client << ", chunks of " << max_chunk);
      // The lengths sit on and next to the limits: empty, one byte, exactly 1600, one more, and
      // 16257, one above the larger chunk length. 40000 needs 25 chunks at 1600 and three at
      // 16256.
      const std::vector<std::size_t> lengths{4000, 0, 1, 1600, 1601, 40000, 16257};
      // Both calls take their messages by move, so two equal lists are needed.
      std::vector<SvcMessage> messages, copies;
      for (const std::size_t n : lengths) {
        messages.push_back(SvcMessage(core::LegacyBytes{pattern(n)}).with_flags(ChannelFlags::SHOW_PROTOCOL));
        copies.push_back(SvcMessage(core::LegacyBytes{pattern(n)}).with_flags(ChannelFlags::SHOW_PROTOCOL));
      }
      messages.push_back(SvcMessage(Overestimated{pattern(3300)}));
      // The same content with an exact size: the overestimate must leave no trace in the frames.
      copies.push_back(SvcMessage(core::LegacyBytes{pattern(3300)}));

      V expected;
      const auto chunks = ChunkProcessor::chunkify(std::move(copies), max_chunk);
      ASSERT_TRUE(chunks);
      for (const V& chunk : *chunks) {
        const auto data = pdu::MaybeOwnedBytes::borrowed(chunk);
        // A fresh buffer per chunk, so that its filled part is one frame and nothing from the
        // previous chunk.
        core::WriteBuf buf;
        // The PDU takes the initiator before the channel, 1007 then 1004, while
        // encode_svc_messages takes the channel first.
        if (client)
          ASSERT_TRUE(core::encode_buf(pdu::X224<pdu::SendDataRequest>{{1007, 1004, data}}, buf));
        else
          ASSERT_TRUE(core::encode_buf(pdu::X224<pdu::SendDataIndication>{{1007, 1004, data}}, buf));
        expected.insert(expected.end(), buf.filled().begin(), buf.filled().end());
      }
      const auto frames = encode_svc_messages(std::move(messages), 1004, 1007, client, max_chunk);
      ASSERT_TRUE(frames);
      EXPECT_EQ(*frames, expected);
    }
  }
  // The chunk length range also applies when chunking is reached through the framing call.
  EXPECT_FALSE(encode_svc_messages(one(pattern(10)), 1004, 1007, true, 1599));
}

TEST(StaticChannel, Reassembly) {
  using F = ChannelFlags;
  // One chunk fed to the channel and its expected outcome. A delivered size of 0 means that no
  // message may reach the processor.
  struct Step {
    V chunk;
    const char* error;  // nullptr: success
    std::size_t delivered;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // A chunk without flags counts as a whole message while the channel is idle, provided the
  // lengths agree. After an error in mid-sequence the partial message is gone: the closing 1400
  // bytes of a 3000-byte message are then refused, and a repeated FIRST chunk is itself dropped
  // rather than starting anew. Compressed data may differ from its declared length when whole, 9
  // bytes against 4 here, but its fragments may not add up to more: 6 + 3 fits in 10, 6 + 5 does
  // not.
  const Case cases[] = {
      {"whole message", {{chunk(10, F::FIRST | F::LAST, 10), nullptr, 10}}},
      {"terminal length mismatch",
       {{chunk(11, F::FIRST | F::LAST, 10), "terminal channel fragment does not match its declared length", 0}}},
      {"unflagged whole message", {{chunk(5, {}, 5), nullptr, 5}}},
      {"unflagged mismatch stays idle",
       {{chunk(5, {}, 4), "unfragmented channel data does not match its declared length", 0},
        {chunk(5, {}, 5), nullptr, 5}}},
      {"two fragments", {{chunk(3000, F::FIRST, 1600), nullptr, 0}, {chunk(3000, F::LAST, 1400), nullptr, 3000}}},
      {"middle fragment of another length resets",
       {{chunk(3000, F::FIRST, 1600), nullptr, 0},
        {chunk(2999, {}, 1000), "received a channel fragment without a matching initial fragment", 0},
        {chunk(3000, F::LAST, 1400), "received a channel fragment without a matching initial fragment", 0}}},
      {"second first fragment resets",
       {{chunk(3000, F::FIRST, 1600), nullptr, 0},
        {chunk(3000, F::FIRST, 1600), "received an initial channel fragment before completing the previous sequence",
         0},
        {chunk(20, F::FIRST, 10), nullptr, 0},
        {chunk(20, F::LAST, 10), nullptr, 20}}},
      {"fragments exceed the declared length",
       {{chunk(2000, F::FIRST, 1600), nullptr, 0},
        {chunk(2000, {}, 1600), "channel fragment sequence exceeds its declared length", 0}}},
      {"compressed data is passed on as received", {{chunk(4, F::FIRST | F::LAST | F::COMPRESSED, 9), nullptr, 9}}},
      {"compressed fragments stay within the declared length",
       {{chunk(10, F::FIRST | F::COMPRESSED, 6), nullptr, 0},
        {chunk(10, F::LAST | F::COMPRESSED, 3), nullptr, 9},
        {chunk(10, F::FIRST | F::COMPRESSED, 6), nullptr, 0},
        {chunk(10, F::LAST | F::COMPRESSED, 5), "channel fragment sequence exceeds its declared length", 0}}},
      {"lone last fragment",
       {{chunk(10, F::LAST, 10), "received a channel fragment without a matching initial fragment", 0}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new channel for each case, shared by the steps of that case, since later steps depend on
    // the state earlier ones leave.
    StaticVirtualChannel channel(std::make_unique<Recorder<0>>());
    auto* recorder = channel.channel_processor->as<Recorder<0>>();
    for (const Step& step : k.steps) {
      const std::size_t before = recorder->received.size();
      auto r = channel.process(step.chunk);
      if (step.error) {
        ASSERT_FALSE(r);
        EXPECT_STREQ(r.error().context(), "tessel_svc::StaticVirtualChannel::process");
        EXPECT_TRUE(r.error().kind().is<pdu::PduErrorKind::Decode>());
        const std::string report = error::report(r.error());
        // The offset points just behind the channel header, so a chunk is blamed for its data and
        // not for a header that failed to parse.
        EXPECT_NE(report.find(std::string("at offset 8: ") + step.error), std::string::npos) << report;
      } else {
        ASSERT_TRUE(r) << error::report(r.error());
      }
      if (step.delivered) {
        // Exactly one more message, so a chunk delivered twice would fail too.
        ASSERT_EQ(recorder->received.size(), before + 1);
        EXPECT_EQ(recorder->received.back().size(), step.delivered);
      } else {
        EXPECT_EQ(recorder->received.size(), before);
      }
    }
  }
}

TEST(StaticChannel, ReassemblyIsBounded) {
  using F = ChannelFlags;
  StaticVirtualChannel channel(std::make_unique<Recorder<0>>());
  // A declared length beyond the bound is refused at once, before anything is kept.
  auto big = channel.process(chunk(0xFFFFFFFF, F::FIRST, 16));
  ASSERT_FALSE(big);
  EXPECT_NE(error::report(big.error()).find("channel message exceeds the reassembly limit"), std::string::npos);
  // The refused chunk must leave the channel idle, or the FIRST chunk below would be taken for an
  // interruption.
  EXPECT_FALSE(channel.chunk_processor.in_progress());

  // A message within the bound still reassembles.
  ASSERT_TRUE(channel.process(chunk(32, F::FIRST, 16)));
  auto done = channel.process(chunk(32, F::LAST, 16));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->size(), 1u);
}

// Inserts Recorder<1> up to Recorder<count>, in that order, because a comma fold runs from left to
// right. The results of insert are ignored, so a refused channel shows only in the set afterwards.
template <int... N>
void insert_all(StaticChannelSet& set, std::integer_sequence<int, N...>) {
  (set.insert(std::make_unique<Recorder<N + 1>>()), ...);
}

// The partial messages of all channels of a set share one limit, which counts the length each
// message announces: its buffer is made for that length at its first chunk.
TEST(StaticChannelSet, ReassemblyOfAllChannelsIsBoundedTogether) {
  using F = ChannelFlags;
  StaticChannelSet set(65536);
  insert_all(set, std::make_integer_sequence<int, 4>{});
  std::vector<StaticVirtualChannel*> channels;
  for (auto& entry : set.channels()) channels.push_back(&entry.channel);
  ASSERT_EQ(channels.size(), 4u);

  ASSERT_TRUE(channels[0]->process(chunk(24000, F::FIRST, 16000)));
  ASSERT_TRUE(channels[1]->process(chunk(24000, F::FIRST, 16000)));
  // Two announced lengths of 24000 are counted, although only 32000 bytes have arrived.
  EXPECT_EQ(set.reassembly_budget().held(), 48000u);
  // A third message so long does not fit beside them: refused at its first chunk, nothing kept.
  auto over = channels[2]->process(chunk(24000, F::FIRST, 16000));
  // 48000 + 24000 would be 72000, above the limit of 65536.
  ASSERT_FALSE(over);
  EXPECT_NE(error::report(over.error()).find("channel messages exceed the reassembly limit of the connection"),
            std::string::npos);
  EXPECT_FALSE(channels[2]->chunk_processor.in_progress());
  EXPECT_EQ(set.reassembly_budget().held(), 48000u);
  // A shorter one does.
  ASSERT_TRUE(channels[3]->process(chunk(16000, F::FIRST, 8000)));
  // 48000 + 16000 stays within 65536, so the earlier refusal has not blocked the other channels.
  EXPECT_EQ(set.reassembly_budget().held(), 64000u);

  // Chunks past the announced length fail the message and let its bytes go.
  auto past = channels[3]->process(chunk(16000, {}, 8001));
  // 8000 + 8001 is one byte more than the 16000 announced.
  ASSERT_FALSE(past);
  EXPECT_NE(error::report(past.error()).find("channel fragment sequence exceeds its declared length"),
            std::string::npos);
  EXPECT_FALSE(channels[3]->chunk_processor.in_progress());
  EXPECT_EQ(set.reassembly_budget().held(), 48000u);

  // A finished message no longer counts, and the third now fits.
  auto done = channels[1]->process(chunk(24000, F::LAST, 8000));
  ASSERT_TRUE(done) << error::report(done.error());
  EXPECT_EQ(done->size(), 1u);
  EXPECT_EQ(set.reassembly_budget().held(), 24000u);
  ASSERT_TRUE(channels[2]->process(chunk(24000, F::FIRST, 16000)));
  EXPECT_EQ(set.reassembly_budget().held(), 48000u);

  // A message as long as the whole limit fits when nothing else is held.
  StaticChannelSet single(40000);
  single.insert(std::make_unique<Recorder<1>>());
  StaticVirtualChannel& channel = single.channels()[0].channel;
  // The limit is inclusive: 40000 may be held under a limit of 40000, and the later chunks add
  // nothing to the count.
  ASSERT_TRUE(channel.process(chunk(40000, F::FIRST, 16000)));
  ASSERT_TRUE(channel.process(chunk(40000, {}, 16000)));
  auto whole = channel.process(chunk(40000, F::LAST, 8000));
  ASSERT_TRUE(whole) << error::report(whole.error());
  EXPECT_EQ(channel.channel_processor->as<Recorder<1>>()->received.back().size(), 40000u);
  // Delivery returns the whole reservation, so the set can start over with its full limit.
  EXPECT_EQ(single.reassembly_budget().held(), 0u);
}

TEST(StaticChannelSet, InsertAndLookups) {
  StaticChannelSet set;
  // insert hands back the channel it replaced, so a first insertion returns nothing.
  EXPECT_FALSE(set.insert(std::make_unique<Recorder<1>>()));
  EXPECT_FALSE(set.insert(std::make_unique<Compressing>()));
  auto replaced = set.insert(std::make_unique<Recorder<1>>());
  ASSERT_TRUE(replaced);
  EXPECT_EQ(set.size(), 2u);
  // Insertion order is kept, also for a replaced channel.
  EXPECT_EQ(set.channels()[0].key, std::type_index(typeid(Recorder<1>)));
  // The definition takes its name and options from the processor; Recorder does not override the
  // compression condition and so ends up with default options below.
  EXPECT_EQ(make_channel_definition(set.channels()[1].channel),
            (pdu::ChannelDef{ChannelName("cliprdr"), ChannelOptions::COMPRESS_RDP}));
  EXPECT_EQ(make_channel_definition(set.channels()[0].channel).options, ChannelOptions());

  // Attaching returns the id the key had before, which is none the first time.
  EXPECT_EQ(set.attach_channel_id_by_key(typeid(Recorder<1>), 1004), std::nullopt);
  EXPECT_EQ(set.attach_channel_id_by_key(typeid(Compressing), 1005), std::nullopt);
  // An unknown key also returns nothing, and the id is not recorded: looking up 1006 below finds
  // no channel.
  EXPECT_EQ(set.attach_channel_id_by_key(typeid(Recorder<7>), 1006), std::nullopt);  // no such channel
  EXPECT_EQ(set.get_channel_id_by_type<Compressing>(), 1005);
  EXPECT_EQ(set.get_channel_id_by_channel_name(ChannelName("cliprdr")), 1005);
  EXPECT_EQ(set.get_by_channel_id_mut(1004), set.get_by_type_id(typeid(Recorder<1>)));
  EXPECT_NE(set.get_by_type<Compressing>(), nullptr);
  EXPECT_EQ(set.get_by_channel_name_key(ChannelName("rec1"))->first, std::type_index(typeid(Recorder<1>)));
  EXPECT_EQ(set.get_by_channel_id_mut(1006), nullptr);

  // Moving an id to another key takes it away from the first.
  EXPECT_EQ(set.attach_channel_id_by_key(typeid(Recorder<1>), 1005), 1004);
  EXPECT_EQ(set.get_channel_id_by_type<Compressing>(), std::nullopt);
  EXPECT_EQ(set.get_channel_id_by_type<Recorder<1>>(), 1005);
  EXPECT_EQ(set.get_by_channel_id_mut(1004), nullptr);

  // A refused size leaves the previous one in force, here the default of 1600.
  EXPECT_FALSE(set.set_maximum_chunk_size(1599));
  EXPECT_EQ(set.maximum_chunk_size(), 1600u);
  EXPECT_TRUE(set.set_maximum_chunk_size(16256));
  EXPECT_EQ(set.maximum_chunk_size(), 16256u);
}

TEST(StaticChannelSet, HoldsAtMost31Channels) {
  StaticChannelSet set;
  insert_all(set, std::make_integer_sequence<int, 32>{});
  // The 32nd insertion is dropped and the 31 channels already present stay.
  EXPECT_EQ(set.size(), 31u);
  EXPECT_EQ(set.get_by_type_id(typeid(Recorder<32>)), nullptr);
  EXPECT_NE(set.get_by_type_id(typeid(Recorder<31>)), nullptr);
}

}  // namespace
}  // namespace tessel::svc
