/*
 * Takes sound waves in a negotiated format and carries them to an output stream, starting,
 * replacing and stopping that stream as formats change or the device fails. `wave` pushes PCM
 * bytes into a `ByteRing` itself, while Opus packets pass through an `OpusQueue` to a decoding
 * thread that fills the ring instead. On the other side, the device callback runs
 * `RxBuffer::fill`, which pops the ring and scales the samples by a volume shared through one
 * atomic word. `close` must run before another `start_stream`, and `wave` sees to that. A separate
 * thread asks the device for its formats once, and `get_formats` picks up the answer.
 */
#include "tessel/rdpsnd_native/playback.hpp"

#include <opus/opus.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "tessel/logging/logging.hpp"

namespace tessel::rdpsnd_native {

namespace {

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = logging::module_logger("tessel_rdpsnd_native::playback");
  return *logger;
}

// Left volume in the high 16 bits, right in the low 16, the packing `set_volume` writes and `fill`
// takes apart. Both halves at 0xFFFF make `apply_volume` leave the samples as they are.
constexpr std::uint32_t kFullVolume = 0xFFFFFFFF;

AudioFormat pcm(std::uint32_t rate, std::uint16_t channels) { return AudioFormat::pcm16(channels, rate); }

// Keeps the device's output stream alive on the stream thread.
std::expected<std::unique_ptr<AudioStream>, std::string> open_output_stream(AudioDeviceLayer& device,
                                                                            const AudioFormat& format, RxBuffer rx) {
  // The bit depth alone picks the device format. The Opus candidate states 16 bits, which matches
  // what the decoder writes, so decoded sound opens as I16 like 16-bit PCM.
  SampleFormat sample_format = SampleFormat::I16;
  if (format.bits_per_sample == 8) {
    sample_format = SampleFormat::U8;
  } else if (format.bits_per_sample != 16) {
    return std::unexpected(std::string("only PCM 8/16 bit formats supported"));
  }
  if (!device.default_output_device()) {
    return std::unexpected(std::string("no default output device"));
  }
  if (auto configs = device.supported_output_configs(); !configs) {
    return std::unexpected("no supported output configs: " + configs.error());
  }
  // The value is just logged, yet a failure here still ends the opening, as does a failed query of
  // the output configurations above.
  auto default_config = device.default_output_config();
  if (!default_config) {
    return std::unexpected("default output config: " + default_config.error());
  }
  log().debug("Default output config default_config={}", *default_config);
  StreamConfig config{format.n_channels, format.n_samples_per_sec, 0, "Remote audio"};
  log().debug("Output stream config config={{channels: {}, sample_rate: {}}}", config.channels, config.sample_rate);
  // The callback owns `rx` and with it a share of the ring and the volume, so both outlive a
  // `close` that resets the backend's own pointers. It is `mutable` because `fill` advances the
  // sample counter.
  auto stream = device.build_output_stream(
      config, sample_format, [rx = std::move(rx)](std::span<std::uint8_t> out) mutable { rx.fill(out); },
      [](const std::string& error) { log().error("Output stream error error={}", error); });
  if (!stream) {
    return std::unexpected("building the output stream: " + stream.error());
  }
  if (auto played = (*stream)->play(); !played) {
    return std::unexpected("starting the output stream: " + played.error());
  }
  return std::move(*stream);
}

}  // namespace

// `write_` and `read_` count all bytes ever written and read and are reduced modulo the capacity
// just for indexing, so their difference is the fill level and a full ring differs from an empty
// one. With capacity 4096, write 5000 and read 1000, 4000 bytes are held, 96 fit, and writing
// starts at index 904.
std::size_t ByteRing::push(std::span<const std::uint8_t> data) {
  const std::size_t write = write_.load(std::memory_order_relaxed);
  // Pairs with the release store in `pop`: the space counted as free has already been copied out,
  // so overwriting it cannot disturb the consumer.
  const std::size_t read = read_.load(std::memory_order_acquire);
  const std::size_t n = std::min(data.size(), buffer_.size() - (write - read));
  if (n == 0) {
    return 0;  // an empty slice may have no storage at all
  }
  const std::size_t at = write % buffer_.size();
  // The copy splits where the storage ends. With capacity 4096, `at` 4000 and `n` 200, 96 bytes go
  // to the end and 104 to the start.
  const std::size_t first = std::min(n, buffer_.size() - at);
  std::memcpy(buffer_.data() + at, data.data(), first);
  std::memcpy(buffer_.data(), data.data() + first, n - first);
  // Published after the copies, with release order, so a consumer that sees the new count also
  // sees the bytes.
  write_.store(write + n, std::memory_order_release);
  return n;
}

