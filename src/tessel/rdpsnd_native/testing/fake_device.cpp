/*
 * Plays the part of an audio back end that a test drives by hand. A build call records the
 * requested configuration and format, then either returns the configured refusal or a stream
 * holding the caller's callback. play() registers that stream as the playing output or input, and
 * render and the capture calls invoke its callback on the test's own thread. Streams keep the
 * layer alive through a shared_ptr while the layer points back with raw pointers, so a stream
 * unregisters itself when destroyed; mutex_ guards those pointers and the recorded request.
 */
#include "tessel/rdpsnd_native/testing/fake_device.hpp"

namespace tessel::rdpsnd_native::testing {

class FakeDeviceLayer::Stream final : public AudioStream {
 public:
  Stream(std::shared_ptr<FakeDeviceLayer> layer, bool output, OutputCallback out, InputCallbackI16 i16,
         InputCallbackF32 f32)
      : layer_(std::move(layer)), output_(output), out_(std::move(out)), i16_(std::move(i16)), f32_(std::move(f32)) {
    // The counters are atomic, so a stream can be built without taking the mutex.
    ++layer_->live_;
    ++layer_->built_;
  }
  ~Stream() override {
    // Waits for a callback that is running under the same mutex. The mutex is not recursive, so a
    // callback must not destroy or play a stream of this layer.
    std::lock_guard guard(layer_->mutex_);
    // Clears the slot only if it still names this stream: a later stream may have taken it over
    // and must stay registered.
    if (layer_->playing_output_ == this) {
      layer_->playing_output_ = nullptr;
    }
    if (layer_->playing_input_ == this) {
      layer_->playing_input_ = nullptr;
    }
    --layer_->live_;
  }
  std::expected<void, std::string> play() override {
    std::lock_guard guard(layer_->mutex_);
    // A refusal leaves the slot as it was. Otherwise the last stream to play takes the slot, and
    // an earlier one simply stops receiving callbacks.
    if (layer_->refuse_play) {
      return std::unexpected(*layer_->refuse_play);
    }
    (output_ ? layer_->playing_output_ : layer_->playing_input_) = this;
    return {};
  }

  std::shared_ptr<FakeDeviceLayer> layer_;
  bool output_;
  OutputCallback out_;
  InputCallbackI16 i16_;
  InputCallbackF32 f32_;
};

std::optional<std::string> FakeDeviceLayer::default_output_device() {
  return has_output ? std::optional<std::string>("fake-sink") : std::nullopt;
}

DeviceResult<std::vector<OutputConfigRange>> FakeDeviceLayer::supported_output_configs() {
  // Called without the mutex, so a test can block here while other threads go on using the layer.
  if (before_output_configs) before_output_configs();
  return output_configs;
}

DeviceResult<std::string> FakeDeviceLayer::default_output_config() { return std::string("s16le 2ch 48000Hz"); }

DeviceResult<std::unique_ptr<AudioStream>> FakeDeviceLayer::build_output_stream(const StreamConfig& config,
                                                                                SampleFormat format,
                                                                                OutputCallback data, ErrorCallback) {
  {
    // Recorded before the refusal check, so a test can also see what a refused build asked for.
    std::lock_guard guard(mutex_);
    last_config_ = config;
    last_format_ = format;
  }
  if (refuse_output_build) {
    return std::unexpected(*refuse_output_build);
  }
  // shared_from_this needs the layer to be owned by a shared_ptr already. The error callback is
  // dropped, so these streams report no later errors.
  return std::make_unique<Stream>(shared_from_this(), true, std::move(data), nullptr, nullptr);
}

std::optional<std::string> FakeDeviceLayer::default_input_device() {
  return has_input ? std::optional<std::string>("fake-source") : std::nullopt;
}

DeviceResult<std::unique_ptr<AudioStream>> FakeDeviceLayer::build_input_stream_i16(const StreamConfig& config,
                                                                                   InputCallbackI16 data,
                                                                                   ErrorCallback) {
  {
    std::lock_guard guard(mutex_);
    last_config_ = config;
    last_format_ = SampleFormat::I16;
  }
  if (refuse_i16) {
    return std::unexpected(*refuse_i16);
  }
  return std::make_unique<Stream>(shared_from_this(), false, nullptr, std::move(data), nullptr);
}

DeviceResult<std::unique_ptr<AudioStream>> FakeDeviceLayer::build_input_stream_f32(const StreamConfig& config,
                                                                                   InputCallbackF32 data,
                                                                                   ErrorCallback) {
  {
    std::lock_guard guard(mutex_);
    last_config_ = config;
    last_format_ = SampleFormat::F32;
  }
  if (refuse_f32) {
    return std::unexpected(*refuse_f32);
  }
  return std::make_unique<Stream>(shared_from_this(), false, nullptr, nullptr, std::move(data));
}

std::optional<StreamConfig> FakeDeviceLayer::last_config() const {
  std::lock_guard guard(mutex_);
  return last_config_;
}

std::optional<SampleFormat> FakeDeviceLayer::last_format() const {
  std::lock_guard guard(mutex_);
  return last_format_;
}

// The callbacks run under the fake's mutex, which keeps the stream alive meanwhile, as a real
// layer's own lock does.
std::optional<std::vector<std::uint8_t>> FakeDeviceLayer::render(std::size_t size) {
  std::lock_guard guard(mutex_);
  if (playing_output_ == nullptr) {
    return std::nullopt;
  }
  // The non-zero fill lets a test tell bytes the callback left alone from silence it wrote.
  std::vector<std::uint8_t> out(size, 0xAB);
  playing_output_->out_(out);
  return out;
}

bool FakeDeviceLayer::capture_i16(std::span<const std::int16_t> samples) {
  std::lock_guard guard(mutex_);
  // A stream built for f32 has an empty i16 callback, so samples of the wrong format are refused
  // with false.
  if (playing_input_ == nullptr || !playing_input_->i16_) {
    return false;
  }
  playing_input_->i16_(samples);
  return true;
}

bool FakeDeviceLayer::capture_f32(std::span<const float> samples) {
  std::lock_guard guard(mutex_);
  if (playing_input_ == nullptr || !playing_input_->f32_) {
    return false;
  }
  playing_input_->f32_(samples);
  return true;
}

}  // namespace tessel::rdpsnd_native::testing
