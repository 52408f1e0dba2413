// Playback and capture against a private PulseAudio (pulse_fixture.sh): what is played is read back
// from the null sink's monitor and checked for its tone and level; the sine source is the
// microphone. Skips with the fixture's reason when no server could be started.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "pulse_monitor.hpp"
#include "tessel/rdpsnd_native/capture.hpp"
#include "tessel/rdpsnd_native/playback.hpp"

namespace tessel::rdpsnd_native {
namespace {

using namespace std::chrono_literals;

constexpr int kRate = live::kMonitorRate;
using live::measure;
using live::MonitorRecorder;
using live::thread_count;

class PulseAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* other = std::getenv("ORVEX_PULSE_STATE_DIR");
    std::string why;
    if (!live::use_private_pulse(other != nullptr ? other : PULSE_STATE_DIR, why))
      GTEST_SKIP() << "no private PulseAudio: " << why;
  }
};

// `ms` milliseconds of a 440 Hz stereo tone at half scale, from sample `start` on.
std::vector<opus_int16> tone(int start, int ms) {
  std::vector<opus_int16> out;
  for (int i = 0; i < kRate * ms / 1000; ++i) {
    const auto s = static_cast<opus_int16>(16384 * std::sin(2 * M_PI * 440 * (start + i) / double(kRate)));
    out.push_back(s);
    out.push_back(s);
  }
  return out;
}

TEST_F(PulseAudio, PlaysA440HzToneHeardOnTheMonitorInPcmAndOpus) {
  const std::size_t threads_before = thread_count();
  for (const bool use_opus : {false, true}) {
    SCOPED_TRACE(use_opus ? "Opus" : "PCM");
    auto backend = RdpsndBackend::create();
    // With a server and a default sink every candidate passes.
    ASSERT_EQ(backend->get_formats().size(), 9u);
    const auto format = backend->get_formats()[use_opus ? 0 : 1];

    MonitorRecorder recorder(3.0);
    ASSERT_TRUE(recorder.wait_started());
    OpusEncoder* encoder = nullptr;
    if (use_opus) {
      int err = 0;
      encoder = opus_encoder_create(kRate, 2, OPUS_APPLICATION_AUDIO, &err);
      ASSERT_EQ(err, OPUS_OK);
    }
    // 1.5 s of sound in 20 ms waves at the pace a server sends them.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 75; ++i) {
      const auto pcm = tone(i * 960, 20);
      std::vector<std::uint8_t> data;
      if (use_opus) {
        data.resize(4000);
        const int len = opus_encode(encoder, pcm.data(), 960, data.data(), static_cast<opus_int32>(data.size()));
        ASSERT_GT(len, 0);
        data.resize(static_cast<std::size_t>(len));
      } else {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(pcm.data());
        data.assign(bytes, bytes + pcm.size() * 2);
      }
      backend->wave(format, 0, std::move(data));
      std::this_thread::sleep_until(start + (i + 1) * 20ms);
    }
    if (encoder != nullptr) {
      opus_encoder_destroy(encoder);
    }
    const auto heard = measure(recorder.finish());
    backend.reset();
    EXPECT_GT(heard.samples, std::size_t{kRate});  // more than a second of the tone
    EXPECT_NEAR(heard.frequency, 440, 10);
    EXPECT_NEAR(heard.rms, 16384 / std::sqrt(2.0), 2000);
  }
  // Every stream, decoding and main-loop thread has ended.
  EXPECT_EQ(thread_count(), threads_before);
}

