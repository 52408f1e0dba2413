// Captures the default input device for the audio input channel: 16-bit PCM in the format the
// server asks for, cut into packets of the size fixed at open and handed to the channel's sink.
//
// One worker thread per open capture owns the device stream; the device's data callback appends
// samples and cuts packets under the sink-state mutex, and calls the sink with the mutex released.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tessel/rdpeai/client.hpp"
#include "tessel/rdpsnd_native/device.hpp"

namespace tessel::rdpsnd_native {

using rdpsnd::AudioFormat;

// PCM, or WAVE_FORMAT_EXTENSIBLE whose SubFormat is PCM.
bool is_pcm(const AudioFormat& format);

std::vector<AudioFormat> capture_formats();

// Splits whole packets off the front of `buffer`, in capture order; the remainder stays.
std::vector<std::vector<std::uint8_t>> take_capture_packets(std::vector<std::uint8_t>& buffer, std::size_t packet_size);

class RdpeaiCaptureBackend final : public rdpeai::RdpeaiCaptureHandler {
 public:
  static constexpr std::uint32_t kOk = 0;
  static constexpr std::uint32_t kFail = 0x80004005;
  static constexpr std::size_t kMaxPacketSize = 192000;

  explicit RdpeaiCaptureBackend(std::shared_ptr<AudioDeviceLayer> device);
  static std::unique_ptr<RdpeaiCaptureBackend> create();
  ~RdpeaiCaptureBackend() override;
  RdpeaiCaptureBackend(const RdpeaiCaptureBackend&) = delete;
  RdpeaiCaptureBackend& operator=(const RdpeaiCaptureBackend&) = delete;

  std::span<const AudioFormat> supported_formats() const override { return formats_; }
  std::uint32_t open(const AudioFormat& capture_format, const AudioFormat& encode_format, std::size_t packet_size,
                     rdpeai::PacketSink sink) override;
  bool set_format(const AudioFormat& format, std::size_t packet_size) override;
  void close() override;

  const std::optional<AudioFormat>& current_format() const { return current_format_; }
  bool capturing() const { return worker_.joinable(); }

  struct SinkState {
    std::vector<std::uint8_t> buffer;
    rdpeai::PacketSink sink;
    std::size_t packet_size = 0;
  };
  struct SinkCell {
    std::mutex mutex;
    std::optional<SinkState> state;
  };

  // The device callback's work on one delivered slice.
  static void push_i16_samples(SinkCell& cell, std::span<const std::int16_t> samples);
  static void push_f32_samples(SinkCell& cell, std::span<const float> samples);

 private:
  std::expected<void, std::string> start_stream(const AudioFormat& format);
  void stop_worker();
  void clear_sink();

  std::shared_ptr<AudioDeviceLayer> device_;
  std::vector<AudioFormat> formats_;
  std::optional<AudioFormat> current_format_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<SinkCell> sink_;
  std::thread worker_;
};

}  // namespace tessel::rdpsnd_native