// Mirrors `push` with the roles swapped: the consumer is the one writer of `read_`, so it loads
// that relaxed and acquires `write_`. The space is handed back by the last store, once the bytes
// have been copied out.
std::size_t ByteRing::pop(std::span<std::uint8_t> out) {
  const std::size_t read = read_.load(std::memory_order_relaxed);
  const std::size_t write = write_.load(std::memory_order_acquire);
  const std::size_t n = std::min(out.size(), write - read);
  if (n == 0) {
    return 0;
  }
  const std::size_t at = read % buffer_.size();
  const std::size_t first = std::min(n, buffer_.size() - at);
  std::memcpy(out.data(), buffer_.data() + at, first);
  std::memcpy(out.data() + first, buffer_.data(), n - first);
  read_.store(read + n, std::memory_order_release);
  return n;
}

// 48 kHz 16-bit stereo averages 192000 bytes a second and gets 96000 bytes. The floor takes over
// for averages below 8192 bytes a second.
std::size_t ring_capacity(const AudioFormat& format) {
  const std::size_t half = format.n_avg_bytes_per_sec / 2;
  return half > 4096 ? half : 4096;
}

// The Opus entry is described by its decoded sound, 48000 × 2 channels × 2 bytes = 192000 bytes a
// second, so `ring_capacity` sizes the ring for decoded samples rather than packets.
std::vector<AudioFormat> candidate_output_formats() {
  return {
      AudioFormat{rdpsnd::WaveFormat::OPUS, 2, 48000, 192000, 4, 16, std::nullopt},
      pcm(48000, 2),
      pcm(44100, 2),
      pcm(22050, 2),
      pcm(44100, 1),
      pcm(22050, 1),
      pcm(16000, 2),
      pcm(16000, 1),
      pcm(8000, 1),
  };
}

// Filters the candidates without changing their order. When the device cannot be asked, the whole
// list is returned rather than an empty one, so sound can still be negotiated.
std::vector<AudioFormat> build_output_formats(AudioDeviceLayer& device) {
  auto candidates = candidate_output_formats();
  if (!device.default_output_device()) {
    log().warn("No default output device; advertising unfiltered PCM candidates");
    return candidates;
  }
  auto configs = device.supported_output_configs();
  if (!configs) {
    log().warn("Failed to query output configs; advertising unfiltered PCM candidates error={}", configs.error());
    return candidates;
  }
  std::vector<AudioFormat> kept;
  for (auto& c : candidates) {
    // Opus is kept without comparing it to the device's ranges, so it remains on offer even when
    // no PCM candidate matches.
    if (c.format != rdpsnd::WaveFormat::PCM) {
      kept.push_back(std::move(c));
      continue;
    }
    if (c.bits_per_sample != 8 && c.bits_per_sample != 16) {
      continue;
    }
    // A range with more channels than the candidate also counts, and both rate limits are
    // inclusive. A stereo range of 44100 to 48000 keeps 48000 stereo and 44100 in stereo and mono,
    // and drops 22050 and below. The range's sample format is not considered.
    const bool playable = std::ranges::any_of(*configs, [&](const OutputConfigRange& r) {
      return r.channels >= c.n_channels && r.min_sample_rate <= c.n_samples_per_sec &&
             c.n_samples_per_sec <= r.max_sample_rate;
    });
    if (playable) {
      kept.push_back(std::move(c));
    }
  }
  return kept;
}

