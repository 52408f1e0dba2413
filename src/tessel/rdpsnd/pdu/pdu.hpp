// The messages of the audio output channel, as the client decodes and encodes them: the server
// announces its formats, the client answers with those it can play, the server measures the link
// with Training and then sends sound in WaveInfo + Wave or Wave2, which the client confirms.
//
// Everything the server sends decodes into one `ServerAudioOutputPdu`; everything the client sends
// encodes from one `ClientAudioOutputPdu`. A message here is always whole: chunking belongs to the
// channel layer. Integers are little-endian except wDGramPort in the client's formats message.
//
// This library links only the core, so that its decoders can be fuzzed on their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::rdpsnd {

// A format tag (wFormatTag), kept as read: tags other than the two acted on pass through unchanged.
enum class WaveFormat : std::uint16_t { PCM = 0x0001, OPUS = 0x704F };

// One audio format in the WAVEFORMATEX layout (18 bytes and the extra data). Shared with the audio
// input channel.
struct AudioFormat {
  WaveFormat format = WaveFormat::PCM;
  std::uint16_t n_channels = 0;
  std::uint32_t n_samples_per_sec = 0;
  std::uint32_t n_avg_bytes_per_sec = 0;
  std::uint16_t n_block_align = 0;
  std::uint16_t bits_per_sample = 0;
  // Absent when cbSize is 0; an empty present vector encodes as cbSize 0.
  std::optional<std::vector<std::uint8_t>> data;

  static constexpr std::size_t kFixedSize = 18;

  static core::DecodeResult<AudioFormat> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return kFixedSize + (data ? data->size() : 0); }
  const char* name() const { return "AudioFormat"; }
  std::string debug() const;

  // Whether the two describe the same stream for negotiation: PCM ignores the average rate and the
  // block align (peers disagree on them for the same layout), every other tag compares them too.
  bool matches_for_negotiation(const AudioFormat& other) const;

  // 16-bit PCM with `channels` channels at `rate` samples a second, its block align and average
  // rate derived, no extra data.
  static AudioFormat pcm16(std::uint16_t channels, std::uint32_t rate) {
    return AudioFormat{
        WaveFormat::PCM, channels, rate, rate * channels * 2u, static_cast<std::uint16_t>(channels * 2), 16,
        std::nullopt};
  }

  bool operator==(const AudioFormat&) const = default;
};

enum class Version : std::uint16_t { V2 = 2, V5 = 5, V6 = 6, V8 = 8 };
const char* to_string(Version v);

enum class QualityMode : std::uint16_t { Dynamic = 0, Medium = 1, High = 2 };

// Capability flags of the client's formats message.
inline constexpr std::uint32_t kSndCapsAlive = 0x1;
inline constexpr std::uint32_t kSndCapsVolume = 0x2;
inline constexpr std::uint32_t kSndCapsPitch = 0x4;

// Message types.
inline constexpr std::uint8_t kSndClose = 0x01;
inline constexpr std::uint8_t kSndWave = 0x02;
inline constexpr std::uint8_t kSndSetVolume = 0x03;
inline constexpr std::uint8_t kSndSetPitch = 0x04;
inline constexpr std::uint8_t kSndWaveConfirm = 0x05;
inline constexpr std::uint8_t kSndTraining = 0x06;
inline constexpr std::uint8_t kSndFormats = 0x07;
inline constexpr std::uint8_t kSndCryptKey = 0x08;
inline constexpr std::uint8_t kSndWaveEncrypt = 0x09;
inline constexpr std::uint8_t kSndQualityMode = 0x0C;
inline constexpr std::uint8_t kSndWave2 = 0x0D;

// The 4-byte header every message starts with.
inline constexpr std::size_t kHeaderSize = 4;

// ---- server messages ----

struct ServerAudioFormatPdu {
  Version version = Version::V2;
  std::vector<AudioFormat> formats;

  // The body after the header.
  static core::DecodeResult<ServerAudioFormatPdu> decode(core::ReadCursor& cursor);
  bool operator==(const ServerAudioFormatPdu&) const = default;
};

struct CryptKeyPdu {
  std::array<std::uint8_t, 32> seed{};
  bool operator==(const CryptKeyPdu&) const = default;
};

