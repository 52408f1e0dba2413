/*
 * Exercises playback from the small helpers up to the whole backend: the formats offered, volume
 * scaling, the PCM ring, the render buffer and the Opus queue, then waves sent through
 * RdpsndBackend. A fake device layer takes the place of the sound server: a test sets its answers
 * or refusals, hands in waves, then pulls rendered bytes as a device would and compares them.
 * Format probing and stream start finish on other threads, so the tests that depend on them poll
 * against a ten-second deadline instead of expecting the result at once.
 */
#include "tessel/rdpsnd_native/playback.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <future>
#include <span>
#include <thread>

#include "tessel/rdpsnd_native/testing/fake_device.hpp"

namespace tessel::rdpsnd_native {
namespace {

using testing::FakeDeviceLayer;
using namespace std::chrono_literals;

// The block size and average rate are derived, so they agree with each other: 48000 Hz, 2 channels
// and 16 bits give 4 bytes a frame and 192000 bytes a second. ring_capacity() is tested against
// that average rate.
AudioFormat pcm(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits = 16) {
  const auto align = static_cast<std::uint16_t>(channels * bits / 8);
  return AudioFormat{rdpsnd::WaveFormat::PCM, channels, rate, rate * align, align, bits, std::nullopt};
}

// Only the channel count varies; rate, byte rate, block size and bits stay fixed, so opus(6)
// differs from a playable format in its channels alone.
AudioFormat opus(std::uint16_t channels) {
  return AudioFormat{rdpsnd::WaveFormat::OPUS, channels, 48000, 192000, 4, 16, std::nullopt};
}

// Goes through uint16_t so that negative samples split into their two's complement bytes: -32768
// becomes 0x8000 and is stored as 00 80.
std::vector<std::uint8_t> le16(std::initializer_list<std::int16_t> samples) {
  std::vector<std::uint8_t> out;
  for (const auto s : samples) {
    const auto u = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// Each entry ends with a space, which is why the expected strings do too. The order of the formats
// is part of the comparison.
std::string describe(std::span<const AudioFormat> formats) {
  std::string out;
  for (const auto& f : formats) {
    out += fmt::format("{}{}/{} ", f.format == rdpsnd::WaveFormat::OPUS ? "opus" : "pcm", f.n_samples_per_sec,
                       f.n_channels);
  }
  return out;
}

TEST(PlaybackFormats, FilteredByTheDefaultOutputDevice) {
  const std::string all =
      "opus48000/2 pcm48000/2 pcm44100/2 pcm22050/2 pcm44100/1 pcm22050/1 pcm16000/2 "
      "pcm16000/1 pcm8000/1 ";
  struct Case {
    const char* name;
    bool has_output;
    std::expected<std::vector<OutputConfigRange>, std::string> configs;
    std::string expected;
  };
  // No device or a failed listing gives no ground for filtering, so the full list is expected,
  // while a listing that succeeds but is empty leaves Opus alone. Mono PCM survives on a stereo
  // device, but stereo PCM is dropped on a mono one; Opus stays in each case, even at 44.1 kHz
  // only.
  const std::vector<Case> cases = {
      {"no default output", false, std::vector<OutputConfigRange>{}, all},
      {"configs cannot be listed", true, std::unexpected(std::string("gone")), all},
      {"stereo device over every rate", true, std::vector<OutputConfigRange>{{2, 8000, 48000, SampleFormat::I16}}, all},
      {"stereo 44.1 kHz only", true, std::vector<OutputConfigRange>{{2, 44100, 44100, SampleFormat::F32}},
       "opus48000/2 pcm44100/2 pcm44100/1 "},
      {"mono only", true, std::vector<OutputConfigRange>{{1, 8000, 48000, SampleFormat::I16}},
       "opus48000/2 pcm44100/1 pcm22050/1 pcm16000/1 pcm8000/1 "},
      {"no configuration", true, std::vector<OutputConfigRange>{}, "opus48000/2 "},
  };
  for (const auto& c : cases) {
    auto device = std::make_shared<FakeDeviceLayer>();
    device->has_output = c.has_output;
    device->output_configs = c.configs;
    EXPECT_EQ(describe(build_output_formats(*device)), c.expected) << c.name;
  }
}

// A device that has not answered within the wait does not hold the answer back: every candidate
// is offered, and what the device plays once it has answered.
TEST(PlaybackFormats, EveryCandidateUntilTheDeviceHasAnswered) {
  auto device = std::make_shared<FakeDeviceLayer>();
  device->output_configs = std::vector<OutputConfigRange>{{1, 8000, 48000, SampleFormat::I16}};
  std::promise<void> answer;
  // Holds the device's answer until the test releases it. A shared_future keeps the lambda
  // copyable, which a plain future would not.
  device->before_output_configs = [held = answer.get_future().share()] { held.wait(); };
  // With a wait of zero the backend cannot sit out the blocked probe, so the checks below see it
  // before the device has answered.
  RdpsndBackend backend(device, 0ms);

  EXPECT_FALSE(backend.formats_probed());
  EXPECT_EQ(describe(backend.get_formats()), describe(candidate_output_formats()));

  // The checks above are EXPECTs, not ASSERTs, so a failure there still reaches this release of
  // the blocked probe.
  answer.set_value();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!backend.formats_probed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(backend.formats_probed());
  EXPECT_EQ(describe(backend.get_formats()), "opus48000/2 pcm44100/1 pcm22050/1 pcm16000/1 pcm8000/1 ");
}

TEST(PlaybackVolume, ScalesIn64BitsTowardZero) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> in;
    std::uint16_t bits;
    std::uint16_t channels;
    std::uint16_t left;
    std::uint16_t right;
    std::vector<std::uint8_t> out;
    std::uint64_t counter_after;
  };
  // The products are cut, not rounded: -32768 * 0x8000 / 65535 is about -16384.25 and gives
  // -16384, and 3 * 0x7FFF / 65535 is just under 1.5 and gives 1. Eight-bit samples are scaled
  // around 128, so 255 becomes 127 * 0x8000 / 65535 = 63, plus 128, which is 191. The last column
  // counts whole samples, so a trailing odd byte adds nothing.
  const std::vector<Case> cases = {
      {"half volume on the most negative sample", le16({-32768}), 16, 1, 0x8000, 0x8000, le16({-16384}), 1},
      {"full volume is untouched", le16({-32768, 32767}), 16, 2, 0xFFFF, 0xFFFF, le16({-32768, 32767}), 2},
      {"left muted on stereo", le16({1000, 1000, -1000, -1000}), 16, 2, 0, 0xFFFF, le16({0, 1000, 0, -1000}), 4},
      {"mono follows the left volume", le16({1000, -1000}), 16, 1, 0, 0xFFFF, le16({0, 0}), 2},
      {"truncation toward zero", le16({-3, 3}), 16, 1, 0x7FFF, 0x7FFF, le16({-1, 1}), 2},
      {"8-bit around the zero line", {0, 128, 255}, 8, 1, 0x8000, 0x8000, {64, 128, 191}, 3},
      {"trailing odd byte left alone", {0x00, 0x80, 0x7F}, 16, 1, 0, 0, {0x00, 0x00, 0x7F}, 1},
  };
  for (const auto& c : cases) {
    auto buffer = c.in;
    std::uint64_t counter = 0;
    apply_volume(buffer, c.bits, c.channels, c.left, c.right, counter);
    EXPECT_EQ(buffer, c.out) << c.name;
    EXPECT_EQ(counter, c.counter_after) << c.name;
  }
}

// Every 16-bit and 8-bit sample at volumes across the range, each channel of a stereo stream at its
// own volume: the result is the 64-bit product divided by 65535, truncated toward zero. The stereo
// buffer starts on the right channel and ends inside a frame.
TEST(PlaybackVolume, EverySampleMatchesThe64BitScaling) {
  auto put = [](std::vector<std::uint8_t>& out, std::int64_t sample) {
    const auto u = static_cast<std::uint16_t>(sample);
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  // 0x5555 and 0x0F0F divide 65535: their products land on exact multiples of it.
  for (const std::uint16_t left : {0, 1, 2, 0x0F0F, 0x5555, 0x7FFF, 0x8000, 0x8001, 0xABCD, 0xFFFE}) {
    // Keeps the right volume different from the left for each value in the list, so swapped
    // channels would show: left 0x5555 (21845) gives right 65535 - 7281 = 58254.
    const std::uint16_t right = static_cast<std::uint16_t>(0xFFFF - left / 3);
    std::vector<std::uint8_t> wide;
    std::vector<std::uint8_t> expected;
    // Runs in step with the counter given to apply_volume() below, which also starts at 1: an odd
    // count is a right sample, an even one a left sample.
    std::uint64_t k = 1;
    for (int s = -32768; s <= 32767; ++s) {
      // Two equal samples in a row put each value once on the right channel and once on the left.
      for (int twice = 0; twice < 2; ++twice, ++k) {
        put(wide, s);
        put(expected, std::int64_t{s} * (k % 2 == 1 ? right : left) / 65535);
      }
    }
    // One more sample makes the total odd, 131073, so the buffer is not a whole number of stereo
    // frames.
    put(wide, -32768);
    put(expected, std::int64_t{-32768} * (k % 2 == 1 ? right : left) / 65535);
    std::uint64_t counter = 1;
    apply_volume(wide, 16, 2, left, right, counter);
    EXPECT_EQ(wide, expected) << left;
    // k was not advanced for the extra sample, hence the added one.
    EXPECT_EQ(counter, k + 1);

    std::vector<std::uint8_t> narrow;
    std::vector<std::uint8_t> narrow_expected;
    for (int b = 0; b < 256; ++b) {
      narrow.push_back(static_cast<std::uint8_t>(b));
      // The division truncates the signed distance from 128 before the offset is added back.
      // Adding 128 first would round negative distances the other way.
      narrow_expected.push_back(static_cast<std::uint8_t>(std::int64_t{b - 128} * left / 65535 + 128));
    }
    // The mono stream starts a fresh count. The right volume is still passed in, and the expected
    // bytes show that it has no effect.
    counter = 0;
    apply_volume(narrow, 8, 1, left, right, counter);
    EXPECT_EQ(narrow, narrow_expected) << left;
  }
}

TEST(PlaybackVolume, ChannelFollowsTheCounterAcrossBuffers) {
  // A buffer that ends inside a frame: the next one starts on the right channel.
  auto first = le16({1000, 1000, 1000});
  auto second = le16({1000});
  std::uint64_t counter = 0;
  // Three samples leave the counter at 3, so the single sample of the next buffer is odd, counts
  // as right and is muted. A counter restarted for each buffer would let it through at full
  // volume.
  apply_volume(first, 16, 2, 0xFFFF, 0, counter);
  apply_volume(second, 16, 2, 0xFFFF, 0, counter);
  EXPECT_EQ(first, le16({1000, 0, 1000}));
  EXPECT_EQ(second, le16({0}));
}

TEST(PlaybackRing, CapacityAndOverflow) {
  // The capacity is half a second of the average byte rate, with a floor of 4096: 192000 gives
  // 96000, while 6000 would give 3000 and is raised.
  EXPECT_EQ(ring_capacity(pcm(48000, 2)), 96000u);
  EXPECT_EQ(ring_capacity(pcm(22050, 1)), 22050u);
  auto small = pcm(3000, 1);
  EXPECT_EQ(small.n_avg_bytes_per_sec, 6000u);
  EXPECT_EQ(ring_capacity(small), 4096u);

  ByteRing ring(96000);
  std::vector<std::uint8_t> wave(100000, 1);
  // push() takes what fits and returns that count; the surplus is not stored, and a full ring
  // takes nothing.
  EXPECT_EQ(ring.push(wave), 96000u);
  EXPECT_EQ(ring.push(wave), 0u);
  std::vector<std::uint8_t> out(50000);
  EXPECT_EQ(ring.pop(out), 50000u);
  // Wraps around the end of the storage.
  std::vector<std::uint8_t> tail(60000);
  // A counting pattern stands out from the ones pushed before, so bytes lost or reordered at the
  // wrap would show.
  for (std::size_t i = 0; i < tail.size(); ++i) {
    tail[i] = static_cast<std::uint8_t>(i);
  }
  // The pop left 46000 old bytes and freed 50000, so only the first 50000 bytes of the tail fit.
  // They come out after the old ones, from offset 46000.
  EXPECT_EQ(ring.push(tail), 50000u);
  std::vector<std::uint8_t> rest(100000);
  ASSERT_EQ(ring.pop(rest), 96000u);
  EXPECT_TRUE(std::equal(rest.begin() + 46000, rest.begin() + 96000, tail.begin()));
}

TEST(PlaybackRender, PartialUnderrunIsScaledThenSilent) {
  struct Case {
    std::uint16_t bits;
    std::uint8_t silence;
  };
  for (const auto c : {Case{16, 0x00}, Case{8, 0x80}}) {
    // Both halves of the packed volume are 0x8000, so this test does not depend on which half
    // belongs to which channel.
    RxBuffer rx{std::make_shared<ByteRing>(4096), std::make_shared<std::atomic<std::uint32_t>>(0x80008000u), 0, c.bits,
                2};
    std::vector<std::uint8_t> queued(600, 0x40);
    ASSERT_EQ(rx.ring->push(queued), 600u);
    // The filler is neither silence value, so bytes that fill() left untouched would fail the
    // check.
    std::vector<std::uint8_t> out(1000, 0xAB);
    rx.fill(out);
    std::vector<std::uint8_t> expected_head = queued;
    std::uint64_t scratch = 0;
    apply_volume(expected_head, c.bits, 2, 0x8000, 0x8000, scratch);
    EXPECT_TRUE(std::equal(expected_head.begin(), expected_head.end(), out.begin())) << c.bits;
    EXPECT_TRUE(std::all_of(out.begin() + 600, out.end(), [&](std::uint8_t b) { return b == c.silence; })) << c.bits;
    // The counter moves by queued samples only, not by the silence added: 600 bytes are 300
    // samples at 16 bits and 600 at 8 bits.
    EXPECT_EQ(rx.counter, c.bits == 16 ? 300u : 600u);
    // With the ring drained, the whole buffer must be overwritten with silence, including the
    // sound left in it by the first call.
    rx.fill(out);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [&](std::uint8_t b) { return b == c.silence; })) << c.bits;
  }
}

TEST(PlaybackOpusQueue, HoldsAtMostHalfASecond) {
  OpusQueue queue(48000);
  std::size_t dropped = 0;
  for (std::uint8_t i = 0; i < 30; ++i) {
    dropped += queue.push({i}, 960);  // 20 ms each
  }
  // Half a second is 24000 samples, or 25 packets of 960, so 30 pushes drop the five oldest, 0 to
  // 4.
  EXPECT_EQ(dropped, 5u);
  EXPECT_EQ(queue.queued_samples(), 24000u);
  EXPECT_EQ(queue.pop(), std::vector<std::uint8_t>{5});  // the oldest left
  // Closing does not discard what is queued: the 24 remaining packets still come out, and then
  // pop() returns empty and ends the loop.
  queue.close();
  std::size_t left = 0;
  while (queue.pop()) {
    ++left;
  }
  EXPECT_EQ(left, 24u);
}

struct Backend {
  // Declared before the backend because the backend's initializer uses it; it is also destroyed
  // after it.
  std::shared_ptr<FakeDeviceLayer> device = std::make_shared<FakeDeviceLayer>();
  std::unique_ptr<RdpsndBackend> backend = std::make_unique<RdpsndBackend>(device);

