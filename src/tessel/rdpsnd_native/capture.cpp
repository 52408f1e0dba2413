/*
 * Records 16-bit samples from the default input device and hands fixed-size packets to the sink
 * given at open. open() checks the request, stores the sink state and starts a worker thread that
 * builds, plays and finally releases the stream. Device callbacks reach the sink state through a
 * shared cell and its mutex. That state survives a stream restart, so samples short of a packet
 * carry over a format change.
 */
#include "tessel/rdpsnd_native/capture.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <new>

#include "tessel/logging/logging.hpp"

namespace tessel::rdpsnd_native {

namespace {

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = logging::module_logger("tessel_rdpsnd_native::capture");
  return *logger;
}

// The time-out message in start_stream() repeats this figure as text, so the two must change
// together.
constexpr auto kStartupWait = std::chrono::milliseconds(250);
constexpr std::uint16_t kExtensible = 0xFFFE;
constexpr std::uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

AudioFormat pcm16(std::uint16_t channels, std::uint32_t rate) { return AudioFormat::pcm16(channels, rate); }

// The worker's start-up result, handed over once.
struct Startup {
  std::mutex mutex;
  std::condition_variable ready;
  // Stays empty until the worker reports, which tells a time-out from a reported failure.
  std::optional<std::expected<void, std::string>> result;

  void send(std::expected<void, std::string> r) {
    {
      std::lock_guard guard(mutex);
      result = std::move(r);
    }
    // Notifying after the mutex is released lets the woken thread take it at once.
    ready.notify_all();
  }
};

// Low byte first whatever the host's byte order: -2 is stored as 0xFE, 0xFF.
void append(std::vector<std::uint8_t>& buffer, std::int16_t sample) {
  const auto u = static_cast<std::uint16_t>(sample);
  buffer.push_back(static_cast<std::uint8_t>(u & 0xFF));
  buffer.push_back(static_cast<std::uint8_t>(u >> 8));
}

// Both signs scale by 32767, so -1.0 gives -32767 and -32768 never comes out. The cast cuts toward
// zero: 0.5 becomes 16383.5 and then 16383.
std::int16_t from_float(float x) {
  // Converting NaN to an integer is undefined, so it becomes silence first.
  if (std::isnan(x)) {
    return 0;
  }
  return static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
}

// Appends, cuts packets, and calls the sink with the lock released.
template <class Append>
void push_samples(RdpeaiCaptureBackend::SinkCell& cell, Append&& append_all) {
  std::vector<std::vector<std::uint8_t>> packets;
  rdpeai::PacketSink sink;
  {
    std::lock_guard guard(cell.mutex);
    if (!cell.state) {
      return;
    }
    append_all(cell.state->buffer);
    packets = take_capture_packets(cell.state->buffer, cell.state->packet_size);
    if (packets.empty()) {
      return;
    }
    // A sink that does nothing takes the real one's place. The real one can then run with the
    // mutex released, and clear_sink() cannot destroy it in the middle of a call.
    sink = std::exchange(cell.state->sink, [](std::vector<std::uint8_t>) {});
  }
  for (auto& packet : packets) {
    sink(std::move(packet));
  }
  // The state may have been cleared during the calls. The sink is then not put back and goes away
  // with this function's local.
  std::lock_guard guard(cell.mutex);
  if (cell.state) {
    cell.state->sink = std::move(sink);
  }
}

}  // namespace

bool is_pcm(const AudioFormat& format) {
  const auto tag = static_cast<std::uint16_t>(format.format);
  if (tag == 1) {
    return true;
  }
  // The extra data holds two bytes of sample information, a four-byte channel mask and the 16-byte
  // SubFormat, so the SubFormat starts at offset 6 and 22 bytes are the least that will do.
  if (tag != kExtensible || !format.data || format.data->size() < 22) {
    return false;
  }
  return std::equal(std::begin(kPcmSubFormat), std::end(kPcmSubFormat), format.data->begin() + 6);
}

std::vector<AudioFormat> capture_formats() {
  return {pcm16(1, 48000), pcm16(1, 44100), pcm16(1, 22050), pcm16(1, 16000),
          pcm16(1, 8000),  pcm16(2, 48000), pcm16(2, 44100), pcm16(2, 16000)};
}

