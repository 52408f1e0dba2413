/*
 * Runs the channel as a state machine. A formats message leads from Start to WaitingForTraining, a
 * Training leads on to Ready, and each WaveInfo makes a detour through ExpectingWave and back. The
 * format list built during negotiation is shared with playback, because later waves name their
 * format by its index. Undecodable input is logged and answered with an empty list, so an error
 * result from process can come only from building the formats reply.
 */
#include "tessel/rdpsnd/client.hpp"

#include <spdlog/spdlog.h>

#include "tessel/core/overloaded.hpp"
#include "tessel/logging/logging.hpp"

namespace tessel::rdpsnd {

namespace {

// The logger is created on first use, and the static shared pointer keeps the returned reference
// valid between calls.
spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = logging::module_logger("tessel_rdpsnd::client");
  return *logger;
}

// dwVolume at full volume on both channels, and the neutral pitch.
constexpr std::uint32_t kFullVolume = 0xFFFFFFFF;
constexpr std::uint32_t kNeutralPitch = 0x00010000;

}  // namespace

// Without a default label, compilers can warn when a new state lacks a name. The "?" serves only
// values outside the enumerators.
const char* to_string(RdpsndState s) {
  switch (s) {
    case RdpsndState::Start:
      return "Start";
    case RdpsndState::WaitingForTraining:
      return "WaitingForTraining";
    case RdpsndState::Ready:
      return "Ready";
    case RdpsndState::ExpectingWave:
      return "ExpectingWave";
    case RdpsndState::Stop:
      return "Stop";
  }
  return "?";
}

// The handler must not be null: apart from the destructor, the methods that use it dereference it
// without a test.
Rdpsnd::Rdpsnd(std::unique_ptr<RdpsndClientHandler> handler, QualityMode quality_mode)
    : handler_(std::move(handler)), quality_mode_(quality_mode) {}

Rdpsnd::~Rdpsnd() {
  if (handler_) handler_->close();
}

std::string Rdpsnd::fmt() const {
  std::string out = "Rdpsnd { handler: " + handler_->debug() +
                    ", quality_mode: " + std::to_string(static_cast<unsigned>(quality_mode_)) +
                    ", state: " + to_string(state_) + ", server_format: ";
  out += server_format_ ? "Some(" + std::to_string(server_format_->formats.size()) + " formats)" : std::string("None");
  out += ", client_formats: " + std::to_string(client_formats_.size()) + " formats, pending_wave: ";
  out += pending_wave_ ? "Some" : "None";
  return out + " }";
}

