/*
 * Translates between the audio channel's bytes and its typed messages. For input,
 * ServerAudioOutputPdu::decode reads the common header, picks the body by message type and lets
 * the body's decoder go on with the same cursor, so the order of the reads is the wire layout. For
 * output, ClientAudioOutputPdu::encode writes the header and then the body, and depends on the
 * size functions agreeing with what the encoders write. Room is checked before fields are read or
 * written, and failures come back as results.
 */
#include "tessel/rdpsnd/pdu/pdu.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "tessel/core/overloaded.hpp"

namespace tessel::rdpsnd {

using core::DecodeError;
using core::EncodeError;
using core::fail;
using core::require_remaining;

namespace {

// Seven bytes are needed: "0x", four digits and the terminator. A 16-bit value never takes more
// than four digits, so 1 gives "0x0001".
std::string hex16(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", v);
  return buf;
}

}  // namespace

// Covers the same four versions that ServerAudioFormatPdu::decode accepts; "?" is left for a value
// cast from some other number.
const char* to_string(Version v) {
  switch (v) {
    case Version::V2:
      return "V2";
    case Version::V5:
      return "V5";
    case Version::V6:
      return "V6";
    case Version::V8:
      return "V8";
  }
  return "?";
}

// ---- AudioFormat ----

core::DecodeResult<AudioFormat> AudioFormat::decode(core::ReadCursor& cursor) {
  constexpr const char* ctx = "AudioFormat::decode";
  // One check covers the 18 fixed bytes read below (2 + 2 + 4 + 4 + 2 + 2 + 2). The extra data
  // needs a second check, because its length is known only once cbSize has been read.
  TESSEL_TRY(require_remaining(ctx, cursor, kFixedSize));
  AudioFormat f;
  // The tag is not compared with the known formats. An unfamiliar one is kept, so that the rest of
  // the server's list can still be used, and simply matches nothing the handler does not offer.
  f.format = static_cast<WaveFormat>(cursor.read_u16());
  f.n_channels = cursor.read_u16();
  f.n_samples_per_sec = cursor.read_u32();
  f.n_avg_bytes_per_sec = cursor.read_u32();
  f.n_block_align = cursor.read_u16();
  f.bits_per_sample = cursor.read_u16();
  const std::uint16_t cb_size = cursor.read_u16();
  TESSEL_TRY(require_remaining(ctx, cursor, cb_size));
  // Without extra bytes, data stays nullopt rather than becoming an empty vector.
  // matches_for_negotiation compares the optionals, and nullopt does not equal an empty vector, so
  // a handler's format without extra data should hold nullopt too.
  if (cb_size != 0) {
    const core::Bytes extra = cursor.read_slice(cb_size);
    // Copied, so that the format does not depend on the received payload staying alive.
    f.data.emplace(extra.begin(), extra.end());
  }
  return f;
}

core::EncodeResult<void> AudioFormat::encode(core::WriteCursor& cursor) const {
  constexpr const char* ctx = "AudioFormat::encode";
  TESSEL_TRY(require_remaining(ctx, cursor, size()));
  const std::size_t extra = data ? data->size() : 0;
  // cbSize is a 16-bit field, so 65535 extra bytes is the limit. The test comes before the first
  // write, so a refused record leaves no partial bytes behind.
  if (extra > 0xFFFF)
    return fail(core::invalid_field_err_with_source<EncodeError>(ctx, "AudioFormat::cbSize", "too many elements",
                                                                 cursor.pos(), error::IntConversionError{}));
  cursor.write_u16(static_cast<std::uint16_t>(format));
  cursor.write_u16(n_channels);
  cursor.write_u32(n_samples_per_sec);
  cursor.write_u32(n_avg_bytes_per_sec);
  cursor.write_u16(n_block_align);
  cursor.write_u16(bits_per_sample);
  cursor.write_u16(static_cast<std::uint16_t>(extra));
  // An empty vector writes nothing after a cbSize of 0 and would be read back as nullopt.
  if (data) cursor.write_slice(*data);
  return {};
}

std::string AudioFormat::debug() const {
  std::string out = "AudioFormat { format: " + hex16(static_cast<std::uint16_t>(format)) +
                    ", n_channels: " + std::to_string(n_channels) +
                    ", n_samples_per_sec: " + std::to_string(n_samples_per_sec) +
                    ", n_avg_bytes_per_sec: " + std::to_string(n_avg_bytes_per_sec) +
                    ", n_block_align: " + std::to_string(n_block_align) +
                    ", bits_per_sample: " + std::to_string(bits_per_sample) + ", data: ";
  out += data ? "Some(" + std::to_string(data->size()) + " bytes)" : std::string("None");
  out += " }";
  return out;
}

// Decides whether two records name the same format, with extra data compared byte for byte.
bool AudioFormat::matches_for_negotiation(const AudioFormat& other) const {
  if (format != other.format || n_channels != other.n_channels || n_samples_per_sec != other.n_samples_per_sec ||
      bits_per_sample != other.bits_per_sample || data != other.data)
    return false;
  // For PCM, the average rate and block align follow from fields already compared: 44100 Hz with 2
  // channels of 16 bits means 4 bytes per block and 176400 per second. A server record with other
  // numbers there still matches. For other formats the two values are independent and must agree.
  if (format == WaveFormat::PCM) return true;
  return n_avg_bytes_per_sec == other.n_avg_bytes_per_sec && n_block_align == other.n_block_align;
}

// ---- server messages ----

core::DecodeResult<ServerAudioFormatPdu> ServerAudioFormatPdu::decode(core::ReadCursor& cursor) {
  constexpr const char* ctx = "ServerAudioFormatPdu::decode";
  // The fixed part is 14 + 2 + 1 + 2 + 1 = 20 bytes.
  TESSEL_TRY(require_remaining(ctx, cursor, 20));
  cursor.advance(14);  // dwFlags, dwVolume, dwPitch, wDGramPort
  const std::uint16_t count = cursor.read_u16();
  cursor.advance(1);  // cLastBlockConfirmed
  const std::uint16_t raw_version = cursor.read_u16();
  ServerAudioFormatPdu pdu;
  // Only these numbers are cast, so a decoded message never holds a Version without an enumerator.
  // Any other number fails the whole message.
  switch (raw_version) {
    case 2:
    case 5:
    case 6:
    case 8:
      pdu.version = static_cast<Version>(raw_version);
      break;
    default:
      return fail(core::invalid_field_err<DecodeError>(ctx, "Version", "unknown audio output version", cursor.pos()));
  }
  cursor.advance(1);  // bPad
  // Each record takes at least 18 bytes: the room left bounds what is reserved.
  pdu.formats.reserve(std::min<std::size_t>(count, cursor.remaining() / AudioFormat::kFixedSize));
  // A record that is cut short fails the whole message, so a partial list is never returned. The
  // 16-bit index cannot wrap, as the loop ends when it equals count, at most 65535.
  for (std::uint16_t i = 0; i < count; ++i) pdu.formats.push_back(TESSEL_TRY(AudioFormat::decode(cursor)));
  return pdu;
}

core::DecodeResult<TrainingPdu> TrainingPdu::decode(core::ReadCursor& cursor) {
  constexpr const char* ctx = "TrainingPdu::decode";
  TESSEL_TRY(require_remaining(ctx, cursor, 4));
  TrainingPdu pdu;
  pdu.timestamp = cursor.read_u16();
  pdu.pack_size = cursor.read_u16();
  // Zero means that no data follows. It is a valid message, and the zero is kept because the
  // confirm echoes it.
  if (pdu.pack_size == 0) return pdu;
  // A non-zero wPackSize counts the whole message, the 4 header bytes and these 4 bytes included.
  // So 20 means 12 bytes of data and 8 means none; anything from 1 to 7 is refused, since the
  // subtraction below would wrap to a huge length.
  if (pdu.pack_size < kHeaderSize + 4)
    return fail(core::invalid_field_err<DecodeError>(ctx, "TrainingPdu::wPackSize", "too small", cursor.pos()));
  const std::size_t n = pdu.pack_size - (kHeaderSize + 4);
  TESSEL_TRY(require_remaining(ctx, cursor, n));
  const core::Bytes data = cursor.read_slice(n);
  pdu.data.assign(data.begin(), data.end());
  return pdu;
}

core::DecodeResult<WaveInfoPdu> WaveInfoPdu::decode(core::ReadCursor& cursor) {
  // Reads exactly 12 bytes (2 + 2 + 1 + 3 of padding + 4) and leaves whatever follows unread. A
  // Wave sent in the same message is picked up by Rdpsnd::process from the payload itself.
  TESSEL_TRY(require_remaining("WaveInfoPdu::decode", cursor, kSize));
  WaveInfoPdu pdu;
  pdu.timestamp = cursor.read_u16();
  pdu.format_no = cursor.read_u16();
  pdu.block_no = cursor.read_u8();
  cursor.advance(3);
  // These are the first four bytes of sound, held as one number until finish_pending_wave puts
  // them back in front of the rest.
  pdu.data_prefix = cursor.read_u32();
  return pdu;
}

core::DecodeResult<Wave2Pdu> Wave2Pdu::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(require_remaining("Wave2Pdu::decode", cursor, 12));
  Wave2Pdu pdu;
  pdu.timestamp = cursor.read_u16();
  pdu.format_no = cursor.read_u16();
  pdu.block_no = cursor.read_u8();
  cursor.advance(3);
  pdu.audio_timestamp = cursor.read_u32();
  // The sound is whatever remains in the cursor after the 12 fixed bytes, and it may be empty.
  const core::Bytes data = cursor.read_remaining();
  pdu.data.assign(data.begin(), data.end());
  return pdu;
}

