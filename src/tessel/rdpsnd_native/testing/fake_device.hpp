// A device layer for tests: configurable devices and failures, and streams the test drives by
// hand (pull a render buffer, deliver captured samples).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "tessel/rdpsnd_native/device.hpp"

namespace tessel::rdpsnd_native::testing {

class FakeDeviceLayer final : public AudioDeviceLayer, public std::enable_shared_from_this<FakeDeviceLayer> {
 public:
  // What the device offers and refuses; set before use.
  bool has_output = true;
  bool has_input = true;
  std::expected<std::vector<OutputConfigRange>, std::string> output_configs =
      std::vector<OutputConfigRange>{{2, 8000, 48000, SampleFormat::I16}};
  std::optional<std::string> refuse_output_build;
  std::optional<std::string> refuse_play;
  std::optional<std::string> refuse_i16;
  std::optional<std::string> refuse_f32;
  // Runs on the asking thread before the output configurations are listed: a test holds a probe here.
  std::function<void()> before_output_configs;

  std::optional<std::string> default_output_device() override;
  DeviceResult<std::vector<OutputConfigRange>> supported_output_configs() override;
  DeviceResult<std::string> default_output_config() override;
  DeviceResult<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                                 OutputCallback data, ErrorCallback error) override;
  std::optional<std::string> default_input_device() override;
  DeviceResult<std::unique_ptr<AudioStream>> build_input_stream_i16(const StreamConfig& config, InputCallbackI16 data,
                                                                    ErrorCallback error) override;
  DeviceResult<std::unique_ptr<AudioStream>> build_input_stream_f32(const StreamConfig& config, InputCallbackF32 data,
                                                                    ErrorCallback error) override;

  // Streams built and not yet dropped.
  int live_streams() const { return live_.load(); }
  int streams_built() const { return built_.load(); }
  std::optional<StreamConfig> last_config() const;
  std::optional<SampleFormat> last_format() const;

  // Runs the render callback of the playing output stream over `size` bytes; empty when none plays.
  std::optional<std::vector<std::uint8_t>> render(std::size_t size);
  // Delivers samples to the playing input stream; false when none plays.
  bool capture_i16(std::span<const std::int16_t> samples);
  bool capture_f32(std::span<const float> samples);

 private:
  class Stream;
  friend class Stream;

  mutable std::mutex mutex_;
  std::atomic<int> live_{0};
  std::atomic<int> built_{0};
  std::optional<StreamConfig> last_config_;
  std::optional<SampleFormat> last_format_;
  Stream* playing_output_ = nullptr;
  Stream* playing_input_ = nullptr;
};

}  // namespace tessel::rdpsnd_native::testing