// The pending-wave test has to come before decoding. A Wave that follows a WaveInfo has no message
// header of its own, only four padding bytes and then sound, so decoding it would take padding for
// a message type.
pdu::PduResult<std::vector<svc::SvcMessage>> Rdpsnd::process(core::Bytes payload) {
  if (state_ == RdpsndState::ExpectingWave) {
    log().debug("Completing pending WaveInfo with Wave payload len={}", payload.size());
    return finish_pending_wave(payload);
  }

  core::ReadCursor cursor(payload);
  auto decoded = ServerAudioOutputPdu::decode(cursor);
  if (!decoded) {
    log().error("Ignoring malformed RDPSND PDU error={}", error::report(decoded.error()));
    // The state is left as it was, so one undecodable message does not disturb the session.
    return std::vector<svc::SvcMessage>{};
  }
  ServerAudioOutputPdu pdu = std::move(*decoded);
  log().debug("pdu={} self.state={}", pdu.debug(), to_string(state_));

  if (state_ == RdpsndState::WaitingForTraining && std::holds_alternative<ServerAudioFormatPdu>(pdu.value)) {
    log().debug("server restarted audio format negotiation state={}", to_string(state_));
    return begin_format_negotiation(std::get<ServerAudioFormatPdu>(std::move(pdu.value)));
  }

  std::vector<svc::SvcMessage> out;
  switch (state_) {
    case RdpsndState::Start:
      if (auto* formats = std::get_if<ServerAudioFormatPdu>(&pdu.value))
        return begin_format_negotiation(std::move(*formats));
      log().error("Invalid pdu pdu={}", pdu.debug());
      // Stop is final: no branch of process leaves it, and even a new formats message is then only
      // logged.
      state_ = RdpsndState::Stop;
      return out;

    case RdpsndState::WaitingForTraining:
      if (const auto* training = std::get_if<TrainingPdu>(&pdu.value)) {
        state_ = RdpsndState::Ready;
        out.emplace_back(training_confirm(*training));
        return out;
      }
      log().error("Invalid PDU pdu={}", pdu.debug());
      state_ = RdpsndState::Stop;
      return out;

    case RdpsndState::Ready:
      // The generic overload at the end takes the types that have no overload of their own, so a
      // new server message would land there and be ignored. The lambdas name their return type
      // because std::visit needs the same one from each. They move out explicitly: it is captured
      // by reference, and a plain return would copy it.
      return std::visit(core::Overloaded{
                            [&](ServerAudioFormatPdu& formats) { return begin_format_negotiation(std::move(formats)); },
                            [&](TrainingPdu& training) -> pdu::PduResult<std::vector<svc::SvcMessage>> {
                              out.emplace_back(training_confirm(training));
                              return std::move(out);
                            },
                            [&](WavePdu& wave) -> pdu::PduResult<std::vector<svc::SvcMessage>> {
                              pending_wave_ = PendingWave{wave.timestamp, wave.format_no, wave.block_no,
                                                          wave.data_prefix, wave.audio_length};
                              // Set before the call below, since finish_pending_wave puts the
                              // state back to Ready.
                              state_ = RdpsndState::ExpectingWave;
                              // Some servers send the Wave in the same message, right after the WaveInfo.
                              constexpr std::size_t kWaveInfoMessage = kHeaderSize + WaveInfoPdu::kSize;
                              // A WaveInfo message takes 16 bytes, 4 of header and 12 of body. A
                              // payload of exactly 16 waits for the next call; with 22 bytes, the
                              // last 6 are handled at once as the Wave, padding included.
                              if (payload.size() > kWaveInfoMessage)
                                return finish_pending_wave(payload.subspan(kWaveInfoMessage));
                              return std::move(out);
                            },
                            [&](ClosePdu&) -> pdu::PduResult<std::vector<svc::SvcMessage>> {
                              // The state stays Ready, so a wave after Close is still played
                              // without a new negotiation.
                              handler_->close();
                              return std::move(out);
                            },
                            [&](Wave2Pdu& wave) -> pdu::PduResult<std::vector<svc::SvcMessage>> {
                              // Wave2 brings its sound whole, so no second payload is awaited. The
                              // handler gets the 32-bit audio timestamp, while the confirm echoes
                              // the 16-bit one. The confirm goes out even if play_wave drops the
                              // sound.
                              play_wave(wave.format_no, wave.audio_timestamp, std::move(wave.data));
                              out.emplace_back(wave_confirm(wave.timestamp, wave.block_no));
                              return std::move(out);
                            },
                            [&](VolumePdu& volume) -> pdu::PduResult<std::vector<svc::SvcMessage>> {
                              handler_->set_volume(volume);
                              return std::move(out);
                            },
                            [&](PitchPdu& pitch) -> pdu::PduResult<std::vector<svc::SvcMessage>> {
                              handler_->set_pitch(pitch);
                              return std::move(out);
                            },
                            [&](auto&) -> pdu::PduResult<std::vector<svc::SvcMessage>> {
                              // Crypt Key and Wave Encrypt: this client never agrees to encrypted sound.
                              log().warn("Ignoring unsupported RDPSND PDU pdu={}", pdu.debug());
                              return std::move(out);
                            },
                        },
                        pdu.value);

    case RdpsndState::ExpectingWave:  // handled above
    case RdpsndState::Stop:
      log().error("Invalid state state={}", to_string(state_));
      return out;
  }
  return out;
}

// Starts over from any state that accepts a formats message. Playback is stopped before
// client_formats_ is cleared, since the handler was given references into that list.
pdu::PduResult<std::vector<svc::SvcMessage>> Rdpsnd::begin_format_negotiation(ServerAudioFormatPdu formats) {
  handler_->close();
  // Has to be stored before make_client_formats runs, which reads both the formats and the version
  // from it.
  server_format_ = std::move(formats);
  client_formats_.clear();
  pending_wave_.reset();
  state_ = RdpsndState::WaitingForTraining;

  ClientAudioOutputPdu reply = TESSEL_TRY(make_client_formats());
  const Version server_version = server_format_->version;
  log().debug("sending client audio formats formats={} version={}", reply.debug(), to_string(server_version));

  std::vector<svc::SvcMessage> out;
  out.emplace_back(std::move(reply));
  // Quality Mode exists from version 6 on.
  if (static_cast<std::uint16_t>(server_version) >= static_cast<std::uint16_t>(Version::V6))
    out.emplace_back(quality_mode());
  return out;
}