core::DecodeResult<ServerAudioOutputPdu> ServerAudioOutputPdu::decode(core::ReadCursor& cursor) {
  constexpr const char* ctx = "ServerAudioOutputPdu::decode";
  TESSEL_TRY(require_remaining(ctx, cursor, kHeaderSize));
  const std::uint8_t msg_type = cursor.read_u8();
  cursor.advance(1);
  // Only the WaveInfo branch uses BodySize, to work out the length of the sound; the other
  // branches go by what the cursor holds.
  const std::uint16_t body_size = cursor.read_u16();

  switch (msg_type) {
    case kSndFormats:
      return ServerAudioOutputPdu{TESSEL_TRY(ServerAudioFormatPdu::decode(cursor))};
    case kSndCryptKey: {
      // Four skipped bytes and the 32-byte seed.
      TESSEL_TRY(require_remaining(ctx, cursor, 36));
      cursor.advance(4);
      CryptKeyPdu pdu;
      pdu.seed = cursor.read_array<32>();
      return ServerAudioOutputPdu{pdu};
    }
    case kSndTraining:
      return ServerAudioOutputPdu{TESSEL_TRY(TrainingPdu::decode(cursor))};
    case kSndWave: {
      const WaveInfoPdu info = TESSEL_TRY(WaveInfoPdu::decode(cursor));
      // BodySize covers the 12-byte body and the wave data less its first 4 bytes, which ride
      // in the body's Data field.
      if (body_size < 8)
        return fail(
            core::invalid_field_err<DecodeError>(ctx, "BodySize", "WaveInfo body_size is too small", cursor.pos()));
      // A BodySize of 16 gives 8 bytes of sound: 12 + 8 - 4 = 16. The check above keeps the
      // subtraction from going below zero.
      const std::uint16_t audio_length = body_size - 8;
      // The smallest BodySize accepted is therefore 12, for exactly 4 bytes of sound.
      // finish_pending_wave relies on this, as it writes four prefix bytes into a buffer of this
      // length without a further test.
      if (audio_length < 4)
        return fail(core::invalid_field_err<DecodeError>(
            ctx, "BodySize", "WaveInfo audio length is smaller than the Data prefix", cursor.pos()));
      return ServerAudioOutputPdu{
          WavePdu{info.timestamp, info.format_no, info.block_no, info.data_prefix, audio_length}};
    }
    case kSndWaveEncrypt: {
      TESSEL_TRY(require_remaining(ctx, cursor, 8));
      WaveEncryptPdu pdu;
      pdu.timestamp = cursor.read_u16();
      pdu.format_no = cursor.read_u16();
      pdu.block_no = cursor.read_u8();
      cursor.advance(3);
      // The signature has its own check, since the first one covered only the 8 bytes before it.
      // The bytes after the signature are kept as received.
      TESSEL_TRY(require_remaining(ctx, cursor, 8));
      pdu.signature = cursor.read_array<8>();
      const core::Bytes data = cursor.read_remaining();
      pdu.data.assign(data.begin(), data.end());
      return ServerAudioOutputPdu{std::move(pdu)};
    }
    case kSndClose:
      // Close carries no fields, so nothing past the header is read.
      return ServerAudioOutputPdu{ClosePdu{}};
    case kSndWave2:
      return ServerAudioOutputPdu{TESSEL_TRY(Wave2Pdu::decode(cursor))};
    case kSndSetVolume: {
      // The left channel comes first: bytes 00 80 FF FF give 0x8000 on the left and 0xFFFF on the
      // right.
      TESSEL_TRY(require_remaining(ctx, cursor, 4));
      VolumePdu pdu;
      pdu.volume_left = cursor.read_u16();
      pdu.volume_right = cursor.read_u16();
      return ServerAudioOutputPdu{pdu};
    }
    case kSndSetPitch: {
      TESSEL_TRY(require_remaining(ctx, cursor, 4));
      return ServerAudioOutputPdu{PitchPdu{cursor.read_u32()}};
    }
    default:
      // An unknown type is an error here, which Rdpsnd::process logs and drops without changing
      // its state.
      return fail(core::invalid_field_err<DecodeError>(ctx, "ServerAudioOutputPdu::msgType",
                                                       "Unknown audio output PDU type", cursor.pos()));
  }
}

