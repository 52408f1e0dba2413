#include "tessel/rdpsnd/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/core/encode.hpp"

namespace tessel::rdpsnd {
namespace {

using V = std::vector<std::uint8_t>;

V cat(V a, const V& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

V u16(std::uint16_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }
V u32(std::uint32_t v) { return cat(u16(static_cast<std::uint16_t>(v)), u16(static_cast<std::uint16_t>(v >> 16))); }

V message(std::uint8_t type, const V& body) {
  return cat(cat({type, 0}, u16(static_cast<std::uint16_t>(body.size()))), body);
}

AudioFormat pcm(std::uint32_t rate, std::uint16_t channels, std::uint32_t avg, std::uint16_t align) {
  return AudioFormat{WaveFormat::PCM, channels, rate, avg, align, 16, std::nullopt};
}
AudioFormat opus() { return AudioFormat{WaveFormat::OPUS, 2, 48000, 16000, 1, 16, std::nullopt}; }

V formats_message(std::uint16_t version, const std::vector<AudioFormat>& formats) {
  V body = cat(V(14, 0), u16(static_cast<std::uint16_t>(formats.size())));
  body = cat(cat(cat(body, {0}), u16(version)), {0});
  for (const auto& f : formats) body = cat(body, core::encode_vec(f).value());
  return message(kSndFormats, body);
}

V training(std::uint16_t timestamp, std::uint16_t pack_size) {
  return message(kSndTraining, cat(cat(u16(timestamp), u16(pack_size)), V(pack_size ? pack_size - 8 : 0, 0x55)));
}

// A WaveInfo announcing `audio_length` bytes, whose Data field holds `prefix`.
V wave_info(std::uint16_t timestamp, std::uint16_t format_no, std::uint8_t block, std::uint16_t audio_length,
            const V& prefix) {
  V m = cat(cat(cat({kSndWave, 0}, u16(static_cast<std::uint16_t>(audio_length + 8))), u16(timestamp)), u16(format_no));
  return cat(cat(m, {block, 0, 0, 0}), prefix);
}

V wave2(std::uint16_t timestamp, std::uint16_t format_no, std::uint8_t block, std::uint32_t audio_ts, const V& data) {
  return message(kSndWave2, cat(cat(cat(cat(u16(timestamp), u16(format_no)), {block, 0, 0, 0}), u32(audio_ts)), data));
}

struct Played {
  AudioFormat format;
  std::uint32_t timestamp;
  V data;
};

struct Record {
  std::vector<Played> waves;
  std::vector<VolumePdu> volumes;
  std::vector<PitchPdu> pitches;
  int closes = 0;
};

class RecordingBackend final : public RdpsndClientHandler {
 public:
  RecordingBackend(Record& record, std::vector<AudioFormat> formats, std::uint32_t flags)
      : record_(record), formats_(std::move(formats)), flags_(flags) {}
  std::string debug() const override { return "RecordingBackend"; }
  std::uint32_t get_flags() const override { return flags_; }
  std::span<const AudioFormat> get_formats() const override { return formats_; }
  void wave(const AudioFormat& format, std::uint32_t timestamp, V data) override {
    record_.waves.push_back({format, timestamp, std::move(data)});
  }
  void set_volume(VolumePdu v) override { record_.volumes.push_back(v); }
  void set_pitch(PitchPdu p) override { record_.pitches.push_back(p); }
  void close() override { ++record_.closes; }

 private:
  Record& record_;
  std::vector<AudioFormat> formats_;
  std::uint32_t flags_;
};

std::vector<V> run(Rdpsnd& channel, const V& payload) {
  auto result = channel.process(payload);
  EXPECT_TRUE(result.has_value());
  std::vector<V> out;
  for (const auto& m : *result) out.push_back(m.encode_unframed_pdu().value());
  return out;
}

V wave_confirm(std::uint16_t timestamp, std::uint8_t block) {
  return core::encode_vec(ClientAudioOutputPdu{WaveConfirmPdu{timestamp, block}}).value();
}

// The server of a version 6 session: formats, Training, then sound in both forms, a bad format
// index, volume, Close, and sound again after Close.
TEST(Rdpsnd, ScriptedVersion6Session) {
  Record rec;
  const AudioFormat mono8k = pcm(8000, 1, 16000, 2);
  const AudioFormat stereo44 = pcm(44100, 2, 176400, 4);
  {
    Rdpsnd channel(std::make_unique<RecordingBackend>(rec, std::vector{mono8k, stereo44}, kSndCapsVolume),
                   QualityMode::Medium);

    // The server's PCM 44.1 kHz differs in average rate and block align: still the handler's record.
    const std::vector<AudioFormat> server = {pcm(44100, 2, 1, 1), opus(), pcm(8000, 1, 16000, 2)};
    const auto replies = run(channel, formats_message(6, server));
    ASSERT_EQ(replies.size(), 2u);
    ClientAudioFormatPdu expected;
    expected.flags = kSndCapsAlive | kSndCapsVolume;
    expected.volume = 0xFFFFFFFF;
    expected.pitch = 0x00010000;
    expected.formats = {mono8k, stereo44};
    expected.version = Version::V6;
    EXPECT_EQ(replies[0], core::encode_vec(ClientAudioOutputPdu{expected}).value());
    EXPECT_EQ(replies[1], (V{0x0C, 0, 4, 0, 1, 0, 0, 0}));
    EXPECT_EQ(channel.state(), RdpsndState::WaitingForTraining);
    EXPECT_EQ(rec.closes, 1);

    // Training with 12 bytes of data is confirmed with the same wPackSize.
    EXPECT_EQ(run(channel, training(0x1111, 20)), (std::vector<V>{{0x06, 0, 4, 0, 0x11, 0x11, 20, 0}}));
    EXPECT_EQ(channel.state(), RdpsndState::Ready);
    EXPECT_EQ(run(channel, training(0x2222, 0)), (std::vector<V>{{0x06, 0, 4, 0, 0x22, 0x22, 0, 0}}));
    // A Training of just its 8 bytes carries no data, yet its wPackSize is echoed as sent.
    EXPECT_EQ(run(channel, training(0x3333, 8)), (std::vector<V>{{0x06, 0, 4, 0, 0x33, 0x33, 8, 0}}));

    // WaveInfo alone, then the Wave: the first 4 wave bytes come from the WaveInfo, the Wave's
    // own first 4 are padding, bytes beyond the announced length are ignored.
    EXPECT_TRUE(run(channel, wave_info(0x0100, 1, 7, 8, {1, 2, 3, 4})).empty());
    EXPECT_EQ(channel.state(), RdpsndState::ExpectingWave);
    EXPECT_EQ(run(channel, V{0xEE, 0xEE, 0xEE, 0xEE, 5, 6, 7, 8, 0x99}), (std::vector<V>{wave_confirm(0x0100, 7)}));
    ASSERT_EQ(rec.waves.size(), 1u);
    EXPECT_EQ(rec.waves[0].format, stereo44);
    EXPECT_EQ(rec.waves[0].timestamp, 0x0100u);
    EXPECT_EQ(rec.waves[0].data, (V{1, 2, 3, 4, 5, 6, 7, 8}));

    // WaveInfo and Wave in one message.
    EXPECT_EQ(run(channel, cat(wave_info(0x0200, 0, 8, 6, {9, 9, 9, 9}), V{0, 0, 0, 0, 1, 2})),
              (std::vector<V>{wave_confirm(0x0200, 8)}));
    ASSERT_EQ(rec.waves.size(), 2u);
    EXPECT_EQ(rec.waves[1].format, mono8k);
    EXPECT_EQ(rec.waves[1].data, (V{9, 9, 9, 9, 1, 2}));

    // A Wave shorter than announced is confirmed and not played.
    run(channel, wave_info(0x0300, 0, 9, 100, {1, 1, 1, 1}));
    EXPECT_EQ(run(channel, V(50, 0)), (std::vector<V>{wave_confirm(0x0300, 9)}));
    EXPECT_EQ(rec.waves.size(), 2u);

    // Wave2 plays with its 32-bit audio timestamp and confirms with the 16-bit one.
    EXPECT_EQ(run(channel, wave2(0x0400, 1, 10, 0xCAFEBABE, {4, 3, 2, 1})), (std::vector<V>{wave_confirm(0x0400, 10)}));
    ASSERT_EQ(rec.waves.size(), 3u);
    EXPECT_EQ(rec.waves[2].format, stereo44);
    EXPECT_EQ(rec.waves[2].timestamp, 0xCAFEBABEu);
    EXPECT_EQ(rec.waves[2].data, (V{4, 3, 2, 1}));

    // A format index equal to the number of client formats: dropped, still confirmed.
    EXPECT_EQ(run(channel, wave2(0x0500, 2, 11, 0, {1})), (std::vector<V>{wave_confirm(0x0500, 11)}));
    EXPECT_EQ(run(channel, cat(wave_info(0x0501, 2, 12, 4, {1, 2, 3, 4}), V{0, 0, 0, 0})),
              (std::vector<V>{wave_confirm(0x0501, 12)}));
    EXPECT_EQ(rec.waves.size(), 3u);

    // Volume and pitch reach the handler unchanged and get no reply.
    EXPECT_TRUE(run(channel, message(kSndSetVolume, {0x00, 0x80, 0xFF, 0xFF})).empty());
    ASSERT_EQ(rec.volumes.size(), 1u);
    EXPECT_EQ(rec.volumes[0], (VolumePdu{0x8000, 0xFFFF}));
    EXPECT_TRUE(run(channel, message(kSndSetPitch, u32(0x10000))).empty());
    EXPECT_EQ(rec.pitches.size(), 1u);

    // Close stops the handler but not the channel.
    EXPECT_TRUE(run(channel, message(kSndClose, {})).empty());
    EXPECT_EQ(rec.closes, 2);
    EXPECT_EQ(channel.state(), RdpsndState::Ready);
    EXPECT_EQ(run(channel, wave2(0x0600, 0, 13, 0, {7})).size(), 1u);
    EXPECT_EQ(rec.waves.size(), 4u);

    // Malformed messages are dropped and change nothing.
    EXPECT_TRUE(run(channel, V{0x05, 0, 4, 0, 0, 0, 0, 0}).empty());
    EXPECT_TRUE(run(channel, V{kSndWave2, 0}).empty());
    EXPECT_EQ(channel.state(), RdpsndState::Ready);

    // Renegotiation from Ready closes the handler and waits for Training again.
    EXPECT_EQ(run(channel, formats_message(5, {opus()})).size(), 1u);
    EXPECT_TRUE(channel.client_formats().empty());
    EXPECT_EQ(rec.closes, 3);
    EXPECT_EQ(channel.state(), RdpsndState::WaitingForTraining);
  }
  EXPECT_EQ(rec.closes, 4);  // dropping the channel
}

TEST(Rdpsnd, NegotiationByVersionAndBackEnd) {
  struct Case {
    std::uint16_t version;
    std::size_t replies;
  };
  for (const Case c : {Case{2, 1}, Case{5, 1}, Case{6, 2}, Case{8, 2}}) {
    Rdpsnd channel(std::make_unique<NoopRdpsndBackend>(), QualityMode::High);
    const auto replies = run(channel, formats_message(c.version, {pcm(44100, 2, 176400, 4)}));
    ASSERT_EQ(replies.size(), c.replies) << c.version;
    // No formats, only the "alive" flag, the version echoed.
    ClientAudioFormatPdu expected;
    expected.flags = kSndCapsAlive;
    expected.volume = 0xFFFFFFFF;
    expected.pitch = 0x00010000;
    expected.version = static_cast<Version>(c.version);
    EXPECT_EQ(replies[0], core::encode_vec(ClientAudioOutputPdu{expected}).value());
    if (c.replies == 2) {
      EXPECT_EQ(replies[1], (V{0x0C, 0, 4, 0, 2, 0, 0, 0}));
    }
  }
}

TEST(Rdpsnd, OrderViolationsSilenceTheChannel) {
  Record rec;
  {
    Rdpsnd channel(std::make_unique<RecordingBackend>(rec, std::vector<AudioFormat>{}, 0), QualityMode::Dynamic);
    EXPECT_TRUE(run(channel, training(1, 0)).empty());
    EXPECT_EQ(channel.state(), RdpsndState::Stop);
    EXPECT_TRUE(run(channel, formats_message(6, {})).empty());
    EXPECT_EQ(channel.state(), RdpsndState::Stop);
  }
  {
    Rdpsnd channel(std::make_unique<RecordingBackend>(rec, std::vector<AudioFormat>{}, 0), QualityMode::Dynamic);
    run(channel, formats_message(6, {}));
    // Formats again while waiting for Training restarts the negotiation.
    EXPECT_EQ(run(channel, formats_message(6, {})).size(), 2u);
    EXPECT_EQ(channel.state(), RdpsndState::WaitingForTraining);
    EXPECT_TRUE(run(channel, wave2(1, 0, 0, 0, {})).empty());
    EXPECT_EQ(channel.state(), RdpsndState::Stop);
  }
  {
    // While a Wave is expected, whatever comes is its body, even a formats message.
    Rdpsnd channel(std::make_unique<RecordingBackend>(rec, std::vector{pcm(8000, 1, 16000, 2)}, 0),
                   QualityMode::Dynamic);
    run(channel, formats_message(6, {pcm(8000, 1, 16000, 2)}));
    run(channel, training(1, 0));
    run(channel, wave_info(3, 0, 4, 4, {1, 2, 3, 4}));
    EXPECT_EQ(run(channel, formats_message(6, {})), (std::vector<V>{wave_confirm(3, 4)}));
    EXPECT_EQ(channel.state(), RdpsndState::Ready);
  }
}

}  // namespace
}  // namespace tessel::rdpsnd