std::vector<std::vector<std::uint8_t>> take_capture_packets(std::vector<std::uint8_t>& buffer,
                                                            std::size_t packet_size) {
  std::vector<std::vector<std::uint8_t>> packets;
  // A packet size of 0 would keep the loop below from ever advancing.
  if (packet_size == 0 || buffer.size() < packet_size) {
    return packets;
  }
  std::size_t at = 0;
  for (; buffer.size() - at >= packet_size; at += packet_size) {
    const auto begin = buffer.begin() + static_cast<std::ptrdiff_t>(at);
    packets.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(packet_size));
  }
  // A single erase after the loop moves the remainder once instead of once per packet.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
  return packets;
}

void RdpeaiCaptureBackend::push_i16_samples(SinkCell& cell, std::span<const std::int16_t> samples) {
  push_samples(cell, [&](std::vector<std::uint8_t>& buffer) {
    for (const std::int16_t s : samples) {
      append(buffer, s);
    }
  });
}

// Floats are converted into the same 16-bit buffer, so the packet size means the same for either
// sample type.
void RdpeaiCaptureBackend::push_f32_samples(SinkCell& cell, std::span<const float> samples) {
  push_samples(cell, [&](std::vector<std::uint8_t>& buffer) {
    for (const float x : samples) {
      append(buffer, from_float(x));
    }
  });
}

// The stop flag and the sink cell are shared pointers because the worker keeps its own references
// to them.
RdpeaiCaptureBackend::RdpeaiCaptureBackend(std::shared_ptr<AudioDeviceLayer> device)
    : device_(std::move(device)),
      formats_(capture_formats()),
      stop_(std::make_shared<std::atomic<bool>>(false)),
      sink_(std::make_shared<SinkCell>()) {}

std::unique_ptr<RdpeaiCaptureBackend> RdpeaiCaptureBackend::create() {
  return std::make_unique<RdpeaiCaptureBackend>(pulse_device_layer());
}

// Destroying a std::thread that is still joinable ends the program, so the worker has to be joined
// here.
RdpeaiCaptureBackend::~RdpeaiCaptureBackend() { close(); }

// Samples are not converted between formats, so both must agree in channels, rate and depth; the
// average byte rate is not compared. A matching pair of 24-bit formats passes here and is refused
// by start_stream().
std::uint32_t RdpeaiCaptureBackend::open(const AudioFormat& capture_format, const AudioFormat& encode_format,
                                         std::size_t packet_size, rdpeai::PacketSink sink) {
  if (!is_pcm(capture_format) || !is_pcm(encode_format) || capture_format.n_channels != encode_format.n_channels ||
      capture_format.n_samples_per_sec != encode_format.n_samples_per_sec ||
      capture_format.bits_per_sample != encode_format.bits_per_sample) {
    log().warn(
        "Refusing capture open: encode format differs from capture (PCM-only backend) capture_format={} "
        "encode_format={}",
        capture_format.debug(), encode_format.debug());
    return kFail;
  }
  if (packet_size < 1 || packet_size > kMaxPacketSize) {
    log().warn("Refusing capture open with invalid packet size packet_size={}", packet_size);
    return kFail;
  }
  std::vector<std::uint8_t> buffer;
  try {
    // Less than one packet is left between callbacks, so room for two also fits a new slice of up
    // to one packet without growing.
    buffer.reserve(2 * packet_size);
  } catch (const std::bad_alloc&) {
    log().warn("Refusing capture open: packet buffer allocation failed packet_size={}", packet_size);
    return kFail;
  }
  {
    // The state goes in before the stream starts: start_stream() reads the packet size from it,
    // and callbacks may come as soon as the stream plays.
    std::lock_guard guard(sink_->mutex);
    sink_->state = SinkState{std::move(buffer), std::move(sink), packet_size};
  }
  if (auto started = start_stream(capture_format); !started) {
    log().warn("AUDIO_INPUT capture open failed error={}", started.error());
    // start_stream() has stopped any earlier worker by now, so neither the sink nor an earlier
    // format may stay.
    clear_sink();
    current_format_.reset();
    return kFail;
  }
  current_format_ = capture_format;
  return kOk;
}

// The packet size argument is not used: packets keep the size given to open().
bool RdpeaiCaptureBackend::set_format(const AudioFormat& format, std::size_t) {
  if (!current_format_) {
    return false;
  }
  if (!is_pcm(format) || format.bits_per_sample != 16) {
    log().warn("Rejecting FormatChange: encode format is not 16-bit PCM encode_format={}", format.debug());
    return false;
  }
  // The same layout needs no restart; the answer is then whether a sink is still in place.
  if (is_pcm(*current_format_) && current_format_->n_channels == format.n_channels &&
      current_format_->n_samples_per_sec == format.n_samples_per_sec && current_format_->bits_per_sample == 16) {
    std::lock_guard guard(sink_->mutex);
    return sink_->state.has_value();
  }
  // The old worker is stopped before the new format is tried, so a failure leaves no capture
  // running while current_format_ keeps its old value.
  if (auto started = start_stream(format); !started) {
    log().warn("AUDIO_INPUT capture restart for FormatChange failed error={}", started.error());
    return false;
  }
  current_format_ = format;
  return true;
}