// Each message type has its own overload and there is no generic one, so a type added to the
// variant does not compile until it is given a text here. Sound and training data appear only as
// byte counts, which keeps log lines short.
std::string ServerAudioOutputPdu::debug() const {
  return std::visit(
      core::Overloaded{
          [](const ServerAudioFormatPdu& p) {
            std::string out =
                std::string("AudioFormat(ServerAudioFormatPdu { version: ") + to_string(p.version) + ", formats: [";
            // The separator goes before each entry but the first, so an empty list prints as "[]".
            for (std::size_t i = 0; i < p.formats.size(); ++i) out += (i ? ", " : "") + p.formats[i].debug();
            return out + "] })";
          },
          [](const CryptKeyPdu&) { return std::string("CryptKey(CryptKeyPdu { .. })"); },
          [](const TrainingPdu& p) {
            return "Training(TrainingPdu { timestamp: " + std::to_string(p.timestamp) +
                   ", data: " + std::to_string(p.data.size()) + " bytes })";
          },
          [](const WavePdu& p) {
            return "Wave(WavePdu { timestamp: " + std::to_string(p.timestamp) +
                   ", format_no: " + std::to_string(p.format_no) + ", block_no: " + std::to_string(p.block_no) +
                   ", audio_length: " + std::to_string(p.audio_length) + " })";
          },
          [](const WaveEncryptPdu& p) {
            return "WaveEncrypt(WaveEncryptPdu { timestamp: " + std::to_string(p.timestamp) +
                   ", format_no: " + std::to_string(p.format_no) + ", block_no: " + std::to_string(p.block_no) +
                   ", data: " + std::to_string(p.data.size()) + " bytes })";
          },
          [](const ClosePdu&) { return std::string("Close"); },
          [](const Wave2Pdu& p) {
            return "Wave2(Wave2Pdu { timestamp: " + std::to_string(p.timestamp) +
                   ", format_no: " + std::to_string(p.format_no) + ", block_no: " + std::to_string(p.block_no) +
                   ", audio_timestamp: " + std::to_string(p.audio_timestamp) +
                   ", data: " + std::to_string(p.data.size()) + " bytes })";
          },
          [](const VolumePdu& p) {
            return "Volume(VolumePdu { volume_left: " + std::to_string(p.volume_left) +
                   ", volume_right: " + std::to_string(p.volume_right) + " })";
          },
          [](const PitchPdu& p) { return "Pitch(PitchPdu { pitch: " + std::to_string(p.pitch) + " })"; },
      },
      value);
}

