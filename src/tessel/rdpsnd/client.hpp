// The client side of the audio output channel: negotiates the formats, answers Training, pairs
// each WaveInfo with the Wave that follows it, confirms every wave and hands sound, volume, pitch
// and close to a back end. The same processor serves the static channel "rdpsnd" and, fed by an
// adapter, the dynamic channel "AUDIO_PLAYBACK_DVC".
//
// No locks and no threads: `process` runs on the thread that drives the channel and calls the back
// end synchronously, so a back end returns quickly and plays elsewhere. Malformed messages are
// logged and dropped; a message out of order before the channel is ready silences it for good.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessel/core/as_any.hpp"
#include "tessel/rdpsnd/pdu/pdu.hpp"
#include "tessel/svc/svc.hpp"

namespace tessel::rdpsnd {

// The playback side. It reports no errors to the channel: what goes wrong stays inside it.
class RdpsndClientHandler : public core::AsAny {
 public:
  virtual std::string debug() const = 0;
  // Capability flags (alive, volume, pitch); the channel adds "alive" itself.
  virtual std::uint32_t get_flags() const { return 0; }
  // The formats it can play, in its order of preference.
  virtual std::span<const AudioFormat> get_formats() const { return {}; }
  // One wave in `format` (the negotiated entry); the handler takes the bytes.
  virtual void wave(const AudioFormat& format, std::uint32_t timestamp, std::vector<std::uint8_t> data) {
    (void)format, (void)timestamp, (void)data;
  }
  virtual void set_volume(VolumePdu volume) { (void)volume; }
  virtual void set_pitch(PitchPdu pitch) { (void)pitch; }
  // Stop playing; waves may follow.
  virtual void close() {}
};

// Plays nothing and offers no formats.
class NoopRdpsndBackend final : public RdpsndClientHandler {
 public:
  std::string debug() const override { return "NoopRdpsndBackend"; }
};

enum class RdpsndState : std::uint8_t { Start, WaitingForTraining, Ready, ExpectingWave, Stop };
const char* to_string(RdpsndState s);

// A WaveInfo whose Wave has not arrived yet.
struct PendingWave {
  std::uint16_t timestamp = 0;
  std::uint16_t format_no = 0;
  std::uint8_t block_no = 0;
  std::uint32_t data_prefix = 0;
  std::uint16_t audio_length = 0;
};

class Rdpsnd final : public svc::SvcProcessor {
 public:
  static constexpr const char* kChannelName = "rdpsnd";

  Rdpsnd(std::unique_ptr<RdpsndClientHandler> handler, QualityMode quality_mode);
  // Tells the handler to stop once.
  ~Rdpsnd() override;
  Rdpsnd(const Rdpsnd&) = delete;
  Rdpsnd& operator=(const Rdpsnd&) = delete;

  std::string fmt() const override;
  svc::ChannelName channel_name() const override { return svc::ChannelName(kChannelName); }
  pdu::PduResult<std::vector<svc::SvcMessage>> process(core::Bytes payload) override;

  RdpsndState state() const { return state_; }
  // The formats announced in the last formats reply; a wave's format number indexes this list.
  const std::vector<AudioFormat>& client_formats() const { return client_formats_; }
  const std::optional<ServerAudioFormatPdu>& server_format() const { return server_format_; }
  const std::optional<PendingWave>& pending_wave() const { return pending_wave_; }
  RdpsndClientHandler& handler() { return *handler_; }
  const RdpsndClientHandler& handler() const { return *handler_; }

 private:
  pdu::PduResult<std::vector<svc::SvcMessage>> begin_format_negotiation(ServerAudioFormatPdu formats);
  pdu::PduResult<ClientAudioOutputPdu> make_client_formats();
  pdu::PduResult<Version> version() const;
  ClientAudioOutputPdu quality_mode() const;
  static ClientAudioOutputPdu training_confirm(const TrainingPdu& training);
  static ClientAudioOutputPdu wave_confirm(std::uint16_t timestamp, std::uint8_t block_no);
  void play_wave(std::uint16_t format_no, std::uint32_t timestamp, std::vector<std::uint8_t> data);
  std::vector<svc::SvcMessage> finish_pending_wave(core::Bytes body);

  std::unique_ptr<RdpsndClientHandler> handler_;
  QualityMode quality_mode_;
  RdpsndState state_ = RdpsndState::Start;
  std::optional<ServerAudioFormatPdu> server_format_;
  std::vector<AudioFormat> client_formats_;
  std::optional<PendingWave> pending_wave_;
};

}  // namespace tessel::rdpsnd
