/*
 * Exercises the client without audio hardware or a network: a fake back end records calls and
 * keeps the sinks it is given, and a fake sender records what those sinks send. Server messages
 * are encoded and fed through `process`, and replies are compared as bytes, so the wire format is
 * checked along with the logic. Tests play the capture thread by calling a stored sink directly,
 * including sinks that should have gone quiet.
 */
#include "tessel/rdpeai/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tessel/core/encode.hpp"

namespace tessel::rdpeai {
namespace {

using V = std::vector<std::uint8_t>;

// The block align is a parameter so that tests can choose it; the average byte rate follows from
// it, 44100 * 2 = 88200 for mono.
AudioFormat pcm(std::uint32_t rate, std::uint16_t channels, std::uint16_t align) {
  return AudioFormat{rdpsnd::WaveFormat::PCM, channels, rate, rate * align, align, 16, std::nullopt};
}

// Kept outside the fake because the client owns the fake. Tests read the log here and set
// `open_result` or `accept_format` to steer the next call.
struct Calls {
  std::vector<std::string> log;
  std::vector<PacketSink> sinks;
  std::size_t packet_size = 0;
  AudioFormat encode_format;
  std::uint32_t open_result = 0;
  bool accept_format = true;
};

class FakeCapture final : public RdpeaiCaptureHandler {
 public:
  FakeCapture(Calls& calls, std::vector<AudioFormat> formats) : calls_(calls), formats_(std::move(formats)) {}
  std::span<const AudioFormat> supported_formats() const override { return formats_; }
  std::uint32_t open(const AudioFormat&, const AudioFormat& encode_format, std::size_t packet_size,
                     PacketSink sink) override {
    calls_.log.push_back("open");
    calls_.packet_size = packet_size;
    calls_.encode_format = encode_format;
    // Sinks are never dropped, not even by `close`, so a test can call one from an ended capture
    // and see that nothing is sent.
    calls_.sinks.push_back(std::move(sink));
    return calls_.open_result;
  }
  bool set_format(const AudioFormat&, std::size_t) override {
    calls_.log.push_back("set_format");
    return calls_.accept_format;
  }
  void close() override { calls_.log.push_back("close"); }

 private:
  Calls& calls_;
  std::vector<AudioFormat> formats_;
};

// `fail` makes the sender return an error and `raise` makes it throw; the client treats the two
// differently.
struct Uplink {
  std::vector<std::pair<std::uint32_t, std::vector<V>>> sent;
  bool fail = false;
  bool raise = false;
};

// Holds a reference, so the Uplink must outlive the client and each sink made by it.
RdpeaiSender sender_for(Uplink& up) {
  return [&up](std::uint32_t channel_id, std::vector<svc::SvcMessage> messages) -> pdu::PduResult<void> {
    if (up.raise) throw std::runtime_error("sender broke");
    if (up.fail) return std::unexpected(pdu::pdu_other_err("test", "send AUDIO_INPUT messages to the event loop"));
    std::vector<V> bytes;
    for (const auto& m : messages) bytes.push_back(m.encode_unframed_pdu().value());
    up.sent.emplace_back(channel_id, std::move(bytes));
    return {};
  };
}

V bytes_of(const RdpeaiPdu& pdu) { return core::encode_vec(pdu).value(); }

// Passes channel id 0 because `process` ignores that argument; data goes out under the id given to
// `start`. Returns one byte vector for each reply, in order.
std::vector<V> run(RdpeaiClient& client, const RdpeaiPdu& pdu) {
  auto out = client.process(0, bytes_of(pdu));
  EXPECT_TRUE(out.has_value());
  std::vector<V> wire;
  for (const auto& m : *out) {
    V b(m->size());
    core::WriteCursor c(b);
    EXPECT_TRUE(m->encode(c).has_value());
    wire.push_back(std::move(b));
  }
  return wire;
}

V open_reply(std::uint32_t hr) { return bytes_of(RdpeaiPdu{OpenReplyPdu{hr}}); }
V format_change(std::uint32_t i) { return bytes_of(RdpeaiPdu{FormatChangePdu{i}}); }
// `channels` describes the capture format, while `initial` picks the encode format by index, so
// the two can be varied independently.
RdpeaiPdu open(std::uint32_t frames, std::uint32_t initial, std::uint16_t channels) {
  return RdpeaiPdu{OpenPdu{frames, initial, pcm(44100, channels, static_cast<std::uint16_t>(2 * channels))}};
}
// The size field is left at 0, since the client does not read it from the server's message.
RdpeaiPdu formats(std::vector<AudioFormat> list) { return RdpeaiPdu{FormatsPdu{std::move(list), 0, {}}}; }

// The last bytes of an encoded data PDU: its payload.
bool ends_with(const V& whole, const V& tail) {
  // Compares only the tail, because what the sender receives has channel framing in front of the
  // payload. The size test comes first so that the iterator cannot land before the beginning.
  return whole.size() >= tail.size() && std::equal(tail.begin(), tail.end(), whole.end() - tail.size());
}

class RdpeaiClientTest : public ::testing::Test {
 protected:
  const AudioFormat mono = pcm(44100, 1, 2);
  const AudioFormat stereo = pcm(44100, 2, 4);
  Calls calls;
  Uplink up;
  // Declared after `calls` and `up`, which it refers to, so it is destroyed before them. Its order
  // of preference makes stereo index 0 and mono index 1 after `negotiate`.
  RdpeaiClient client{std::make_unique<FakeCapture>(calls, std::vector{stereo, mono}), sender_for(up)};