// ---- client messages ----

std::size_t ClientAudioFormatPdu::size() const {
  // Must stay in step with encode, which checks the room for the whole body once against this sum.
  std::size_t total = kFixedSize;
  for (const AudioFormat& f : formats) total += f.size();  // at most 65535 records of 65553 bytes
  return total;
}

core::EncodeResult<void> ClientAudioFormatPdu::encode(core::WriteCursor& cursor) const {
  constexpr const char* ctx = "ClientAudioFormatPdu::encode";
  TESSEL_TRY(require_remaining(ctx, cursor, size()));
  cursor.write_u32(flags);
  cursor.write_u32(volume);
  cursor.write_u32(pitch);
  // The port is written in big-endian order, unlike the other numbers in this message.
  cursor.write_u16_be(dgram_port);
  // This guards the 16-bit count field when the body is encoded by itself. In a complete message
  // the 16-bit BodySize is the tighter limit: 20 fixed bytes plus 18 per format leave room for at
  // most 3639 formats, even without extra data.
  if (formats.size() > 0xFFFF)
    return fail(core::invalid_field_err_with_source<EncodeError>(ctx, "AudioFormatPdu::n_formats", "too many elements",
                                                                 cursor.pos(), error::IntConversionError{}));
  cursor.write_u16(static_cast<std::uint16_t>(formats.size()));
  cursor.write_u8(0);  // cLastBlockConfirmed
  cursor.write_u16(static_cast<std::uint16_t>(version));
  cursor.write_u8(0);  // bPad
  // A format that fails stops the loop and its error is returned; the bytes written before it
  // remain in the buffer.
  for (const AudioFormat& f : formats) TESSEL_TRY(f.encode(cursor));
  return {};
}

core::EncodeResult<void> WaveConfirmPdu::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(require_remaining("WaveConfirmPdu::encode", cursor, 4));
  cursor.write_u16(timestamp);
  cursor.write_u8(block_no);
  // Padding that brings the body to the four bytes body_size reports.
  cursor.write_u8(0);
  return {};
}