namespace {

// s × v / 65535, truncated toward zero, exactly as the 64-bit product and division give it, without
// either: the magnitude of a sample is at most 32768 and a volume at most 65535, so their product a
// stays below 2^31, and over that whole range (a + (a >> 16) + 1) >> 16 equals a / 65535. Plain
// 32-bit arithmetic without branches, which the compiler vectorizes.
inline std::int32_t scale_sample(std::int32_t s, std::uint32_t v) {
  const std::int32_t sign = s >> 31;  // 0 or -1
  // XOR with -1 and subtracting -1 negates in two's complement, while a sign of 0 changes nothing;
  // the return line uses the same step to restore the sign. For s = -3 and v = 32768, a is 98304,
  // (98304 + 1 + 1) >> 16 is 1, and the result is -1.
  const std::uint32_t a = static_cast<std::uint32_t>((s ^ sign) - sign) * v;
  const auto q = static_cast<std::int32_t>((a + (a >> 16) + 1) >> 16);
  return (q ^ sign) - sign;
}

// Low byte first, whatever the address's alignment. The cast to int16 brings the sign back: bytes
// FF FF give -1, not 65535.
inline std::int32_t load16(const std::uint8_t* p) { return static_cast<std::int16_t>(p[0] | (p[1] << 8)); }

inline void store16(std::uint8_t* p, std::int32_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  p[0] = static_cast<std::uint8_t>(u & 0xFF);
  p[1] = static_cast<std::uint8_t>(u >> 8);
}

}  // namespace

void apply_volume(std::span<std::uint8_t> buffer, std::uint16_t bits_per_sample, std::uint16_t channels,
                  std::uint16_t left, std::uint16_t right, std::uint64_t& counter) {
  const std::size_t samples = bits_per_sample == 8 ? buffer.size() : buffer.size() / 2;
  // Nothing to scale at full volume, and other bit depths are left untouched. The counter still
  // moves, so a later volume change starts on the right channel.
  if ((left == 0xFFFF && right == 0xFFFF) || (bits_per_sample != 8 && bits_per_sample != 16)) {
    counter += samples;
    return;
  }
  // A channel count of 0 is treated as mono, which keeps the modulo below from dividing by zero.
  const std::uint64_t ch = channels < 2 ? 1 : channels;
  // Channel 1 of two or more takes the right volume, every other channel the left. The volume of
  // sample i is volumes[i % ch], counted from the channel of the buffer's first sample.
  const std::uint64_t first = counter % ch;
  // With two channels and a counter of 5, `first` is 1, so the buffer begins with a right sample.
  // Mono takes the left volume.
  auto volume_of = [&](std::uint64_t channel) -> std::uint32_t { return ch >= 2 && channel == 1 ? right : left; };
  std::uint8_t* data = buffer.data();
  if (bits_per_sample == 16) {
    if (ch <= 2) {
      // Two volumes alternate (or one repeats). Whole blocks go through a fixed-size loop that the
      // compiler vectorizes; a block has an even number of samples, so each starts on the first
      // volume, and so does the tail after them.
      static_assert(std::endian::native == std::endian::little, "samples are read in place as int16");
      constexpr std::size_t kBlock = 64;
      std::uint32_t volumes[kBlock];
      // Lays the volumes out per sample position: a `first` of 1 gives right, left, right, left
      // and so on. In mono both entries are channel 0, so the left volume fills the table.
      for (std::size_t i = 0; i < kBlock; i += 2) {
        volumes[i] = volume_of(first);
        volumes[i + 1] = volume_of((first + 1) % ch);
      }
      std::size_t at = 0;
      for (; at + kBlock <= samples; at += kBlock) {
        // Copying to a local array and back lets the loop work on real int16 values without
        // assuming that the byte buffer is aligned for them.
        std::int16_t block[kBlock];
        std::memcpy(block, data + 2 * at, sizeof block);
        for (std::size_t i = 0; i < kBlock; ++i) {
          block[i] = static_cast<std::int16_t>(scale_sample(block[i], volumes[i]));
        }
        std::memcpy(data + 2 * at, block, sizeof block);
      }
      // Takes what is left after whole blocks: of 70 samples, 64 go through the block loop and 6
      // come here. `at` starts at a multiple of 64, so `at % 2` still selects the right entry.
      for (; at < samples; ++at) store16(data + 2 * at, scale_sample(load16(data + 2 * at), volumes[at % 2]));
    } else {
      // More than two channels do not fit the alternating table, so the channel is tracked sample
      // by sample and wraps to 0 after the last one.
      std::uint64_t channel = first;
      for (std::size_t i = 0; i < samples; ++i) {
        store16(data + 2 * i, scale_sample(load16(data + 2 * i), volume_of(channel)));
        channel = channel + 1 == ch ? 0 : channel + 1;
      }
    }
  } else {
    std::uint64_t channel = first;
    for (std::size_t i = 0; i < samples; ++i) {
      // Unsigned 8-bit sound is centred on 128, so the offset is removed before scaling and put
      // back after. At volume 32768, 228 becomes 100, then 50, then 178.
      data[i] = static_cast<std::uint8_t>(scale_sample(std::int32_t{data[i]} - 128, volume_of(channel)) + 128);
      channel = channel + 1 == ch ? 0 : channel + 1;
    }
  }
  counter += samples;
}