TEST_F(PulseAudio, CapturesTheSineSource) {
  const std::size_t threads_before = thread_count();
  auto backend = RdpeaiCaptureBackend::create();
  std::mutex mutex;
  std::vector<std::int16_t> captured;
  std::size_t packets = 0;
  const auto format = backend->supported_formats()[0];  // 48 kHz mono
  ASSERT_EQ(format.n_samples_per_sec, 48000u);
  ASSERT_EQ(backend->open(format, format, 1920,
                          [&](std::vector<std::uint8_t> packet) {
                            std::lock_guard guard(mutex);
                            EXPECT_EQ(packet.size(), 1920u);
                            ++packets;
                            for (std::size_t i = 0; i + 1 < packet.size(); i += 2) {
                              captured.push_back(static_cast<std::int16_t>(packet[i] | (packet[i + 1] << 8)));
                            }
                          }),
            0u);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    {
      std::lock_guard guard(mutex);
      if (packets >= 50 || std::chrono::steady_clock::now() > deadline) {
        break;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  backend->close();
  EXPECT_FALSE(backend->capturing());
  std::lock_guard guard(mutex);
  ASSERT_GE(packets, 50u);
  const auto heard = measure(captured);
  EXPECT_NEAR(heard.frequency, 880, 10);
  EXPECT_GT(heard.rms, 2000);
  backend.reset();
  EXPECT_EQ(thread_count(), threads_before);
}

// The measure of what the monitor heard, on sound made here. A loaded machine drops out: the tone
// stops at one phase and comes back at another after a gap, long or shorter than half a
// millisecond, and the sink's resampler rings around both edges (as recorded from the null sink's
// monitor under load). None of that changes the pitch heard, and a wrong pitch still shows.
TEST(ToneMeasure, PitchOfTheSoundingStretchesWhateverTheDropouts) {
  struct Case {
    const char* name;
    double frequency;
    int dropouts;
  };
  const Case cases[] = {
      {"a clean tone", 440, 0},
      {"a tone with dropouts", 440, 40},
      {"a higher tone with dropouts", 460, 40},
      {"a lower tone with dropouts", 425, 40},
  };
  for (const auto& c : cases) {
    std::vector<std::int16_t> heard(kRate / 5, 0);  // the monitor before the stream starts
    std::uint32_t random = 12345;
    auto next = [&](std::uint32_t bound) {
      random = random * 1664525u + 1013904223u;
      return (random >> 8) % bound;
    };
    // Ringing at an edge: decaying, alternating, at most a few percent of the step.
    auto ring = [&](double step, bool after) {
      std::vector<std::int16_t> out;
      for (int k = 0; k < 6; ++k) out.push_back(static_cast<std::int16_t>(step * (k % 2 ? -0.05 : 0.04) / (k + 1)));
      if (!after) std::reverse(out.begin(), out.end());
      return out;
    };
    double phase = 0;
    const int total = 3 * kRate;
    const int stretch = c.dropouts > 0 ? total / (c.dropouts + 1) : total;
    for (int at = 0; at < total;) {
      const int length =
          std::min(total - at, stretch / 2 + static_cast<int>(next(static_cast<std::uint32_t>(stretch))));
      std::int16_t s = 0;
      for (int i = 0; i < length; ++i, phase += 2 * M_PI * c.frequency / kRate) {
        s = static_cast<std::int16_t>(16384 * std::sin(phase));
        heard.push_back(s);
      }
      at += length;
      if (c.dropouts == 0 || at >= total) break;
      for (auto r : ring(s, true)) heard.push_back(r);
      // Half the gaps shorter than half a millisecond; the tone comes back at another phase.
      const std::size_t gap = next(2) ? 4 + next(16) : kRate / 1000 + next(kRate / 50);
      heard.insert(heard.end(), gap, 0);
      phase += 2 * M_PI * next(1000) / 1000.0;
      for (auto r : ring(16384 * std::sin(phase), false)) heard.push_back(r);
    }
    heard.insert(heard.end(), kRate / 5, 0);
    const auto tone = measure(heard);
    EXPECT_NEAR(tone.frequency, c.frequency, 1) << c.name;
    EXPECT_NEAR(tone.rms, 16384 / std::sqrt(2.0), 300) << c.name;
    EXPECT_GT(tone.samples, std::size_t{2 * kRate}) << c.name;
  }
}

TEST(PulseAudioAbsent, NoServerAdvertisesEveryCandidateAndPlaysNothing) {
  setenv("PULSE_SERVER", "unix:/nonexistent/orvex-no-pulse", 1);
  auto backend = RdpsndBackend::create();
  EXPECT_EQ(backend->get_formats().size(), 9u);
  backend->wave(backend->get_formats()[1], 0, std::vector<std::uint8_t>(1920, 0));
  backend->close();
  EXPECT_FALSE(backend->streaming());
  auto capture = RdpeaiCaptureBackend::create();
  const auto format = capture->supported_formats()[0];
  EXPECT_EQ(capture->open(format, format, 1920, [](std::vector<std::uint8_t>) {}), 0x80004005u);
}

}  // namespace
}  // namespace tessel::rdpsnd_native