namespace {

// The three other bodies are four bytes each: 2 + 2 for quality mode, 2 + 2 for the training
// confirm and 2 + 1 + 1 for the wave confirm. A new message of another length needs its own branch
// here, as nothing at compile time would point it out.
std::size_t body_size(const ClientAudioOutputPdu& pdu) {
  if (const auto* f = std::get_if<ClientAudioFormatPdu>(&pdu.value)) return f->size();
  return 4;
}

// Formats and Training use the same type numbers as the server's messages; the direction of travel
// tells a confirm from a request.
std::uint8_t msg_type(const ClientAudioOutputPdu& pdu) {
  return std::visit(core::Overloaded{
                        [](const ClientAudioFormatPdu&) { return kSndFormats; },
                        [](const QualityModePdu&) { return kSndQualityMode; },
                        [](const TrainingConfirmPdu&) { return kSndTraining; },
                        [](const WaveConfirmPdu&) { return kSndWaveConfirm; },
                    },
                    pdu.value);
}

}  // namespace

std::size_t ClientAudioOutputPdu::size() const { return kHeaderSize + body_size(*this); }

core::EncodeResult<void> ClientAudioOutputPdu::encode(core::WriteCursor& cursor) const {
  constexpr const char* ctx = "ClientAudioOutputPdu::encode";
  // Checks the room for the header only; each body checks its own. With too small a buffer, the
  // header may already be written when the body fails.
  TESSEL_TRY(require_remaining(ctx, cursor, kHeaderSize));
  const std::size_t body = body_size(*this);
  // Tested before the first byte goes out, because BodySize has only 16 bits and a larger value
  // would be cut off silently by the cast below.
  if (body > 0xFFFF)
    return fail(core::invalid_field_err_with_source<EncodeError>(
        ctx, "ClientAudioOutputPdu::bodySize", "too many elements", cursor.pos(), error::IntConversionError{}));
  // The header is the type, a zero byte and the body's size without the header. A quality mode
  // message of value 1 becomes 0C 00 04 00 01 00 00 00.
  cursor.write_u8(msg_type(*this));
  cursor.write_u8(0);
  cursor.write_u16(static_cast<std::uint16_t>(body));
  return std::visit(core::Overloaded{
                        [&](const ClientAudioFormatPdu& p) { return p.encode(cursor); },
                        [&](const QualityModePdu& p) -> core::EncodeResult<void> {
                          TESSEL_TRY(require_remaining(ctx, cursor, 4));
                          cursor.write_u16(static_cast<std::uint16_t>(p.quality_mode));
                          // Two reserved bytes that fill the body up to its fixed four.
                          cursor.write_u16(0);
                          return {};
                        },
                        [&](const TrainingConfirmPdu& p) -> core::EncodeResult<void> {
                          TESSEL_TRY(require_remaining(ctx, cursor, 4));
                          cursor.write_u16(p.timestamp);
                          cursor.write_u16(p.pack_size);
                          return {};
                        },
                        [&](const WaveConfirmPdu& p) { return p.encode(cursor); },
                    },
                    value);
}

// Text for the log. The formats branch leaves out volume, pitch and port, so the text does not
// show everything that is sent.
std::string ClientAudioOutputPdu::debug() const {
  return std::visit(core::Overloaded{
                        [](const ClientAudioFormatPdu& p) {
                          std::string out =
                              "AudioFormat(ClientAudioFormatPdu { version: " + std::string(to_string(p.version)) +
                              ", flags: " + std::to_string(p.flags) + ", formats: [";
                          for (std::size_t i = 0; i < p.formats.size(); ++i)
                            out += (i ? ", " : "") + p.formats[i].debug();
                          return out + "] })";
                        },
                        [](const QualityModePdu& p) {
                          return "QualityMode(QualityModePdu { quality_mode: " +
                                 std::to_string(static_cast<unsigned>(p.quality_mode)) + " })";
                        },
                        [](const TrainingConfirmPdu& p) {
                          return "TrainingConfirm(TrainingConfirmPdu { timestamp: " + std::to_string(p.timestamp) +
                                 ", pack_size: " + std::to_string(p.pack_size) + " })";
                        },
                        [](const WaveConfirmPdu& p) {
                          return "WaveConfirm(WaveConfirmPdu { timestamp: " + std::to_string(p.timestamp) +
                                 ", block_no: " + std::to_string(p.block_no) + " })";
                        },
                    },
                    value);
}

}  // namespace tessel::rdpsnd
