/*
 * Drives the capture back end with a fake device that takes pushed samples and can refuse to build
 * or play a stream. Most of the tests open a capture, push slices and read the packets gathered by
 * a shared sink. They check right after each push, so they rely on the slice being handled before
 * the call returns. The last two tests need no device and call the sample push and the packet
 * split directly.
 */
#include "tessel/rdpsnd_native/capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tessel/rdpsnd_native/testing/fake_device.hpp"

namespace tessel::rdpsnd_native {
namespace {

using testing::FakeDeviceLayer;
using Packets = std::vector<std::vector<std::uint8_t>>;

AudioFormat pcm(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits = 16) {
  // Bytes per frame: 16-bit stereo gives 2 * 16 / 8 = 4, and at 44100 Hz an average of 176400
  // bytes per second.
  const auto align = static_cast<std::uint16_t>(channels * bits / 8);
  return AudioFormat{rdpsnd::WaveFormat::PCM, channels, rate, rate * align, align, bits, std::nullopt};
}

// Rewrites a format in its extensible form, with the SubFormat at offset 6 of 22 extra bytes. The
// PCM and float variants differ only in the first SubFormat byte.
AudioFormat extensible(AudioFormat f, bool pcm_subformat) {
  f.format = static_cast<rdpsnd::WaveFormat>(0xFFFE);
  std::vector<std::uint8_t> extra(22, 0);
  const std::uint8_t guid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  std::copy(std::begin(guid), std::end(guid), extra.begin() + 6);
  extra[6] = pcm_subformat ? 0x01 : 0x03;
  f.data = extra;
  return f;
}

// Each sink holds its own reference to `packets`, so the list can be read after the back end has
// dropped the sink.
struct Capture {
  std::shared_ptr<FakeDeviceLayer> device = std::make_shared<FakeDeviceLayer>();
  std::unique_ptr<RdpeaiCaptureBackend> backend = std::make_unique<RdpeaiCaptureBackend>(device);
  std::shared_ptr<Packets> packets = std::make_shared<Packets>();

