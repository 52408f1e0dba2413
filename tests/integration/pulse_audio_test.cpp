// Playback and capture against a private PulseAudio (pulse_fixture.sh): what is played is read back
// from the null sink's monitor and checked for its tone and level; the sine source is the
// microphone. Skips with the fixture's reason when no server could be started.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tessel/rdpsnd_native/capture.hpp"
#include "tessel/rdpsnd_native/playback.hpp"

namespace tessel::rdpsnd_native {
namespace {

using namespace std::chrono_literals;

constexpr int kRate = 48000;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

struct Tone {
  double frequency = 0;
  double rms = 0;
  std::size_t samples = 0;
};

// The tone of the loud part of `samples` (mono): frequency from the rising zero crossings, RMS level,
// both over the samples that sound. On a loaded machine the sound server may run dry for a moment and
// play silence; such gaps (runs of at least half a millisecond near zero, which a 440 Hz tone at this
// level never has) are left out of the measure instead of counting as a lower pitch.
Tone measure(const std::vector<std::int16_t>& samples) {
  std::size_t first = samples.size();
  std::size_t last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) > 2000) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first >= last) {
    return {};
  }
  // Leave out the edges, where the stream starts and stops.
  const std::size_t margin = (last - first) / 10;
  first += margin;
  last -= margin;
  constexpr std::size_t kGap = kRate / 2000;
  std::vector<bool> silent(samples.size(), false);
  for (std::size_t i = first; i <= last;) {
    std::size_t j = i;
    while (j <= last && std::abs(samples[j]) < 500) ++j;
    if (j - i >= kGap)
      std::fill(silent.begin() + static_cast<std::ptrdiff_t>(i), silent.begin() + static_cast<std::ptrdiff_t>(j), true);
    i = j == i ? i + 1 : j;
  }
  std::size_t crossings = 0;
  std::size_t sounding = 0;
  double energy = 0;
  for (std::size_t i = first + 1; i <= last; ++i) {
    if (silent[i] || silent[i - 1]) continue;
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      ++crossings;
    }
    energy += double(samples[i]) * samples[i];
    ++sounding;
  }
  if (sounding == 0) return {};
  const double n = double(sounding);
  return Tone{crossings * kRate / n, std::sqrt(energy / n), sounding};
}

class PulseAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* other = std::getenv("ORVEX_PULSE_STATE_DIR");
    const std::string state = other != nullptr ? other : PULSE_STATE_DIR;
    std::ifstream server(state + "/server");
    std::string value;
    if (!(server >> value)) {
      std::ifstream absent(state + "/absent");
      std::string reason;
      std::getline(absent, reason);
      GTEST_SKIP() << "no private PulseAudio: " << (reason.empty() ? "the fixture did not run" : reason);
    }
    setenv("PULSE_SERVER", value.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (state + "/run").c_str(), 1);
    setenv("HOME", (state + "/home").c_str(), 1);
  }
};

// Records the null sink's monitor (mono, 48 kHz) for `seconds` on a thread of its own.
class MonitorRecorder {
 public:
  explicit MonitorRecorder(double seconds) : wanted_(static_cast<std::size_t>(seconds * kRate)) {
    // A short latency on the monitor keeps the idle null sink from sleeping for its longest latency
    // before it first reads a new stream.
    pipe_ = popen(
        "exec parec --raw --latency-msec=20 --format=s16le --rate=48000 --channels=1 -d orvex_null.monitor 2>/dev/null",
        "r");
    thread_ = std::thread([this] {
      std::vector<std::int16_t> chunk(4800);
      while (pipe_ != nullptr && samples_.size() < wanted_) {
        const std::size_t n = std::fread(chunk.data(), sizeof(std::int16_t), chunk.size(), pipe_);
        if (n == 0) {
          break;
        }
        {
          std::lock_guard guard(mutex_);
          samples_.insert(samples_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        }
        started_.notify_all();
      }
      started_.notify_all();
    });
  }
  // Waits until the monitor delivers, with a generous limit.
  bool wait_started() {
    std::unique_lock lock(mutex_);
    return started_.wait_for(lock, 10s, [&] { return !samples_.empty(); });
  }
  std::vector<std::int16_t> finish() {
    thread_.join();
    if (pipe_ != nullptr) {
      pclose(pipe_);
      pipe_ = nullptr;
    }
    return std::move(samples_);
  }
  ~MonitorRecorder() {
    if (thread_.joinable()) {
      finish();
    }
  }

 private:
  std::size_t wanted_;
  FILE* pipe_ = nullptr;
  std::mutex mutex_;
  std::condition_variable started_;
  std::vector<std::int16_t> samples_;
  std::thread thread_;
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