// Walks the handler's formats on the outside, so the result keeps the handler's order of
// preference. With 8 kHz mono and 44.1 kHz stereo on our side, and 44.1 kHz, Opus and 8 kHz from
// the server, index 0 is 8 kHz mono and index 1 is 44.1 kHz stereo.
pdu::PduResult<ClientAudioOutputPdu> Rdpsnd::make_client_formats() {
  constexpr const char* ctx = "client_formats";
  if (!server_format_) return std::unexpected(pdu::pdu_other_err(ctx, "invalid state - no server format"));

  client_formats_.clear();
  for (const AudioFormat& mine : handler_->get_formats()) {
    for (const AudioFormat& theirs : server_format_->formats) {
      if (mine.matches_for_negotiation(theirs)) {
        // The handler's own record is kept, as the server's PCM record may differ in average rate
        // and block align. The break stops a format the server lists twice from being added twice.
        client_formats_.push_back(mine);
        break;
      }
    }
  }

  ClientAudioFormatPdu pdu;
  pdu.flags = handler_->get_flags() | kSndCapsAlive;
  pdu.volume = kFullVolume;
  pdu.pitch = kNeutralPitch;
  pdu.dgram_port = 0;
  // The reply and client_formats_ must hold the same entries in the same order, or the server's
  // format numbers would select the wrong format.
  pdu.formats = client_formats_;
  pdu.version = TESSEL_TRY(version());
  return ClientAudioOutputPdu{std::move(pdu)};
}

pdu::PduResult<Version> Rdpsnd::version() const {
  if (!server_format_) return std::unexpected(pdu::pdu_other_err("version", "invalid state - no version"));
  return server_format_->version;
}

ClientAudioOutputPdu Rdpsnd::quality_mode() const { return ClientAudioOutputPdu{QualityModePdu{quality_mode_}}; }

ClientAudioOutputPdu Rdpsnd::training_confirm(const TrainingPdu& training) {
  // The server matches the confirm by its echoed wPackSize.
  return ClientAudioOutputPdu{TrainingConfirmPdu{training.timestamp, training.pack_size}};
}

ClientAudioOutputPdu Rdpsnd::wave_confirm(std::uint16_t timestamp, std::uint8_t block_no) {
  return ClientAudioOutputPdu{WaveConfirmPdu{timestamp, block_no}};
}

void Rdpsnd::play_wave(std::uint16_t format_no, std::uint32_t timestamp, std::vector<std::uint8_t> data) {
  // Valid numbers run from 0 to size - 1; with two formats, 2 is already out of range. An empty
  // list rejects each wave.
  if (format_no >= client_formats_.size()) {
    log().warn("Ignoring wave with out-of-range format_no format_no={} n_formats={}", format_no,
               client_formats_.size());
    return;
  }
  // The format is a reference into client_formats_, which the next negotiation clears; a handler
  // that needs it after the call has to copy it.
  handler_->wave(client_formats_[format_no], timestamp, std::move(data));
}

std::vector<svc::SvcMessage> Rdpsnd::finish_pending_wave(core::Bytes body) {
  std::vector<svc::SvcMessage> out;
  // Taking the pending wave out and returning to Ready come first, so the early returns and the
  // short-body path also leave the channel ready for the next message.
  const std::optional<PendingWave> pending = std::exchange(pending_wave_, std::nullopt);
  state_ = RdpsndState::Ready;
  if (!pending) {
    log().warn("Received Wave payload without a pending WaveInfo");
    return out;
  }
  // The four padding bytes stand in for the four sound bytes already received, so a full body is
  // exactly audio_length long: for 8 bytes of sound, 4 of padding and 4 of sound.
  if (body.size() < pending->audio_length) {
    log().warn("Wave payload shorter than WaveInfo audio length; confirming without playback got={} expected={}",
               body.size(), pending->audio_length);
  } else {
    // The Wave message's first 4 bytes are padding: the sound's first 4 bytes came in the
    // WaveInfo's Data field. audio_length is at least 4 (the decoder refuses less).
    std::vector<std::uint8_t> data(pending->audio_length);
    // The prefix was read as a little-endian number, so its lowest byte is the first sound byte:
    // 0x04030201 gives 1, 2, 3, 4.
    const std::uint32_t prefix = pending->data_prefix;
    data[0] = static_cast<std::uint8_t>(prefix);
    data[1] = static_cast<std::uint8_t>(prefix >> 8);
    data[2] = static_cast<std::uint8_t>(prefix >> 16);
    data[3] = static_cast<std::uint8_t>(prefix >> 24);
    // Copies up to audio_length and ignores surplus bytes in the body. With a length of 4 it
    // copies nothing, the prefix being the whole sound.
    std::copy(body.begin() + 4, body.begin() + pending->audio_length, data.begin() + 4);
    play_wave(pending->format_no, pending->timestamp, std::move(data));
  }
  out.emplace_back(wave_confirm(pending->timestamp, pending->block_no));
  return out;
}

}  // namespace tessel::rdpsnd
