// The audio device layer over PulseAudio (also served by PipeWire desktops): one threaded main
// loop and one context, streams in the exact format asked for with the latency adjusted to the
// target. Every call into libpulse outside its own thread holds the main loop's lock.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "tessel/rdpsnd_native/device.hpp"

namespace tessel::rdpsnd_native {

// The return after the switch covers a value outside the enumerators.
const char* to_string(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::F32:
      return "F32";
  }
  return "?";
}

namespace {

constexpr const char* kApplicationName = "Orvex Client";
// Playback aims at about 40 ms queued in the server.
constexpr std::uint32_t kPlaybackLatencyMs = 40;

// The 16-bit and float formats are fixed as little-endian instead of following the host. A value
// outside the enumerators becomes PA_SAMPLE_INVALID, which build() then refuses through
// pa_sample_spec_valid().
pa_sample_format_t pa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8:
      return PA_SAMPLE_U8;
    case SampleFormat::I16:
      return PA_SAMPLE_S16LE;
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32LE;
  }
  return PA_SAMPLE_INVALID;
}

// Holds the main loop's lock for a scope. It must not be used from a libpulse callback: those run
// on the loop's own thread, which already holds the lock. The loop must outlive the scope, so
// disconnect() closes its scope before it frees the loop.
class Lock {
 public:
  explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Lock() { pa_threaded_mainloop_unlock(loop_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Declared ahead because the stream holds a pointer to its layer while the layer uses
// PulseStream::Direction. The stream's methods are defined after both classes for the same reason.
class PulseLayer;

// One playback or record stream. build() creates it unconnected, play() connects it, and from then
// on the static callbacks run on the main loop's thread with the loop's lock held.
class PulseStream final : public AudioStream {
 public:
  enum class Direction : std::uint8_t { Playback, Record };

  PulseStream(std::shared_ptr<PulseLayer> layer, pa_stream* stream, Direction direction, pa_buffer_attr attr,
              SampleFormat format, OutputCallback output, InputCallbackI16 input_i16, InputCallbackF32 input_f32,
              ErrorCallback error);
  ~PulseStream() override;
  std::expected<void, std::string> play() override;

 private:
  static void on_state(pa_stream* s, void* self);
  static void on_write(pa_stream* s, std::size_t nbytes, void* self);
  static void on_read(pa_stream* s, std::size_t nbytes, void* self);

  // Keeps the main loop and context alive as long as the stream. It is released after the
  // destructor's body, when the loop's lock has been let go; the last reference may stop the loop,
  // which must not happen under that lock.
  std::shared_ptr<PulseLayer> layer_;
  // The stream owns this reference and gives it back in the destructor.
  pa_stream* stream_;
  Direction direction_;
  pa_buffer_attr attr_;
  SampleFormat format_;
  // build() receives just one of these three data callbacks filled, the one that matches the
  // direction and format; the other two stay empty.
  OutputCallback output_;
  InputCallbackI16 input_i16_;
  InputCallbackF32 input_f32_;
  ErrorCallback error_;
  // Set by play() once the stream is ready. It splits the reporting of failures: before that point
  // play() returns the error, afterwards on_state() hands it to error_.
  bool connected_ = false;
};

// Must be owned by a shared_ptr, because build() calls shared_from_this() to give each stream a
// share in the layer. The connection is made on demand, not in the constructor.
class PulseLayer final : public AudioDeviceLayer, public std::enable_shared_from_this<PulseLayer> {
 public:
  PulseLayer() = default;
  // Streams hold a share in the layer, so none is left when this runs.
  ~PulseLayer() override { disconnect(); }
  PulseLayer(const PulseLayer&) = delete;
  PulseLayer& operator=(const PulseLayer&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }

  std::optional<std::string> default_output_device() override { return default_device(true); }
  std::optional<std::string> default_input_device() override { return default_device(false); }

  DeviceResult<std::vector<OutputConfigRange>> supported_output_configs() override {
    // Covers both a missing server and a server without a default sink, since default_device()
    // returns nothing in either case.
    if (!default_device(true)) {
      return std::unexpected(std::string("no PulseAudio server or default sink"));
    }
    // The server converts any layout and rate to the sink.
    return std::vector<OutputConfigRange>{
        OutputConfigRange{PA_CHANNELS_MAX, 1, PA_RATE_MAX, SampleFormat::I16},
        OutputConfigRange{PA_CHANNELS_MAX, 1, PA_RATE_MAX, SampleFormat::U8},
        OutputConfigRange{PA_CHANNELS_MAX, 1, PA_RATE_MAX, SampleFormat::F32},
    };
  }

  DeviceResult<std::string> default_output_config() override {
    auto info = server_info();
    if (!info) {
      return std::unexpected(std::string("no PulseAudio server"));
    }
    char text[PA_SAMPLE_SPEC_SNPRINT_MAX];
    // This describes the server's default sample specification, not the format of a particular
    // sink.
    pa_sample_spec_snprint(text, sizeof text, &info->spec);
    return std::string(text);
  }

  DeviceResult<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                                 OutputCallback data, ErrorCallback error) override {
    // tlength stays zero here and is filled in by build(), which knows the frame size. The fields
    // set to -1 leave the choice to the server.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // The render callback always fills what is asked (with silence when the ring is empty), so
    // the server need not wait for a pre-buffer: playback starts at once and never pauses.
    attr.prebuf = 0;
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    return build(config, format, PulseStream::Direction::Playback, attr, std::move(data), {}, {}, std::move(error));
  }

  DeviceResult<std::unique_ptr<AudioStream>> build_input_stream_i16(const StreamConfig& config, InputCallbackI16 data,
                                                                    ErrorCallback error) override {
    // Only the 16-bit slot is filled. on_read() picks the callback by format, so format and slot
    // must be changed together.
    return build(config, SampleFormat::I16, PulseStream::Direction::Record, record_attr(), {}, std::move(data), {},
                 std::move(error));
  }

  DeviceResult<std::unique_ptr<AudioStream>> build_input_stream_f32(const StreamConfig& config, InputCallbackF32 data,
                                                                    ErrorCallback error) override {
    return build(config, SampleFormat::F32, PulseStream::Direction::Record, record_attr(), {}, {}, std::move(data),
                 std::move(error));
  }

 private:
  struct ServerInfo {
    std::string default_sink;
    std::string default_source;
    pa_sample_spec spec{};
    // Tells an answered request from one that ended without its callback, for example because the
    // connection failed.
    bool done = false;
  };

  static pa_buffer_attr record_attr() {
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // The server picks the fragment size unless build() replaces it with the caller's buffer size.
    attr.fragsize = static_cast<std::uint32_t>(-1);
    return attr;
  }

  static void on_context_state(pa_context*, void* self) {
    // Wakes whichever thread waits on the loop, in ensure_connected() or server_info(), so that it
    // looks at the state again.
    pa_threaded_mainloop_signal(static_cast<PulseLayer*>(self)->loop_, 0);
  }

  static void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    auto* out = static_cast<std::pair<PulseLayer*, ServerInfo*>*>(userdata);
    // A null info means the request failed. done is still set so that the waiting thread goes on;
    // the names stay empty and default_device() returns nothing. The strings are copied because
    // libpulse owns them only for the length of the callback.
    if (info != nullptr) {
      out->second->default_sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
      out->second->default_source = info->default_source_name != nullptr ? info->default_source_name : "";
      out->second->spec = info->sample_spec;
    }
    out->second->done = true;
    pa_threaded_mainloop_signal(out->first->loop_, 0);
  }

  // Connects on first use; a failed connection is tried again at the next call.
  bool ensure_connected() {
    // Both callers, server_info() and build(), hold mutex_, so two threads cannot set up the
    // connection at once.
    if (context_ != nullptr) {
      if (pa_context_get_state(context_) == PA_CONTEXT_READY) {
        return true;
      }
      // Streams still refer to this main loop: the connection is not replaced under them.
      if (live_streams_.load() > 0) {
        return false;
      }
      // Clears the dead context and its loop, so the steps below start from null pointers.
      disconnect();
    }
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) {
      return false;
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kApplicationName);
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), kApplicationName, props);
    // The context keeps its own copy of the properties, so the list can go whether or not the
    // context was made.
    pa_proplist_free(props);
    if (context_ == nullptr) {
      pa_threaded_mainloop_free(loop_);
      // Failure has to leave both pointers null: a stale loop would be locked and freed again by
      // disconnect().
      loop_ = nullptr;
      return false;
    }
    // Set before the loop's thread starts, so no lock is needed yet and no state change can be
    // missed.
    pa_context_set_state_callback(context_, &on_context_state, this);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      // The thread never started, so this path skips disconnect() and its stop. The context goes
      // first because it uses the loop's API.
      pa_context_unref(context_);
      context_ = nullptr;
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
      return false;
    }
    bool ready = false;
    {
      // The inner scope ends before disconnect() below, which stops the loop's thread; stopping it
      // with the lock still held would deadlock.
      Lock lock(loop_);
      // A null server name means the user's default server. NOAUTOSPAWN makes a missing server an
      // error instead of starting one.
      if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        for (;;) {
          const pa_context_state_t state = pa_context_get_state(context_);
          if (state == PA_CONTEXT_READY) {
            ready = true;
            break;
          }
          if (!PA_CONTEXT_IS_GOOD(state)) {
            break;
          }
          // Waiting gives up the lock so the loop's thread can make progress, and takes it back
          // before returning. A wake-up promises nothing, hence the fresh look at the state.
          pa_threaded_mainloop_wait(loop_);
        }
      }
    }
    if (!ready) {
      disconnect();
    }
    return ready;
  }

  void disconnect() {
    if (loop_ == nullptr) {
      return;
    }
    {
      Lock lock(loop_);
      if (context_ != nullptr) {
        // Disconnecting changes the context's state, so the callback is removed first and no
        // longer reaches this object during teardown.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
      }
    }
    // Runs after the lock is released, since the stop waits for the loop's thread to finish. Only
    // then can the loop be freed.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

  std::optional<ServerInfo> server_info() {
    // mutex_ is taken before the loop's lock, here and in build(). The layer's own callbacks do
    // not take mutex_, so the loop's thread does not wait for it.
    std::lock_guard guard(mutex_);
    if (!ensure_connected()) {
      return std::nullopt;
    }
    ServerInfo info;
    // Lives on this stack frame; the callback needs the layer to signal the loop and the result to
    // fill in.
    std::pair<PulseLayer*, ServerInfo*> userdata{this, &info};
    Lock lock(loop_);
    pa_operation* op = pa_context_get_server_info(context_, &on_server_info, &userdata);
    if (op == nullptr) {
      return std::nullopt;
    }
    // Two ways out: the callback sets done, or a lost connection cancels the operation and wakes
    // the wait through on_context_state(). In the second case done is still false and the caller
    // gets nothing.
    while (!info.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      pa_threaded_mainloop_wait(loop_);
    }
    pa_operation_unref(op);
    if (!info.done) {
      return std::nullopt;
    }
    return info;
  }

  std::optional<std::string> default_device(bool output) {
    auto info = server_info();
    if (!info) {
      return std::nullopt;
    }
    std::string name = output ? info->default_sink : info->default_source;
    if (name.empty()) {
      return std::nullopt;
    }
    return name;
  }

  DeviceResult<std::unique_ptr<AudioStream>> build(const StreamConfig& config, SampleFormat format,
                                                   PulseStream::Direction direction, pa_buffer_attr attr,
                                                   OutputCallback output, InputCallbackI16 input_i16,
                                                   InputCallbackF32 input_f32, ErrorCallback error) {
    std::lock_guard guard(mutex_);
    if (!ensure_connected()) {
      return std::unexpected(std::string("no PulseAudio server"));
    }
    pa_sample_spec spec{pa_format(format), config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    // The channel count is checked before narrowing counts: the cast keeps eight bits, so 258
    // channels would turn into 2 and pass pa_sample_spec_valid().
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return std::unexpected(std::string("invalid sample specification"));
    }
    const std::uint64_t frame = pa_frame_size(&spec);
    if (direction == PulseStream::Direction::Playback) {
      // Without a requested size the target comes from the latency: 48000 Hz gives 48000 * 40 /
      // 1000 = 1920 frames, 7680 bytes for 16-bit stereo. Rates under 25 Hz would come to zero
      // frames, so at least one is asked for.
      const std::uint64_t frames = config.buffer_frames != 0
                                       ? config.buffer_frames
                                       : std::uint64_t{config.sample_rate} * kPlaybackLatencyMs / 1000;
      attr.tlength = static_cast<std::uint32_t>(std::max<std::uint64_t>(frames, 1) * frame);
    } else if (config.buffer_frames != 0) {
      attr.fragsize = static_cast<std::uint32_t>(std::uint64_t{config.buffer_frames} * frame);
    }
    pa_channel_map map;
    pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kApplicationName);
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, config.name.empty() ? "Remote audio" : config.name.c_str());
    Lock lock(loop_);
    pa_stream* stream = pa_stream_new_with_proplist(
        context_, config.name.empty() ? "Remote audio" : config.name.c_str(), &spec, &map, props);
    pa_proplist_free(props);
    if (stream == nullptr) {
      return std::unexpected(std::string(pa_strerror(pa_context_errno(context_))));
    }
    // The constructor raises live_streams_ while mutex_ is still held, so no other thread can
    // replace the connection between creating the stream and counting it.
    return std::make_unique<PulseStream>(shared_from_this(), stream, direction, attr, format, std::move(output),
                                         std::move(input_i16), std::move(input_f32), std::move(error));
  }

  // The stream's constructor and destructor update live_streams_.
  friend class PulseStream;

  // Guards setting up and replacing the connection. It is not recursive, so code that holds it
  // must not call server_info() or default_device().
  std::mutex mutex_;
  // Atomic because the stream's destructor lowers it without mutex_. Above zero,
  // ensure_connected() keeps even a failed connection, as streams still use its loop.
  std::atomic<int> live_streams_{0};
  // Between calls, this and context_ are either both set or both null.
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

