// The private PulseAudio of the audio tests (pulse_fixture.sh): reaching it, recording its null
// sink's monitor, and measuring the tone heard there.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessel::live {

inline constexpr int kMonitorRate = 48000;

// Points this process at the fixture's server (state folder `state`); false with the reason when
// the fixture has none.
inline bool use_private_pulse(const std::string& state, std::string& why) {
  std::ifstream server(state + "/server");
  std::string value;
  if (!(server >> value)) {
    std::ifstream absent(state + "/absent");
    std::getline(absent, why);
    if (why.empty()) why = "the fixture did not run";
    return false;
  }
  setenv("PULSE_SERVER", value.c_str(), 1);
  setenv("PULSE_RUNTIME_PATH", (state + "/run").c_str(), 1);
  setenv("HOME", (state + "/home").c_str(), 1);
  return true;
}

inline std::size_t thread_count() {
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

// The tone of the loud part of `samples` (mono): its frequency and RMS level over the samples that
// sound. On a loaded machine the sound server may run dry for a moment and play silence; such gaps
// (runs of at least half a millisecond near zero, which a tone at this level never has) are left out
// of the measure instead of counting as a lower pitch.
//
// The pitch is taken from whole periods inside each sounding stretch: the time from a stretch's
// first rising zero crossing to its last, over the periods between them. The edges of a dropout are
// no part of it: where the tone stops and starts again at another phase, the resampler's ringing
// crosses zero several times at small amplitude, and a part of a period at either side of the gap
// would count as a whole one. A crossing counts only once the signal has swung from below -h to
// above +h (h a quarter of the peak), so ringing and short glitches never count, and its time is
// interpolated between the samples around zero.
inline Tone measure(const std::vector<std::int16_t>& samples) {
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
  constexpr std::size_t kGap = kMonitorRate / 2000;
  std::vector<bool> silent(samples.size(), false);
  int peak = 0;
  for (std::size_t i = first; i <= last;) {
    std::size_t j = i;
    while (j <= last && std::abs(samples[j]) < 500) ++j;
    if (j - i >= kGap)
      std::fill(silent.begin() + static_cast<std::ptrdiff_t>(i), silent.begin() + static_cast<std::ptrdiff_t>(j), true);
    if (j == i) peak = std::max(peak, std::abs(int{samples[i]}));
    i = j == i ? i + 1 : j;
  }
  const int hysteresis = peak / 4;
  std::size_t sounding = 0;
  double energy = 0;
  // Whole periods and the time they span, summed over the sounding stretches.
  std::size_t periods = 0;
  double span = 0;
  // The current stretch: its crossings so far, the first and the last.
  std::size_t crossings = 0;
  double first_crossing = 0;
  double last_crossing = 0;
  bool below = false;  // the signal has been below -h since the last crossing counted
  std::size_t last_negative = 0;
  auto end_stretch = [&] {
    if (crossings >= 2) {
      periods += crossings - 1;
      span += last_crossing - first_crossing;
    }
    crossings = 0;
    below = false;
  };
  for (std::size_t i = first; i <= last; ++i) {
    if (silent[i]) {
      end_stretch();
      continue;
    }
    const int s = samples[i];
    energy += double(s) * s;
    ++sounding;
    if (s < 0) last_negative = i;
    if (s < -hysteresis) {
      below = true;
    } else if (below && s > hysteresis) {
      // Every sample after `last_negative` up to here is at or above zero: the crossing lies
      // between it and the next.
      const double a = samples[last_negative];
      const double b = samples[last_negative + 1];
      const double at = double(last_negative) + (-a) / (b - a);
      if (crossings++ == 0) first_crossing = at;
      last_crossing = at;
      below = false;
    }
  }
  end_stretch();
  if (sounding == 0 || span <= 0) return {};
  const double n = double(sounding);
  return Tone{double(periods) * kMonitorRate / span, std::sqrt(energy / n), sounding};
}

// Records the null sink's monitor (mono, 48 kHz) for `seconds` on a thread of its own.
class MonitorRecorder {
 public:
  explicit MonitorRecorder(double seconds) : wanted_(static_cast<std::size_t>(seconds * kMonitorRate)) {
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
      finished_ = true;
      started_.notify_all();
    });
  }
  // Waits until the monitor delivers, with a generous limit.
  bool wait_started() {
    std::unique_lock lock(mutex_);
    return started_.wait_for(lock, std::chrono::seconds(10), [&] { return !samples_.empty(); });
  }
  // The monitor has given all it was asked for, or stopped.
  bool done() const { return finished_; }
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
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace tessel::live