  rdpeai::PacketSink sink() {
    return [p = packets](std::vector<std::uint8_t> packet) { p->push_back(std::move(packet)); };
  }
};

TEST(CaptureOpen, ChecksFormatsPacketSizeAndDevice) {
  struct Case {
    const char* name;
    AudioFormat capture;
    AudioFormat encode;
    std::size_t packet_size;
    bool has_input;
    std::uint32_t result;
  };
  // Sizes 192000 and 192001 stand on either side of kMaxPacketSize. The 24-bit pair and the
  // missing device pass the checks in open() and are refused in start_stream(), after the sink
  // state was stored, so they also cover its clean-up.
  const std::vector<Case> cases = {
      {"16-bit PCM", pcm(44100, 2), pcm(44100, 2), 1920, true, 0},
      {"average rate not compared", pcm(44100, 2),
       [] {
         auto f = pcm(44100, 2);
         f.n_avg_bytes_per_sec = 1;
         return f;
       }(),
       1920, true, 0},
      {"extensible PCM encode format", pcm(16000, 1), extensible(pcm(16000, 1), true), 640, true, 0},
      {"extensible float encode format", pcm(16000, 1), extensible(pcm(16000, 1), false), 640, true, 0x80004005},
      {"rates differ", pcm(44100, 2), pcm(48000, 2), 1920, true, 0x80004005},
      {"24-bit on both sides", pcm(48000, 2, 24), pcm(48000, 2, 24), 1920, true, 0x80004005},
      {"packet size 0", pcm(48000, 1), pcm(48000, 1), 0, true, 0x80004005},
      {"packet size 192001", pcm(48000, 1), pcm(48000, 1), 192001, true, 0x80004005},
      {"packet size 192000", pcm(48000, 1), pcm(48000, 1), 192000, true, 0},
      {"no input device", pcm(48000, 1), pcm(48000, 1), 960, false, 0x80004005},
  };
  for (const auto& c : cases) {
    // A new device and back end for each row keep one row's streams and packets out of the next.
    Capture cap;
    cap.device->has_input = c.has_input;
    EXPECT_EQ(cap.backend->open(c.capture, c.encode, c.packet_size, cap.sink()), c.result) << c.name;
    EXPECT_EQ(cap.backend->current_format().has_value(), c.result == 0) << c.name;
    EXPECT_EQ(cap.backend->capturing(), c.result == 0) << c.name;
    // The stream can be counted at once because open() returns success only after the worker has
    // reported that it plays.
    EXPECT_EQ(cap.device->live_streams(), c.result == 0 ? 1 : 0) << c.name;
    // Nothing reaches a refused sink.
    const std::int16_t samples[4] = {1, 2, 3, 4};
    // Four samples are 8 bytes, less than any packet size accepted above, so only the refused rows
    // are checked for packets.
    cap.device->capture_i16(samples);
    if (c.result != 0) {
      EXPECT_TRUE(cap.packets->empty()) << c.name;
    }
    cap.backend->close();
    EXPECT_EQ(cap.device->live_streams(), 0) << c.name;
  }
}

TEST(CaptureOpen, StreamFailuresAreRefusals) {
  Capture cap;
  cap.device->refuse_i16 = "no i16";
  cap.device->refuse_f32 = "no f32";
  EXPECT_EQ(cap.backend->open(pcm(48000, 1), pcm(48000, 1), 960, cap.sink()), 0x80004005u);
  EXPECT_FALSE(cap.backend->capturing());
  // The 16-bit refusal still stands, so the float stream is built and play() is what fails; the
  // built stream must be released too.
  cap.device->refuse_f32.reset();
  cap.device->refuse_play = "refused";
  EXPECT_EQ(cap.backend->open(pcm(48000, 1), pcm(48000, 1), 960, cap.sink()), 0x80004005u);
  EXPECT_EQ(cap.device->live_streams(), 0);
}

TEST(CaptureSamples, PacketsInCaptureOrderWithTheRemainderKept) {
  Capture cap;
  ASSERT_EQ(cap.backend->open(pcm(48000, 2), pcm(48000, 2), 1920, cap.sink()), 0u);
  EXPECT_EQ(cap.device->last_format(), SampleFormat::I16);
  // 1920 bytes at 4 bytes per stereo frame are 480 frames.
  EXPECT_EQ(cap.device->last_config()->buffer_frames, 480u);
  // 2048 samples are 4096 bytes: two packets of 1920 and a remainder of 256.
  std::vector<std::int16_t> samples(2048);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(i);
  }
  ASSERT_TRUE(cap.device->capture_i16(samples));
  ASSERT_EQ(cap.packets->size(), 2u);
  EXPECT_EQ((*cap.packets)[0].size(), 1920u);
  EXPECT_EQ((*cap.packets)[1][0], 960 & 0xFF);  // sample 960 starts the second packet
  EXPECT_EQ((*cap.packets)[1][1], 960 >> 8);
  // 256 bytes kept: 832 more complete the next packet.
  std::vector<std::int16_t> more(832, -1);
  ASSERT_TRUE(cap.device->capture_i16(more));
  ASSERT_EQ(cap.packets->size(), 3u);
  // The kept 256 bytes are samples 1920 to 2047, so the third packet starts with sample 1920 and
  // ends in the new -1 samples.
  EXPECT_EQ((*cap.packets)[2][0], 1920 & 0xFF);
  EXPECT_EQ((*cap.packets)[2][1919], 0xFF);