  // Leaves the client in Ready on channel 7 with both formats agreed.
  void negotiate() {
    client.start(7);
    run(client, RdpeaiPdu{VersionPdu{Version::V1}});
    run(client, formats({stereo, mono}));
  }
};

TEST_F(RdpeaiClientTest, NegotiatesVersionAndFormats) {
  client.start(7);
  EXPECT_EQ(run(client, RdpeaiPdu{VersionPdu{Version::V2}}), (std::vector<V>{{0x01, 2, 0, 0, 0}}));
  EXPECT_EQ(client.state(), RdpeaiState::WaitFormats);
  // The state has already moved past WaitVersion, so a second Version gets no reply.
  EXPECT_TRUE(run(client, RdpeaiPdu{VersionPdu{Version::V1}}).empty());
  EXPECT_EQ(client.state(), RdpeaiState::WaitFormats);

  // The server's mono PCM differs in block align and average rate: still the client's record. A
  // PCM with extra data matches nothing; a duplicate adds nothing.
  AudioFormat server_mono = mono;
  server_mono.n_block_align = 8;
  server_mono.n_avg_bytes_per_sec = 1;
  AudioFormat with_extra = stereo;
  with_extra.data = V{1, 2};
  // Stereo is left out because the server's only stereo entry carries extra data, and mono appears
  // once although offered twice.
  const auto reply = run(client, formats({server_mono, with_extra, server_mono}));
  // The size is 9 bytes of header plus 18 for the one format, 27.
  FormatsPdu expected{{mono}, 9 + 18, {}};
  EXPECT_EQ(reply, (std::vector<V>{{0x05}, bytes_of(RdpeaiPdu{expected})}));
  EXPECT_EQ(client.formats(), std::vector{mono});
  EXPECT_EQ(client.state(), RdpeaiState::Ready);

  // A malformed message is an error and changes nothing.
  const auto bad = client.process(7, V{0x01, 0x09, 0, 0, 0});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().kind().is<pdu::PduErrorKind::Decode>());
  EXPECT_EQ(client.state(), RdpeaiState::Ready);
}

TEST_F(RdpeaiClientTest, FormatsWithoutVersionOrInCommon) {
  client.start(3);
  const auto reply = run(client, formats({pcm(8000, 1, 2)}));
  // With nothing in common the reply is still sent: a count of 0 and a size of 9, the header
  // alone.
  EXPECT_EQ(reply, (std::vector<V>{{0x05}, {0x02, 0, 0, 0, 0, 9, 0, 0, 0}}));
  EXPECT_EQ(client.state(), RdpeaiState::Ready);
  // Index 0 is already out of range for an empty list, so the back end is never called.
  EXPECT_EQ(run(client, open(441, 0, 1)), std::vector<V>{open_reply(kEFail)});
  EXPECT_TRUE(calls.log.empty());
}

TEST_F(RdpeaiClientTest, OpenChecks) {
  negotiate();
  struct Case {
    std::uint32_t frames;
    std::uint32_t initial;
    std::uint16_t channels;
    bool accepted;
  };
  // Refused in turn: no frames, one frame over the limit, 144000 samples in total, no channels,
  // and index 2 of a two-entry list. The accepted pair are the largest size, 48000 * 2 samples or
  // 192000 bytes, and the smallest, one mono frame of 2 bytes.
  const Case cases[] = {
      {0, 0, 1, false},   {48001, 0, 1, false}, {48000, 0, 3, false}, {441, 0, 0, false},
      {441, 2, 1, false}, {48000, 0, 2, true},  {1, 1, 1, true},
  };
  for (const Case& c : cases) {
    calls.log.clear();
    const auto reply = run(client, open(c.frames, c.initial, c.channels));
    const std::string label =
        std::to_string(c.frames) + "x" + std::to_string(c.channels) + " #" + std::to_string(c.initial);
    if (c.accepted) {
      EXPECT_EQ(reply, (std::vector<V>{format_change(c.initial), open_reply(0)})) << label;
      EXPECT_EQ(calls.packet_size, 2u * c.frames * c.channels) << label;
      EXPECT_EQ(client.state(), RdpeaiState::Opened) << label;
    } else {
      EXPECT_EQ(reply, std::vector<V>{open_reply(kEFail)}) << label;
      EXPECT_EQ(client.state(), RdpeaiState::Ready) << label;
    }
    // Counts only "open", because the last case arrives while the one before it is still capturing
    // and so logs a "close" as well.
    EXPECT_EQ(std::count(calls.log.begin(), calls.log.end(), "open"), c.accepted ? 1 : 0) << label;
  }
  // The last case used index 1, which is mono.
  EXPECT_EQ(calls.encode_format, mono);
}

TEST_F(RdpeaiClientTest, PacketsFlowUntilCaptureStops) {
  negotiate();
  run(client, open(441, 1, 1));
  ASSERT_EQ(calls.sinks.size(), 1u);
  // Stands in for the back end delivering a packet. It goes out as one call to the sender with two
  // messages, the announcement and then the data.
  calls.sinks[0](V{1, 2, 3, 4});
  ASSERT_EQ(up.sent.size(), 1u);
  EXPECT_EQ(up.sent[0].first, 7u);
  ASSERT_EQ(up.sent[0].second.size(), 2u);
  EXPECT_TRUE(ends_with(up.sent[0].second[0], {0x05}));
  EXPECT_TRUE(ends_with(up.sent[0].second[1], {0x06, 1, 2, 3, 4}));

  // A second Open closes the first capture: the old sink goes quiet, the new one sends.
  calls.log.clear();
  run(client, open(441, 0, 2));
  EXPECT_EQ(calls.log, (std::vector<std::string>{"close", "open"}));
  // The first sink was made in generation 0 and the second Open moved it to 1, so this packet is
  // dropped while the next sink's is sent.
  calls.sinks[0](V{9});
  EXPECT_EQ(up.sent.size(), 1u);
  calls.sinks[1](V{5});
  EXPECT_EQ(up.sent.size(), 2u);

  // A failing sender loses the packet only.
  up.fail = true;
  calls.sinks[1](V{6});
  up.fail = false;
  calls.sinks[1](V{7});
  // Three packets got through: 1 2 3 4, then 5, then 7; the failed 6 is not sent again.
  EXPECT_EQ(up.sent.size(), 3u);

  // Closing the channel stops capture; later packets of its sink reach nobody.
  client.close(7);
  EXPECT_EQ(calls.log.back(), "close");
  EXPECT_EQ(client.state(), RdpeaiState::WaitVersion);
  EXPECT_FALSE(client.channel_id().has_value());
  calls.sinks[1](V{8});
  EXPECT_EQ(up.sent.size(), 3u);
}

TEST_F(RdpeaiClientTest, BrokenSenderSilencesTheDataPath) {
  negotiate();
  run(client, open(441, 1, 1));
  up.raise = true;
  calls.sinks[0](V{1});
  // The sender works again from here, yet the second packet must still be dropped, because one
  // exception silences the data path for good. The first call also shows that the exception does
  // not leave the sink.
  up.raise = false;
  calls.sinks[0](V{2});
  EXPECT_TRUE(up.sent.empty());
}

// Capture threads never enter the sender at the same time.
TEST(RdpeaiClient, SenderIsEnteredByOneSinkAtATime) {
  Calls calls;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> sent{0};
  RdpeaiClient client(std::make_unique<FakeCapture>(calls, std::vector{pcm(44100, 1, 2)}),
                      [&](std::uint32_t, std::vector<svc::SvcMessage>) -> pdu::PduResult<void> {
                        // `fetch_add` returns the earlier value, so anything but 0 means that
                        // another thread is inside. The yield below holds the sender open longer
                        // to make an overlap more likely to show.
                        if (inside.fetch_add(1) != 0) overlapped = true;
                        std::this_thread::yield();
                        inside.fetch_sub(1);
                        ++sent;
                        return {};
                      });
  client.start(1);
  // No Version was sent; the client logs that and negotiates all the same.
  run(client, formats({pcm(44100, 1, 2)}));
  run(client, open(441, 0, 1));
  ASSERT_EQ(calls.sinks.size(), 1u);
  constexpr int kPackets = 500;
  // Each thread gets its own copy of the sink, but the copies share one sender cell and so one
  // mutex.
  auto pump = [sink = calls.sinks[0]]() mutable {
    for (int i = 0; i < kPackets; ++i) sink(V(4, static_cast<std::uint8_t>(i)));
  };
  std::thread a(pump), b(pump);
  a.join();
  b.join();
  EXPECT_FALSE(overlapped.load());
  // Both threads' packets must arrive, 2 * 500 = 1000, so the lock delays packets but loses none.
  EXPECT_EQ(sent.load(), 2 * kPackets);
}

TEST_F(RdpeaiClientTest, RefusedOpenAndFormatChange) {
  negotiate();
  calls.open_result = 0x80070005;
  // The back end's code reaches the server unchanged, after the format confirmation.
  EXPECT_EQ(run(client, open(441, 1, 1)), (std::vector<V>{format_change(1), open_reply(0x80070005)}));
  EXPECT_EQ(client.state(), RdpeaiState::Ready);
  EXPECT_FALSE(client.open_packet_size().has_value());

  // In Ready the change is echoed and the back end is not asked.
  calls.log.clear();
  EXPECT_EQ(run(client, RdpeaiPdu{FormatChangePdu{0}}), std::vector<V>{format_change(0)});
  EXPECT_TRUE(calls.log.empty());
  // Only indexes 0 and 1 exist, so index 2 is dropped without an answer.
  EXPECT_TRUE(run(client, RdpeaiPdu{FormatChangePdu{2}}).empty());

  calls.open_result = 0;
  run(client, open(441, 1, 1));
  calls.log.clear();
  // While Opened, the back end is asked first, and capture carries on once it accepts.
  EXPECT_EQ(run(client, RdpeaiPdu{FormatChangePdu{0}}), std::vector<V>{format_change(0)});
  EXPECT_EQ(calls.log, std::vector<std::string>{"set_format"});
  EXPECT_EQ(client.state(), RdpeaiState::Opened);

  calls.accept_format = false;
  calls.log.clear();
  // The change is echoed although the back end refused it; what the refusal does is close the
  // capture and return the state to Ready.
  EXPECT_EQ(run(client, RdpeaiPdu{FormatChangePdu{1}}), std::vector<V>{format_change(1)});
  EXPECT_EQ(calls.log, (std::vector<std::string>{"set_format", "close"}));
  EXPECT_EQ(client.state(), RdpeaiState::Ready);

  // What only the client sends is ignored when the server sends it.
  EXPECT_TRUE(run(client, RdpeaiPdu{DataPdu{{1}}}).empty());
  EXPECT_TRUE(run(client, RdpeaiPdu{OpenReplyPdu{0}}).empty());
}

}  // namespace
}  // namespace tessel::rdpeai
