// Audio on one core, per second of sound: Opus 48 kHz stereo from packet to the render callback
// (decode, ring, render pulls of 10 ms at full and at half volume), PCM the same way without decoding, and
// capture from 10 ms device slices to packets handed to the sink. Reports "x real time" (seconds
// of sound per second of CPU) and "of memcpy" (the rate as a fraction of one memcpy of the same
// bytes, timed in the same run).
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "memcpy_reference.hpp"
#include "tessel/rdpsnd_native/capture.hpp"
#include "tessel/rdpsnd_native/playback.hpp"

namespace {

using namespace tessel::rdpsnd_native;
using Clock = std::chrono::steady_clock;
constexpr int kRate = 48000;
constexpr std::size_t kSecondBytes = kRate * 2 * 2;  // 48 kHz stereo 16-bit
constexpr std::size_t kPull = kSecondBytes / 100;    // 10 ms render buffers

std::vector<std::int16_t> tone_frames(int frames, int channels) {
  std::vector<std::int16_t> out;
  for (int i = 0; i < frames; ++i) {
    const auto s = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 440 * i / double(kRate)));
    for (int c = 0; c < channels; ++c) out.push_back(s);
  }
  return out;
}

// One second of 20 ms Opus packets.
std::vector<std::vector<std::uint8_t>> opus_second() {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(kRate, 2, OPUS_APPLICATION_AUDIO, &err);
  const auto pcm = tone_frames(kRate, 2);
  std::vector<std::vector<std::uint8_t>> packets;
  for (int p = 0; p < 50; ++p) {
    std::vector<std::uint8_t> packet(4000);
    const int len = opus_encode(enc, pcm.data() + p * 960 * 2, 960, packet.data(), 4000);
    packet.resize(static_cast<std::size_t>(len));
    packets.push_back(std::move(packet));
  }
  opus_encoder_destroy(enc);
  return packets;
}

RxBuffer render_state(std::uint32_t volume) {
  return RxBuffer{std::make_shared<ByteRing>(kSecondBytes / 2), std::make_shared<std::atomic<std::uint32_t>>(volume), 0,
                  16, 2};
}

void BM_OpusToRender(benchmark::State& state) {
  const auto packets = opus_second();
  auto decoder = OpusPacketDecoder::create(kRate, 2).value();
  auto rx = render_state(static_cast<std::uint32_t>(state.range(0)));
  std::vector<std::uint8_t> out(kPull);
  const auto start = Clock::now();
  for (auto _ : state) {
    for (const auto& packet : packets) {
      rx.ring->push(decoder.decode(packet).value());
      rx.fill(out);
      rx.fill(out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["x real time"] = static_cast<double>(state.iterations()) / seconds;
  report_memcpy_fraction(state, kSecondBytes, seconds);
}
// Argument: the channel volume word (full, and half on both channels).
BENCHMARK(BM_OpusToRender)->Arg(0xFFFFFFFF)->Arg(0x80008000)->Unit(benchmark::kMillisecond);

void BM_PcmToRender(benchmark::State& state) {
  const auto pcm = tone_frames(kRate, 2);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(pcm.data());
  auto rx = render_state(static_cast<std::uint32_t>(state.range(0)));
  std::vector<std::uint8_t> out(kPull);
  const auto start = Clock::now();
  for (auto _ : state) {
    for (std::size_t at = 0; at < kSecondBytes; at += 2 * kPull) {
      rx.ring->push(std::span(bytes + at, 2 * kPull));
      rx.fill(out);
      rx.fill(out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["x real time"] = static_cast<double>(state.iterations()) / seconds;
  report_memcpy_fraction(state, kSecondBytes, seconds);
}
BENCHMARK(BM_PcmToRender)->Arg(0xFFFFFFFF)->Arg(0x80008000)->Unit(benchmark::kMicrosecond);

void BM_CaptureToPackets(benchmark::State& state) {
  // Mono 48 kHz, 20 ms packets, as the audio input channel asks by default.
  const auto slice = tone_frames(kRate / 100, 1);
  RdpeaiCaptureBackend::SinkCell cell;
  std::size_t sent = 0;
  cell.state =
      RdpeaiCaptureBackend::SinkState{{}, [&](std::vector<std::uint8_t> packet) { sent += packet.size(); }, 1920};
  cell.state->buffer.reserve(2 * 1920);
  const auto start = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      RdpeaiCaptureBackend::push_i16_samples(cell, slice);
    }
  }
  benchmark::DoNotOptimize(sent);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["x real time"] = static_cast<double>(state.iterations()) / seconds;
  report_memcpy_fraction(state, kRate * 2, seconds);
}
BENCHMARK(BM_CaptureToPackets)->Unit(benchmark::kMicrosecond);

}  // namespace