PulseStream::PulseStream(std::shared_ptr<PulseLayer> layer, pa_stream* stream, Direction direction, pa_buffer_attr attr,
                         SampleFormat format, OutputCallback output, InputCallbackI16 input_i16,
                         InputCallbackF32 input_f32, ErrorCallback error)
    : layer_(std::move(layer)),
      stream_(stream),
      direction_(direction),
      attr_(attr),
      format_(format),
      output_(std::move(output)),
      input_i16_(std::move(input_i16)),
      input_f32_(std::move(input_f32)),
      error_(std::move(error)) {
  ++layer_->live_streams_;
}

void PulseStream::on_state(pa_stream*, void* self) {
  auto* stream = static_cast<PulseStream*>(self);
  // A failure while play() is still waiting is skipped here, as play() returns it. The signal
  // below is sent for each state change, because play() sleeps until one arrives.
  if (stream->connected_ && pa_stream_get_state(stream->stream_) == PA_STREAM_FAILED && stream->error_) {
    stream->error_("stream failed");
  }
  pa_threaded_mainloop_signal(stream->layer_->loop(), 0);
}

void PulseStream::on_write(pa_stream* s, std::size_t nbytes, void* self) {
  auto* stream = static_cast<PulseStream*>(self);
  // libpulse may offer less room than was asked for, so the request is served in pieces: of 7680
  // bytes, a first piece of 4096 leaves 3584.
  while (nbytes > 0) {
    void* data = nullptr;
    std::size_t size = nbytes;
    if (pa_stream_begin_write(s, &data, &size) < 0 || data == nullptr || size == 0) {
      return;
    }
    // The output callback must fill the whole span, because all of it is written next. It runs
    // with the loop's lock held, so a slow callback delays the other streams too, and it must not
    // destroy the stream, whose destructor takes that lock.
    stream->output_(std::span<std::uint8_t>(static_cast<std::uint8_t*>(data), size));
    if (pa_stream_write(s, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      return;
    }
    // The minimum keeps the unsigned count from wrapping if the piece was larger than the rest.
    nbytes -= std::min(nbytes, size);
  }
}

void PulseStream::on_read(pa_stream* s, std::size_t, void* self) {
  auto* stream = static_cast<PulseStream*>(self);
  for (;;) {
    const void* data = nullptr;
    std::size_t size = 0;
    // Size zero means nothing is left to read, and then there is nothing to drop. A hole has a
    // size but no data and must still be dropped, or the next peek would return it again.
    if (pa_stream_peek(s, &data, &size) < 0 || size == 0) {
      return;
    }
    // A hole (no data) is skipped; fragments hold whole frames.
    if (data != nullptr) {
      if (stream->format_ == SampleFormat::F32) {
        // The span points into libpulse's buffer and ends with the drop below, so the receiver has
        // to copy what it keeps. Sizes turn from bytes into samples: 1764 bytes are 441 floats or
        // 882 16-bit samples.
        stream->input_f32_(std::span<const float>(static_cast<const float*>(data), size / sizeof(float)));
      } else {
        stream->input_i16_(
            std::span<const std::int16_t>(static_cast<const std::int16_t*>(data), size / sizeof(std::int16_t)));
      }
    }
    pa_stream_drop(s);
  }
}

std::expected<void, std::string> PulseStream::play() {
  // Held from here until the first wait, so a state change cannot slip in between connecting and
  // waiting. It also means play() must not be called from a callback.
  Lock lock(layer_->loop());
  pa_stream_set_state_callback(stream_, &on_state, this);
  int rc = 0;
  if (direction_ == Direction::Playback) {
    pa_stream_set_write_callback(stream_, &on_write, this);
    // A null device name selects the server's default. ADJUST_LATENCY asks the server to fit its
    // own device buffering to the requested size, not just the stream's queue.
    rc = pa_stream_connect_playback(stream_, nullptr, &attr_, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
  } else {
    pa_stream_set_read_callback(stream_, &on_read, this);
    rc = pa_stream_connect_record(stream_, nullptr, &attr_, PA_STREAM_ADJUST_LATENCY);
  }
  if (rc < 0) {
    return std::unexpected(std::string(pa_strerror(pa_context_errno(pa_stream_get_context(stream_)))));
  }
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) {
      // Set under the lock, so on_state() sees it for a later change.
      connected_ = true;
      return {};
    }
    if (!PA_STREAM_IS_GOOD(state)) {
      return std::unexpected(std::string(pa_strerror(pa_context_errno(pa_stream_get_context(stream_)))));
    }
    pa_threaded_mainloop_wait(layer_->loop());
  }
}

PulseStream::~PulseStream() {
  // Waits for a callback in progress to finish. With the callbacks then cleared, the disconnect
  // below cannot reach an object that is being destroyed.
  Lock lock(layer_->loop());
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  // A stream for which play() was never called has nothing to disconnect, only a reference to give
  // back.
  if (pa_stream_get_state(stream_) != PA_STREAM_UNCONNECTED) {
    pa_stream_disconnect(stream_);
  }
  pa_stream_unref(stream_);
  // Lowered while the loop's lock is held: a thread that sees zero and goes on to disconnect()
  // still has to wait for that lock before it tears the loop down.
  --layer_->live_streams_;
}

}  // namespace

std::shared_ptr<AudioDeviceLayer> pulse_device_layer() {
  // Looking up and creating happen under one mutex, so two callers at once share a layer instead
  // of making two.
  static std::mutex mutex;
  // Weak, so the layer and its connection go away with the last user or stream; a later call then
  // makes a new one.
  static std::weak_ptr<PulseLayer> current;
  std::lock_guard guard(mutex);
  auto layer = current.lock();
  if (!layer) {
    layer = std::make_shared<PulseLayer>();
    current = layer;
  }
  return layer;
}

}  // namespace tessel::rdpsnd_native
