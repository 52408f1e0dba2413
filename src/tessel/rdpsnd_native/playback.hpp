// Plays the remote session's sound on the default output device. PCM waves go straight into a
// byte ring that the device's render callback drains; Opus packets are decoded on a thread of
// their own into the same kind of ring. The render callback applies the channel volume and fills
// any shortfall with silence.
//
// Threads per output stream: a stream thread that owns the device stream while it plays, the
// device's render callback and, for Opus, the decoding thread. `close` (and the destructor) stops
// and joins all of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tessel/rdpsnd/client.hpp"
#include "tessel/rdpsnd_native/device.hpp"

namespace tessel::rdpsnd_native {

using rdpsnd::AudioFormat;

// A lock-free single-producer single-consumer byte queue of fixed capacity.
class ByteRing {
 public:
  explicit ByteRing(std::size_t capacity) : buffer_(capacity) {}
  std::size_t capacity() const { return buffer_.size(); }
  // Producer: writes as much of `data` as fits; returns the count written.
  std::size_t push(std::span<const std::uint8_t> data);
  // Consumer: reads up to `out.size()` bytes; returns the count read.
  std::size_t pop(std::span<std::uint8_t> out);
  std::size_t available() const {
    return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
  }

 private:
  std::vector<std::uint8_t> buffer_;
  std::atomic<std::size_t> write_{0};
  std::atomic<std::size_t> read_{0};
};

// The ring's capacity for a stream: half a second at the format's average rate, at least 4096.
std::size_t ring_capacity(const AudioFormat& format);

// The candidate formats, in order of preference.
std::vector<AudioFormat> candidate_output_formats();

// The candidates the default output device can play.
std::vector<AudioFormat> build_output_formats(AudioDeviceLayer& device);

// Scales the samples of `buffer` by the channel volumes (0xFFFF is full); `counter` counts the
// samples seen since the stream began and tells which channel a sample belongs to.
void apply_volume(std::span<std::uint8_t> buffer, std::uint16_t bits_per_sample, std::uint16_t channels,
                  std::uint16_t left, std::uint16_t right, std::uint64_t& counter);

// The render callback's state.
struct RxBuffer {
  std::shared_ptr<ByteRing> ring;
  std::shared_ptr<std::atomic<std::uint32_t>> volume;
  std::uint64_t counter = 0;
  std::uint16_t bits_per_sample = 16;
  std::uint16_t channels = 2;

  // Fills `out` from the ring, scaled, and the rest with silence. No allocation, no lock.
  void fill(std::span<std::uint8_t> out);
};

// Opus packets waiting for the decoding thread: at most half a second of sound; beyond it the
// oldest packets are dropped.
class OpusQueue {
 public:
  explicit OpusQueue(std::uint32_t sample_rate) : limit_samples_(sample_rate / 2) {}
  // Queues a packet of `samples` samples per channel; returns how many older packets were dropped.
  std::size_t push(std::vector<std::uint8_t> packet, std::uint32_t samples);
  // Waits for the next packet; empty once closed.
  std::optional<std::vector<std::uint8_t>> pop();
  void close();
  std::uint64_t queued_samples() const;

 private:
  struct Entry {
    std::vector<std::uint8_t> packet;
    std::uint32_t samples;
  };
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Entry> entries_;
  std::uint64_t samples_ = 0;
  std::uint64_t limit_samples_;
  bool closed_ = false;
};

// One Opus stream's decoder: a packet in, interleaved little-endian 16-bit samples out.
class OpusPacketDecoder {
 public:
  // Rates libopus accepts: 8, 12, 16, 24 and 48 kHz; 1 or 2 channels.
  static std::expected<OpusPacketDecoder, std::string> create(std::uint32_t sample_rate, std::uint16_t channels);
  // The decoded bytes, valid until the next call; a packet the decoder refuses is an error.
  std::expected<std::span<const std::uint8_t>, std::string> decode(std::span<const std::uint8_t> packet);

 private:
  struct Deleter {
    void operator()(void* decoder) const;
  };
  OpusPacketDecoder(void* decoder, std::uint16_t channels) : decoder_(decoder), channels_(channels) {}
  std::unique_ptr<void, Deleter> decoder_;
  std::uint16_t channels_;
  std::vector<std::int16_t> pcm_;
};

class RdpsndBackend final : public rdpsnd::RdpsndClientHandler {
 public:
  // How long `get_formats` waits for a device that has not answered yet.
  static constexpr std::chrono::milliseconds kFormatProbeWait{500};

  // Starts asking the device for its output formats on a thread of its own: the answer is ready
  // long before the server's formats arrive, and the question (a round trip to the sound server,
  // a connection first) stays off the session's thread.
  explicit RdpsndBackend(std::shared_ptr<AudioDeviceLayer> device,
                         std::chrono::milliseconds probe_wait = kFormatProbeWait);
  // On the PulseAudio layer of this process.
  static std::unique_ptr<RdpsndBackend> create();
  ~RdpsndBackend() override;
  RdpsndBackend(const RdpsndBackend&) = delete;
  RdpsndBackend& operator=(const RdpsndBackend&) = delete;

  std::string debug() const override;
  std::uint32_t get_flags() const override { return 0x2; }
  // The candidates the device can play (`build_output_formats`). A device that has not answered
  // yet is waited for up to `probe_wait`, once; past that, every candidate is offered, as when
  // there is no device to ask (the sound server converts whatever it is given).
  std::span<const AudioFormat> get_formats() const override;
  void wave(const AudioFormat& format, std::uint32_t timestamp, std::vector<std::uint8_t> data) override;
  void set_volume(rdpsnd::VolumePdu volume) override;
  void set_pitch(rdpsnd::PitchPdu pitch) override;
  void close() override;

  const std::optional<AudioFormat>& active_format() const { return active_format_; }
  bool streaming() const { return stream_thread_.joinable(); }
  // The stream thread has ended on its own (its output stream failed); the next wave starts over.
  bool stream_failed() const { return stream_thread_.joinable() && stream_finished_->load(); }
  std::uint32_t volume() const { return volume_->load(); }
  // Opus packets dropped since creation: refused by the decoder or pushed out of a full queue.
  std::uint64_t dropped_opus_packets() const { return opus_dropped_->load(); }
  // The device has answered which formats it plays.
  bool formats_probed() const;

 private:
  struct OpusIngest;
  bool start_stream(const AudioFormat& format);

  std::shared_ptr<AudioDeviceLayer> device_;
  std::thread stream_thread_;
  std::shared_ptr<std::atomic<bool>> stream_ended_;
  std::shared_ptr<std::atomic<bool>> stream_finished_;
  std::shared_ptr<ByteRing> pcm_ring_;
  std::unique_ptr<OpusIngest> opus_;
  std::optional<AudioFormat> active_format_;
  std::shared_ptr<std::atomic<std::uint32_t>> volume_;
  std::shared_ptr<std::atomic<std::uint64_t>> opus_dropped_;
  // The probe's answer: written once by the probe thread under `probe_mutex_`.
  mutable std::mutex probe_mutex_;
  mutable std::condition_variable probe_done_;
  std::vector<AudioFormat> probed_formats_;
  bool formats_probed_ = false;
  mutable bool probe_waited_ = false;
  std::chrono::milliseconds probe_wait_;
  std::vector<AudioFormat> unprobed_formats_;
  std::thread probe_thread_;
};

}  // namespace tessel::rdpsnd_native
