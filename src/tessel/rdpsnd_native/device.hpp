// The audio device layer: the few things playback and capture need of the host's sound system,
// behind a small interface so that the back ends can be tested with a fake device.
//
// Streams are opened in exactly the format asked for; the sound server converts to the device.
// Data callbacks run on the layer's real-time thread: they must not allocate, lock or block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessel::rdpsnd_native {

enum class SampleFormat : std::uint8_t { U8, I16, F32 };
const char* to_string(SampleFormat f);

// One range of output configurations a device supports.
struct OutputConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  SampleFormat sample_format = SampleFormat::I16;
};

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  // The latency to aim for, in frames; 0 leaves the layer's default.
  std::uint32_t buffer_frames = 0;
  // Shown in the desktop's mixer.
  std::string name;
};

// Fills the device's buffer (interleaved samples as bytes).
using OutputCallback = std::function<void(std::span<std::uint8_t>)>;
using InputCallbackI16 = std::function<void(std::span<const std::int16_t>)>;
using InputCallbackF32 = std::function<void(std::span<const float>)>;
using ErrorCallback = std::function<void(const std::string&)>;

// A built stream. Dropping it stops it: no callback runs once the destructor has returned.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual std::expected<void, std::string> play() = 0;
};

template <class T>
using DeviceResult = std::expected<T, std::string>;

class AudioDeviceLayer {
 public:
  virtual ~AudioDeviceLayer() = default;

  // The default output device's name; absent when there is none (or no sound server).
  virtual std::optional<std::string> default_output_device() = 0;
  virtual DeviceResult<std::vector<OutputConfigRange>> supported_output_configs() = 0;
  // Only logged.
  virtual DeviceResult<std::string> default_output_config() = 0;
  virtual DeviceResult<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config,
                                                                         SampleFormat format, OutputCallback data,
                                                                         ErrorCallback error) = 0;

  virtual std::optional<std::string> default_input_device() = 0;
  virtual DeviceResult<std::unique_ptr<AudioStream>> build_input_stream_i16(const StreamConfig& config,
                                                                            InputCallbackI16 data,
                                                                            ErrorCallback error) = 0;
  virtual DeviceResult<std::unique_ptr<AudioStream>> build_input_stream_f32(const StreamConfig& config,
                                                                            InputCallbackF32 data,
                                                                            ErrorCallback error) = 0;
};

// The PulseAudio layer of this process: one connection and one main-loop thread, shared while
// anyone holds it and shut down when the last holder lets go.
std::shared_ptr<AudioDeviceLayer> pulse_device_layer();

}  // namespace tessel::rdpsnd_native