void RdpeaiCaptureBackend::close() {
  // Joining first means the stream has been released before its sink is cleared. With nothing
  // open, each step does nothing.
  stop_worker();
  clear_sink();
  current_format_.reset();
}

std::expected<void, std::string> RdpeaiCaptureBackend::start_stream(const AudioFormat& format) {
  // The old worker must be joined before stop_ goes back to false, or it could miss the stop, and
  // before worker_ is assigned, since assigning over a joinable thread ends the program.
  stop_worker();
  if (!is_pcm(format)) {
    return std::unexpected(
        fmt::format("unsupported capture wave format: {:#06x}", static_cast<std::uint16_t>(format.format)));
  }
  if (format.bits_per_sample != 16) {
    return std::unexpected(
        fmt::format("unsupported capture bits_per_sample: {} (PCM capture requires 16-bit)", format.bits_per_sample));
  }
  if (!device_->default_input_device()) {
    return std::unexpected(std::string("no default input device"));
  }
  stop_->store(false);
  StreamConfig config{format.n_channels, format.n_samples_per_sec, 0, "Remote microphone"};
  {
    // The device delivers about one packet per callback.
    std::lock_guard guard(sink_->mutex);
    if (sink_->state && format.n_channels > 0) {
      // A frame takes two bytes per channel: a stereo packet of 1920 bytes gives 1920 / 4 = 480
      // frames.
      config.buffer_frames = static_cast<std::uint32_t>(sink_->state->packet_size / (2u * format.n_channels));
    }
  }
  auto startup = std::make_shared<Startup>();
  // The lambda copies what it needs and does not capture `this`, so the callbacks touch only the
  // shared cell.
  worker_ = std::thread([device = device_, config, cell = sink_, stop = stop_, startup] {
    auto on_error = [](const std::string& error) { log().error("AUDIO_INPUT capture stream error error={}", error); };
    auto stream = device->build_input_stream_i16(
        config, [cell](std::span<const std::int16_t> s) { push_i16_samples(*cell, s); }, on_error);
    if (!stream) {
      // The next attempt overwrites `stream`, so the first error is kept for a report that names
      // both.
      const std::string i16_error = stream.error();
      log().debug("I16 input stream unsupported; trying F32 i16_error={}", i16_error);
      stream = device->build_input_stream_f32(
          config, [cell](std::span<const float> s) { push_f32_samples(*cell, s); }, on_error);
      if (!stream) {
        startup->send(std::unexpected("i16: " + i16_error + "; f32: " + stream.error()));
        return;
      }
    }
    if (auto played = (*stream)->play(); !played) {
      startup->send(std::unexpected(played.error()));
      return;
    }
    startup->send({});
    log().debug("AUDIO_INPUT capture stream running");
    // Sleeps without polling until stop_worker() sets the flag and notifies.
    while (!stop->load()) {
      stop->wait(false);
    }
    // The stream is released on the thread that built it, before the join in stop_worker() can
    // return.
    stream->reset();
    log().debug("AUDIO_INPUT capture stream stopped");
  });
  std::optional<std::expected<void, std::string>> result;
  {
    std::unique_lock lock(startup->mutex);
    // The predicate also covers a result sent before this wait began.
    startup->ready.wait_for(lock, kStartupWait, [&] { return startup->result.has_value(); });
    result = startup->result;
  }
  if (!result) {
    // A worker that gets its stream playing after the time-out finds the flag set, skips its loop
    // and releases the stream.
    stop_worker();
    return std::unexpected(std::string("capture stream startup timed out: no result within 250 ms"));
  }
  if (!*result) {
    stop_worker();
    return std::unexpected(result->error());
  }
  return {};
}

void RdpeaiCaptureBackend::stop_worker() {
  if (!worker_.joinable()) {
    return;
  }
  stop_->store(true);
  stop_->notify_all();
  worker_.join();
}

void RdpeaiCaptureBackend::clear_sink() {
  // Declared ahead of the guard and so destroyed after it: the sink's destructor runs with the
  // mutex released.
  std::optional<SinkState> dropped;
  std::lock_guard guard(sink_->mutex);
  dropped = std::exchange(sink_->state, std::nullopt);
}

}  // namespace tessel::rdpsnd_native