// Runs on the device's real-time thread as the ring's consumer. It never waits for data: whatever
// the ring lacks becomes silence in the same call.
void RxBuffer::fill(std::span<std::uint8_t> out) {
  const std::size_t n = ring->pop(out);
  if (n > 0) {
    // One load fetches both channels' volumes, so they come from the same `set_volume` call.
    // Relaxed order is enough because no other data depends on this word.
    const std::uint32_t v = volume->load(std::memory_order_relaxed);
    // Just the bytes taken from the ring are scaled and counted; the silence added below does not
    // advance the counter.
    apply_volume(out.first(n), bits_per_sample, channels, static_cast<std::uint16_t>(v >> 16),
                 static_cast<std::uint16_t>(v & 0xFFFF), counter);
    if (n < out.size()) {
      log().trace("Playback ring buffer partial underrun filled={} requested={}", n, out.size());
    }
  } else if (!out.empty()) {
    log().trace("Playback ring buffer underrun");
  }
  // Silence is the midpoint 0x80 for unsigned 8-bit samples and zero for signed 16-bit ones.
  std::memset(out.data() + n, bits_per_sample == 8 ? 0x80 : 0, out.size() - n);
}

// Favours fresh sound over old. At 48 kHz the limit is 24000 samples, or 25 packets of 960; the
// next such packet pushes out exactly one.
std::size_t OpusQueue::push(std::vector<std::uint8_t> packet, std::uint32_t samples) {
  std::size_t dropped = 0;
  {
    std::lock_guard guard(mutex_);
    // The emptiness test ends the loop for a packet that exceeds the limit by itself; it is then
    // queued alone.
    while (!entries_.empty() && samples_ + samples > limit_samples_) {
      samples_ -= entries_.front().samples;
      entries_.pop_front();
      ++dropped;
    }
    entries_.push_back(Entry{std::move(packet), samples});
    samples_ += samples;
  }
  ready_.notify_one();
  return dropped;
}

// Closing does not discard what is queued: the remaining packets are still handed out, and the
// empty result comes once the queue is both closed and drained.
std::optional<std::vector<std::uint8_t>> OpusQueue::pop() {
  std::unique_lock lock(mutex_);
  // The condition is tested under the lock before sleeping and after each wake-up, so a packet or
  // a close that came earlier is not missed.
  ready_.wait(lock, [&] { return closed_ || !entries_.empty(); });
  if (entries_.empty()) {
    return std::nullopt;
  }
  Entry e = std::move(entries_.front());
  entries_.pop_front();
  samples_ -= e.samples;
  return std::move(e.packet);
}