  // Renders until a buffer carries sound, with a generous limit; the stream starts on its own thread.
  std::vector<std::uint8_t> render_sound(std::size_t size) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Any nonzero byte counts as sound. That works for 16-bit streams, whose silence is zero;
      // 8-bit silence is 0x80 and would match at once.
      if (auto out = device->render(size); out && std::any_of(out->begin(), out->end(), [](auto b) { return b; })) {
        return *out;
      }
      std::this_thread::sleep_for(1ms);
    }
    // An empty result at the deadline makes the caller's comparison fail instead of hanging the
    // test.
    return {};
  }
};

TEST(PlaybackBackend, PlaysPcmAndRestartsOnlyForAnotherLayout) {
  Backend b;
  EXPECT_EQ(b.backend->get_flags(), 0x2u);
  EXPECT_EQ(b.backend->get_formats().size(), 9u);
  b.backend->wave(pcm(22050, 1), 0, le16({100, 200, 300}));
  EXPECT_TRUE(b.backend->streaming());
  EXPECT_EQ(b.render_sound(6), le16({100, 200, 300}));
  EXPECT_EQ(b.device->last_config()->sample_rate, 22050u);
  EXPECT_EQ(b.device->last_config()->channels, 1);

  // Another average rate for the same PCM layout keeps the stream.
  auto same = pcm(22050, 1);
  same.n_avg_bytes_per_sec = 12345;
  b.backend->wave(same, 0, le16({7}));
  EXPECT_EQ(b.render_sound(2), le16({7}));
  EXPECT_EQ(b.device->streams_built(), 1);

  // Set while the old stream is open, and it must carry over to the next one. The first sample of
  // the frame comes out muted, so the high half of the packed value belongs to the left channel.
  b.backend->set_volume({0, 0xFFFF});
  EXPECT_EQ(b.backend->volume(), 0x0000FFFFu);
  b.backend->wave(pcm(44100, 2), 0, le16({500, 600}));
  EXPECT_EQ(b.render_sound(4), le16({0, 600}));
  // Two streams built but one live shows that the old one was released when the layout changed.
  EXPECT_EQ(b.device->streams_built(), 2);
  EXPECT_EQ(b.device->live_streams(), 1);

  b.backend->close();
  EXPECT_FALSE(b.backend->streaming());
  EXPECT_FALSE(b.backend->active_format());
  EXPECT_EQ(b.device->live_streams(), 0);
  // A second close with nothing open must be harmless.
  b.backend->close();

  // A wave after a server Close starts a new stream.
  b.backend->wave(pcm(44100, 2), 0, le16({1, 2}));
  EXPECT_TRUE(b.backend->streaming());
  // Destroying the backend without a close must release the stream as well.
  b.backend.reset();
  EXPECT_EQ(b.device->live_streams(), 0);
}