struct TrainingPdu {
  std::uint16_t timestamp = 0;
  // Empty when wPackSize is 0 or 8.
  std::vector<std::uint8_t> data;
  // wPackSize as the server sent it: 0 without data, else the whole message's length.
  std::uint16_t pack_size = 0;

  static core::DecodeResult<TrainingPdu> decode(core::ReadCursor& cursor);
  bool operator==(const TrainingPdu&) const = default;
};

// The 12-byte WaveInfo body; the wave data follows in the next message (or after these 16 bytes).
struct WaveInfoPdu {
  std::uint16_t timestamp = 0;
  std::uint16_t format_no = 0;
  std::uint8_t block_no = 0;
  // The first 4 bytes of the wave data, written back in the same byte order.
  std::uint32_t data_prefix = 0;

  static constexpr std::size_t kSize = 12;
  static core::DecodeResult<WaveInfoPdu> decode(core::ReadCursor& cursor);
  bool operator==(const WaveInfoPdu&) const = default;
};

struct WavePdu {
  std::uint16_t timestamp = 0;
  std::uint16_t format_no = 0;
  std::uint8_t block_no = 0;
  std::uint32_t data_prefix = 0;
  // Bytes of wave data announced (BodySize - 8), the 4 prefix bytes included.
  std::uint16_t audio_length = 0;
  bool operator==(const WavePdu&) const = default;
};

struct WaveEncryptPdu {
  std::uint16_t timestamp = 0;
  std::uint16_t format_no = 0;
  std::uint8_t block_no = 0;
  std::array<std::uint8_t, 8> signature{};
  std::vector<std::uint8_t> data;
  bool operator==(const WaveEncryptPdu&) const = default;
};

struct ClosePdu {
  bool operator==(const ClosePdu&) const = default;
};

struct Wave2Pdu {
  std::uint16_t timestamp = 0;
  std::uint16_t format_no = 0;
  std::uint8_t block_no = 0;
  std::uint32_t audio_timestamp = 0;
  std::vector<std::uint8_t> data;

  // The body after the header; the data is every byte after its 12 fixed bytes.
  static core::DecodeResult<Wave2Pdu> decode(core::ReadCursor& cursor);
  bool operator==(const Wave2Pdu&) const = default;
};

struct VolumePdu {
  std::uint16_t volume_left = 0;
  std::uint16_t volume_right = 0;
  bool operator==(const VolumePdu&) const = default;
};

struct PitchPdu {
  std::uint32_t pitch = 0;
  bool operator==(const PitchPdu&) const = default;
};

struct ServerAudioOutputPdu {
  std::variant<ServerAudioFormatPdu, CryptKeyPdu, TrainingPdu, WavePdu, WaveEncryptPdu, ClosePdu, Wave2Pdu, VolumePdu,
               PitchPdu>
      value;

  // One whole channel message, header included.
  static core::DecodeResult<ServerAudioOutputPdu> decode(core::ReadCursor& cursor);
  // Names and numbers only: no sound bytes.
  std::string debug() const;
  bool operator==(const ServerAudioOutputPdu&) const = default;
};

// ---- client messages ----

struct ClientAudioFormatPdu {
  std::uint32_t flags = 0;
  std::uint32_t volume = 0;
  std::uint32_t pitch = 0;
  std::uint16_t dgram_port = 0;
  std::vector<AudioFormat> formats;
  Version version = Version::V2;

  static constexpr std::size_t kFixedSize = 20;
  // The body after the header.
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const;
  bool operator==(const ClientAudioFormatPdu&) const = default;
};

struct QualityModePdu {
  QualityMode quality_mode = QualityMode::Dynamic;
  bool operator==(const QualityModePdu&) const = default;
};

struct TrainingConfirmPdu {
  std::uint16_t timestamp = 0;
  std::uint16_t pack_size = 0;
  bool operator==(const TrainingConfirmPdu&) const = default;
};

struct WaveConfirmPdu {
  std::uint16_t timestamp = 0;
  std::uint8_t block_no = 0;

  // The body after the header.
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  bool operator==(const WaveConfirmPdu&) const = default;
};

struct ClientAudioOutputPdu {
  std::variant<ClientAudioFormatPdu, QualityModePdu, TrainingConfirmPdu, WaveConfirmPdu> value;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const;
  const char* name() const { return "ClientAudioOutputPdu"; }
  std::string debug() const;
  bool operator==(const ClientAudioOutputPdu&) const = default;
};

}  // namespace tessel::rdpsnd