  cap.backend->close();
  // With the stream released, the device has nowhere to deliver the slice.
  EXPECT_FALSE(cap.device->capture_i16(more));
  EXPECT_EQ(cap.packets->size(), 3u);
  // A second close finds no worker and no state, and must do no harm.
  cap.backend->close();
}

TEST(CaptureSamples, FloatFallbackClampsAndMapsNanToZero) {
  Capture cap;
  cap.device->refuse_i16 = "no i16";
  // Six 16-bit samples take 12 bytes, so the one slice fills exactly one packet.
  ASSERT_EQ(cap.backend->open(pcm(16000, 1), pcm(16000, 1), 12, cap.sink()), 0u);
  EXPECT_EQ(cap.device->last_format(), SampleFormat::F32);
  const float samples[6] = {1.5f, -2.0f, 0.5f, -0.5f, std::numeric_limits<float>::quiet_NaN(), 1.0f};
  ASSERT_TRUE(cap.device->capture_f32(samples));
  ASSERT_EQ(cap.packets->size(), 1u);
  std::vector<std::int16_t> got;
  for (std::size_t i = 0; i < 12; i += 2) {
    got.push_back(static_cast<std::int16_t>((*cap.packets)[0][i] | ((*cap.packets)[0][i + 1] << 8)));
  }
  // 1.5 and -2.0 clamp to the limits, which scale to 32767 and -32767. Halves scale to 16383.5 and
  // lose the fraction toward zero on both sides.
  EXPECT_EQ(got, (std::vector<std::int16_t>{32767, -32767, 16383, -16383, 0, 32767}));
}

TEST(CaptureSetFormat, RestartsOnlyForAnotherLayoutAndKeepsTheRemainder) {
  Capture cap;
  EXPECT_FALSE(cap.backend->set_format(pcm(48000, 1), 960));
  ASSERT_EQ(cap.backend->open(pcm(48000, 1), pcm(48000, 1), 8, cap.sink()), 0u);
  // The size 960 given here has no effect: the packet checked below still has the 8 bytes set at
  // open.
  EXPECT_TRUE(cap.backend->set_format(pcm(48000, 1), 960));
  EXPECT_EQ(cap.device->streams_built(), 1);
  // An 8-bit format is refused before any restart, so the running stream still takes the next
  // slice.
  EXPECT_FALSE(cap.backend->set_format(pcm(48000, 1, 8), 960));

  // Two samples are 4 bytes, half a packet, and wait in the buffer across the restart.
  const std::int16_t first[2] = {1, 2};
  ASSERT_TRUE(cap.device->capture_i16(first));
  EXPECT_TRUE(cap.backend->set_format(pcm(16000, 1), 960));
  EXPECT_EQ(cap.device->streams_built(), 2);
  EXPECT_EQ(cap.device->last_config()->sample_rate, 16000u);
  EXPECT_EQ(cap.backend->current_format()->n_samples_per_sec, 16000u);
  const std::int16_t second[2] = {3, 4};
  ASSERT_TRUE(cap.device->capture_i16(second));
  ASSERT_EQ(cap.packets->size(), 1u);
  // The first half comes from before the format change and the second from after it, so the
  // restart neither lost nor reordered bytes.
  EXPECT_EQ((*cap.packets)[0], (std::vector<std::uint8_t>{1, 0, 2, 0, 3, 0, 4, 0}));

  // A failed restart stops the stream but keeps the format for the channel to close.
  cap.device->refuse_play = "gone";
  EXPECT_FALSE(cap.backend->set_format(pcm(44100, 1), 960));
  // The failed start joined its worker, so nothing is left to capture.
  EXPECT_FALSE(cap.backend->capturing());
  EXPECT_EQ(cap.backend->current_format()->n_samples_per_sec, 16000u);
  EXPECT_EQ(cap.device->live_streams(), 0);
}

TEST(CaptureSamples, TheSinkRunsWithoutTheLockAndAClearedStateDropsIt) {
  RdpeaiCaptureBackend::SinkCell cell;
  bool lock_was_free = false;
  int calls = 0;
  // A packet size of 2 makes every sample its own packet, so a slice of two calls the sink twice.
  cell.state = RdpeaiCaptureBackend::SinkState{{},
                                               [&](std::vector<std::uint8_t>) {
                                                 ++calls;
                                                 // This can succeed only once push_i16_samples() has
                                                 // released the mutex.
                                                 lock_was_free = cell.mutex.try_lock();
                                                 if (lock_was_free) {
                                                   // What close does meanwhile on the channel's thread.
                                                   cell.state.reset();
                                                   cell.mutex.unlock();
                                                 }
                                               },
                                               2};
  const std::int16_t samples[2] = {1, 2};
  RdpeaiCaptureBackend::push_i16_samples(cell, samples);
  EXPECT_TRUE(lock_was_free);
  EXPECT_EQ(calls, 2);  // both packets of this slice still go out
  // The sink must not be put back into a state that was cleared during the calls.
  EXPECT_FALSE(cell.state.has_value());
  // The cleared state makes this slice return before anything is buffered, so the count stays at
  // 2.
  RdpeaiCaptureBackend::push_i16_samples(cell, samples);
  EXPECT_EQ(calls, 2);
}

TEST(CapturePackets, SplitTable) {
  struct Case {
    std::size_t have;
    std::size_t packet_size;
    std::size_t packets;
    std::size_t left;
  };
  // The rows cover a remainder, a packet size of 0 that leaves the buffer alone, an exact fit and
  // a buffer one byte short.
  for (const auto c : {Case{4096, 1920, 2, 256}, Case{100, 0, 0, 100}, Case{10, 10, 1, 0}, Case{9, 10, 0, 9}}) {
    std::vector<std::uint8_t> buffer(c.have);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      buffer[i] = static_cast<std::uint8_t>(i);
    }
    const auto packets = take_capture_packets(buffer, c.packet_size);
    EXPECT_EQ(packets.size(), c.packets);
    EXPECT_EQ(buffer.size(), c.left);
    if (c.left > 0 && c.packets > 0) {
      // Bytes hold their index modulo 256. After two packets of 1920 the first one left is index
      // 3840, which is stored as 0.
      EXPECT_EQ(buffer[0], static_cast<std::uint8_t>(c.packets * c.packet_size));
    }
  }
}

}  // namespace
}  // namespace tessel::rdpsnd_native