TEST(PlaybackBackend, UnplayableWavesMakeNoStream) {
  struct Case {
    const char* name;
    AudioFormat format;
  };
  auto adpcm = pcm(22050, 2);
  adpcm.format = static_cast<rdpsnd::WaveFormat>(0x0002);
  auto odd_rate = opus(2);
  odd_rate.n_samples_per_sec = 44100;
  for (const auto& c : {Case{"ADPCM", adpcm}, Case{"Opus with 6 channels", opus(6)},
                        Case{"Opus at a rate the decoder refuses", odd_rate}}) {
    Backend b;
    b.backend->wave(c.format, 0, {1, 2, 3, 4});
    EXPECT_FALSE(b.backend->streaming()) << c.name;
    // The repeat checks that the first refusal left no state that makes the same format look
    // already open.
    b.backend->wave(c.format, 0, {1, 2, 3, 4});
    EXPECT_FALSE(b.backend->streaming()) << c.name;
    EXPECT_EQ(b.device->streams_built(), 0) << c.name;
  }
}

TEST(PlaybackBackend, AFailedOutputStreamIsRetriedByTheNextWave) {
  Backend b;
  b.device->refuse_output_build = "device busy";
  b.backend->wave(pcm(48000, 2), 0, le16({1, 2}));
  // The stream thread gives up on its own.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // wave() does not report the refusal; it shows up later through stream_failed(), so the test has
  // to wait for it.
  while (!b.backend->stream_failed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(b.backend->stream_failed());
  EXPECT_EQ(b.device->live_streams(), 0);
  b.device->refuse_output_build.reset();
  // The format equals that of the failed wave, so a backend comparing layouts alone would keep the
  // dead stream. Only 3 and 4 are expected: the samples of the failed attempt are not replayed.
  b.backend->wave(pcm(48000, 2), 0, le16({3, 4}));
  EXPECT_EQ(b.render_sound(4), le16({3, 4}));
}

// Opus packets of a 440 Hz tone at 48 kHz stereo, 20 ms each.
std::vector<std::vector<std::uint8_t>> opus_tone(int packets) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  EXPECT_EQ(err, OPUS_OK);
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<opus_int16> frame(960 * 2);
  int n = 0;
  for (int p = 0; p < packets; ++p) {
    for (int i = 0; i < 960; ++i, ++n) {
      // n runs on across packets, so the phase of the tone does not jump at packet borders.
      const auto s = static_cast<opus_int16>(12000 * std::sin(2 * M_PI * 440 * n / 48000.0));
      frame[2 * i] = frame[2 * i + 1] = s;
    }
    std::vector<std::uint8_t> packet(4000);
    const int len = opus_encode(enc, frame.data(), 960, packet.data(), static_cast<opus_int32>(packet.size()));
    EXPECT_GT(len, 0);
    // The buffer is larger than needed; the packet must be cut to the encoded length, since its
    // size tells the decoder where it ends.
    packet.resize(static_cast<std::size_t>(len));
    out.push_back(std::move(packet));
  }
  opus_encoder_destroy(enc);
  return out;
}

TEST(PlaybackBackend, OpusIsDecodedAndRefusedPacketsAreDroppedAndCounted) {
  Backend b;
  // An empty packet and a code-3 packet with no frame count are refused; the stream goes on.
  b.backend->wave(opus(2), 0, {});
  b.backend->wave(opus(2), 0, {0x03});
  // Read straight after the calls, so a refused packet must be counted before wave() returns.
  EXPECT_EQ(b.backend->dropped_opus_packets(), 2u);
  for (auto& packet : opus_tone(10)) {
    b.backend->wave(opus(2), 0, std::move(packet));
  }
  // One packet's worth: 960 frames of two 16-bit channels, 3840 bytes. Opus is lossy, so the test
  // asks only for sound and not for exact samples.
  const auto sound = b.render_sound(960 * 4);
  ASSERT_FALSE(sound.empty());
  EXPECT_EQ(b.device->last_format(), SampleFormat::I16);
  EXPECT_EQ(b.device->last_config()->sample_rate, 48000u);
  b.backend->close();
  EXPECT_EQ(b.device->live_streams(), 0);
}

}  // namespace
}  // namespace tessel::rdpsnd_native