void OpusQueue::close() {
  {
    // Set under the mutex so that the change cannot fall between a waiter's test of the condition
    // and its going to sleep.
    std::lock_guard guard(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::uint64_t OpusQueue::queued_samples() const {
  std::lock_guard guard(mutex_);
  return samples_;
}

void OpusPacketDecoder::Deleter::operator()(void* decoder) const {
  opus_decoder_destroy(static_cast<OpusDecoder*>(decoder));
}

std::expected<OpusPacketDecoder, std::string> OpusPacketDecoder::create(std::uint32_t sample_rate,
                                                                        std::uint16_t channels) {
  int err = OPUS_OK;
  OpusDecoder* decoder = opus_decoder_create(static_cast<opus_int32>(sample_rate), channels, &err);
  if (decoder == nullptr || err != OPUS_OK) {
    if (decoder != nullptr) {
      opus_decoder_destroy(decoder);
    }
    return std::unexpected(std::string(opus_strerror(err)));
  }
  return OpusPacketDecoder(decoder, channels);
}

std::expected<std::span<const std::uint8_t>, std::string> OpusPacketDecoder::decode(
    std::span<const std::uint8_t> packet) {
  auto* decoder = static_cast<OpusDecoder*>(decoder_.get());
  // libopus treats missing data as a lost packet to be concealed, so an empty packet is refused
  // here instead of producing invented sound.
  if (packet.empty()) {
    return std::unexpected(std::string("empty packet"));
  }
  const auto len = static_cast<opus_int32>(std::min<std::size_t>(packet.size(), INT32_MAX));
  // The packet's own length, at most 120 ms: libopus refuses anything longer.
  const int samples = opus_decoder_get_nb_samples(decoder, packet.data(), len);
  if (samples < 0) {
    return std::unexpected(fmt::format("number of samples: {}", opus_strerror(samples)));
  }
  if (samples == 0) {
    return std::span<const std::uint8_t>();
  }
  // Sized in single samples: 960 per channel in stereo makes 1920 values, or 3840 bytes. The
  // returned span points into this buffer, which the next call overwrites.
  pcm_.assign(static_cast<std::size_t>(samples) * channels_, 0);
  const int decoded = opus_decode(decoder, packet.data(), len, pcm_.data(), samples, 0);
  if (decoded < 0) {
    return std::unexpected(std::string(opus_strerror(decoded)));
  }
  // Little-endian host: the samples are already in wire order.
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pcm_.data()),
                                       static_cast<std::size_t>(decoded) * channels_ * 2);
}

// What the backend keeps of a running Opus stream: the queue it feeds, the thread `close` has to
// join, and the rate `wave` needs to work out a packet's length.
struct RdpsndBackend::OpusIngest {
  std::shared_ptr<OpusQueue> queue;
  std::thread thread;
  std::uint32_t sample_rate;
};

namespace {

// The ring's sole producer for an Opus stream. A packet that fails to decode is counted and
// skipped, and the loop goes on until the queue is closed and drained.
void opus_decode_loop(OpusPacketDecoder decoder, std::shared_ptr<OpusQueue> queue, std::shared_ptr<ByteRing> ring,
                      std::shared_ptr<std::atomic<std::uint64_t>> dropped) {
  while (auto packet = queue->pop()) {
    auto pcm_bytes = decoder.decode(*packet);
    if (!pcm_bytes) {
      log().error("Failed to decode an Opus packet error={}", pcm_bytes.error());
      ++*dropped;
      continue;
    }
    // Does not wait for space: the end of a packet that does not fit is cut off. So a stalled
    // device cannot hold up the join in `close`.
    const std::size_t written = ring->push(*pcm_bytes);
    if (written < pcm_bytes->size()) {
      log().warn("Playback ring buffer full; dropping decoded audio dropped={}", pcm_bytes->size() - written);
    }
  }
  log().debug("Opus decode thread exiting (sender dropped)");
}

}  // namespace

RdpsndBackend::RdpsndBackend(std::shared_ptr<AudioDeviceLayer> device, std::chrono::milliseconds probe_wait)
    : device_(std::move(device)),
      stream_ended_(std::make_shared<std::atomic<bool>>(false)),
      stream_finished_(std::make_shared<std::atomic<bool>>(false)),
      volume_(std::make_shared<std::atomic<std::uint32_t>>(kFullVolume)),
      opus_dropped_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      probe_wait_(probe_wait),
      unprobed_formats_(candidate_output_formats()) {
  // The render callback logs underruns: its logger is made here, not on the real-time thread.
  (void)log();
  // Started in the constructor's body, when the members it uses through `this` exist. The
  // destructor joins it before they go away.
  probe_thread_ = std::thread([this] {
    // The device is asked without holding the mutex, so `formats_probed` and the timed wait in
    // `get_formats` are not blocked by a slow answer.
    std::vector<AudioFormat> formats = build_output_formats(*device_);
    {
      std::lock_guard lock(probe_mutex_);
      probed_formats_ = std::move(formats);
      formats_probed_ = true;
    }
    probe_done_.notify_all();
  });
}

std::unique_ptr<RdpsndBackend> RdpsndBackend::create() { return std::make_unique<RdpsndBackend>(pulse_device_layer()); }

// The probe thread must be joined, since destroying a joinable `std::thread` terminates the
// process. This waits for the device query to return.
RdpsndBackend::~RdpsndBackend() {
  close();
  probe_thread_.join();
}

bool RdpsndBackend::formats_probed() const {
  std::lock_guard lock(probe_mutex_);
  return formats_probed_;
}

// The span refers to a member and is used after the lock is released. That works because
// `probed_formats_` is written once, before the flag is set, and the fallback list is a separate
// vector that a late answer does not touch. A later call may therefore return a different list.
std::span<const AudioFormat> RdpsndBackend::get_formats() const {
  std::unique_lock lock(probe_mutex_);
  if (!formats_probed_ && !probe_waited_) {
    probe_done_.wait_for(lock, probe_wait_, [this] { return formats_probed_; });
    probe_waited_ = true;
  }
  if (formats_probed_) return probed_formats_;
  log().warn("The output device has not answered within {} ms; offering every candidate format", probe_wait_.count());
  return unprobed_formats_;
}

// Calls `get_formats`, so the first use may wait for the probe as well.
std::string RdpsndBackend::debug() const {
  return fmt::format(
      "RdpsndBackend {{ stream_handle: {}, stream_ended: {}, ingest: {}, active_format: {}, volume: {}, "
      "formats: {} }}",
      stream_thread_.joinable() ? "Some(..)" : "None", stream_ended_->load(),
      opus_       ? "Some(Ingest::Opus(..))"
      : pcm_ring_ ? "Some(Ingest::Pcm(..))"
                  : "None",
      active_format_ ? active_format_->debug() : std::string("None"), volume_->load(), get_formats().size());
}

// Expects the previous stream to be closed, because assigning to a joinable `std::thread`
// terminates the process. Failures return before the backend's members are changed, so the next
// wave can try again.
bool RdpsndBackend::start_stream(const AudioFormat& format) {
  auto ring = std::make_shared<ByteRing>(ring_capacity(format));
  std::unique_ptr<OpusIngest> opus;
  if (format.format == rdpsnd::WaveFormat::OPUS) {
    if (format.n_channels != 1 && format.n_channels != 2) {
      log().error("Unable to start the stream error=unsupported channel count for Opus");
      return false;
    }
    auto decoder = OpusPacketDecoder::create(format.n_samples_per_sec, format.n_channels);
    if (!decoder) {
      log().error("Unable to start the stream error=creating Opus decoder, caused by: {}", decoder.error());
      return false;
    }
    auto queue = std::make_shared<OpusQueue>(format.n_samples_per_sec);
    // The decoder moves into the thread, which becomes its sole user; the queue and the ring are
    // shared with it.
    std::thread thread(opus_decode_loop, std::move(*decoder), queue, ring, opus_dropped_);
    opus = std::make_unique<OpusIngest>(OpusIngest{std::move(queue), std::move(thread), format.n_samples_per_sec});
  } else if (format.format != rdpsnd::WaveFormat::PCM) {
    log().error("Unsupported wave format format={}", format.debug());
    return false;
  }
  opus_ = std::move(opus);
  // Exactly one of `opus_` and `pcm_ring_` is set, which tells `wave` the path to take and keeps
  // the ring to a single producer.
  pcm_ring_ = opus_ ? nullptr : ring;
  active_format_ = format;
  // Cleared before the thread starts; a flag left set by the last `close` would end the new stream
  // at once.
  stream_ended_->store(false);
  stream_finished_->store(false);
  RxBuffer rx{ring, volume_, 0, format.bits_per_sample, format.n_channels};
  // Captures shared pointers rather than `this`. The stream is opened, held and destroyed on this
  // one thread.
  stream_thread_ = std::thread(
      [device = device_, format, rx = std::move(rx), ended = stream_ended_, finished = stream_finished_]() mutable {
        auto stream = open_output_stream(*device, format, std::move(rx));
        if (!stream) {
          log().error("Unable to open the output stream error={}", stream.error());
          // Tells the next `wave` that this thread is done although it was not asked to stop, so
          // it closes and starts over.
          finished->store(true);
          return;
        }
        log().debug("Stream thread parking loop");
        // `wait(false)` sleeps while the flag is false; the loop tests it again after waking. A
        // stop requested while the device was still opening is seen here without sleeping.
        while (!ended->load()) {
          ended->wait(false);
        }
        log().debug("Stream thread unparked");
        stream->reset();
        finished->store(true);
      });
  return true;
}

void RdpsndBackend::wave(const AudioFormat& format, std::uint32_t, std::vector<std::uint8_t> data) {
  // A thread that ended by itself is still joinable, so `close` joins it and clears the format,
  // which leads to a fresh start below.
  if (stream_thread_.joinable() && stream_finished_->load()) {
    close();
  }
  if (!active_format_ || !active_format_->matches_for_negotiation(format)) {
    log().debug("New audio format format={}", format.debug());
    close();
  }
  // If the stream cannot start, this wave is dropped.
  if (!stream_thread_.joinable() && !start_stream(format)) {
    return;
  }
  if (pcm_ring_) {
    const std::size_t written = pcm_ring_->push(data);
    const std::size_t dropped = data.size() - written;
    if (dropped > 0) {
      // The threshold is 10 ms of sound, 1920 bytes at 192000 bytes a second. Smaller losses are
      // logged at trace level to keep the log quiet.
      if (dropped > format.n_avg_bytes_per_sec / 100) {
        log().warn("Playback ring buffer full; dropping audio dropped={}", dropped);
      } else {
        log().trace("Playback ring buffer full; dropping audio dropped={}", dropped);
      }
    }
  } else if (opus_) {
    // The length per channel is needed for the queue's limit. An empty packet is given an error
    // code directly, so it joins the failures handled below.
    const int samples = data.empty() ? OPUS_INVALID_PACKET
                                     : opus_packet_get_nb_samples(data.data(), static_cast<opus_int32>(data.size()),
                                                                  static_cast<opus_int32>(opus_->sample_rate));
    if (samples <= 0) {
      ++*opus_dropped_;
      log().error("Failed to get the number of samples of an Opus packet error={} dropped_total={}",
                  opus_strerror(samples < 0 ? samples : OPUS_INVALID_PACKET), opus_dropped_->load());
      return;
    }
    if (const std::size_t dropped = opus_->queue->push(std::move(data), static_cast<std::uint32_t>(samples));
        dropped > 0) {
      *opus_dropped_ += dropped;
      log().trace("Opus queue full; dropped the oldest packets dropped={} dropped_total={}", dropped,
                  opus_dropped_->load());
    }
  }
}

// Both volumes go into one atomic word, so the render callback cannot mix an old left with a new
// right. Left 0x8000 and right 0xFFFF are stored as 0x8000FFFF. The value survives `close` and
// applies to the next stream too.
void RdpsndBackend::set_volume(rdpsnd::VolumePdu volume) {
  log().debug("Volume volume={{left: {:#06x}, right: {:#06x}}}", volume.volume_left, volume.volume_right);
  volume_->store((std::uint32_t{volume.volume_left} << 16) | volume.volume_right);
}

void RdpsndBackend::set_pitch(rdpsnd::PitchPdu pitch) {
  log().debug("Ignoring pitch (not implemented) pitch={}", pitch.pitch);
}

// Stops the producer before the consumer: the decoder drains its queue and is joined, then the
// stream thread is told to end. Each part is skipped when absent, so repeated calls do nothing
// more.
void RdpsndBackend::close() {
  if (opus_) {
    // The decoder finishes what is queued (at most half a second) and ends.
    opus_->queue->close();
    if (opus_->thread.joinable()) {
      opus_->thread.join();
    }
    opus_.reset();
  }
  pcm_ring_.reset();
  active_format_.reset();
  if (stream_thread_.joinable()) {
    // The flag is set before the notification, so the woken thread finds it true. After the join,
    // the device stream is gone and its callback no longer runs.
    stream_ended_->store(true);
    stream_ended_->notify_all();
    stream_thread_.join();
  }
}

}  // namespace tessel::rdpsnd_native
