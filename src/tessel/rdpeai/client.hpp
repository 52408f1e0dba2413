// The client end of the audio input channel "AUDIO_INPUT": answers the server's version and
// formats, opens and reconfigures a capture back end, and turns each captured packet into an
// Incoming Data message followed by a Data message.
//
// Replies to the server leave as `process`'s result. Captured packets are produced on the back
// end's own thread and leave through the sender the creator supplies; every packet sink remembers
// the generation it was made in, and stopping capture moves the generation on first, so that a
// sink of an earlier capture (one the back end has not yet let go of) sends nothing more.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessel/dvc/dvc.hpp"
#include "tessel/rdpeai/pdu/pdu.hpp"

namespace tessel::rdpeai {

// Takes one complete packet of captured bytes; may be called from any one thread at a time.
using PacketSink = std::function<void(std::vector<std::uint8_t>)>;

// Hands encoded channel messages to the session for channel `channel_id`; must not block.
using RdpeaiSender = std::function<pdu::PduResult<void>(std::uint32_t channel_id, std::vector<svc::SvcMessage>)>;

// The capture side. An implementation may be moved to another thread.
class RdpeaiCaptureHandler : public core::AsAny {
 public:
  // The formats it can capture, in its order of preference.
  virtual std::span<const AudioFormat> supported_formats() const = 0;
  // Starts capturing `capture_format`, delivering `packet_size`-byte packets of `encode_format`
  // to `sink`. Returns an HRESULT: 0 when capture started, anything else is sent to the server.
  virtual std::uint32_t open(const AudioFormat& capture_format, const AudioFormat& encode_format,
                             std::size_t packet_size, PacketSink sink) = 0;
  // Switches to `format`; false when it cannot.
  virtual bool set_format(const AudioFormat& format, std::size_t packet_size) = 0;
  // Stops capture and drops the sink; harmless when nothing is open.
  virtual void close() = 0;
};

enum class RdpeaiState : std::uint8_t { WaitVersion, WaitFormats, Ready, Opened };
const char* to_string(RdpeaiState s);

class RdpeaiClient final : public dvc::DvcProcessor {
 public:
  static constexpr const char* kChannelName = "AUDIO_INPUT";
  // Limits on what an Open may ask: frames per packet, and samples per packet over all channels.
  static constexpr std::uint32_t kMaxFramesPerPacket = 48000;
  static constexpr std::uint64_t kMaxSamplesPerPacket = 96000;

  RdpeaiClient(std::unique_ptr<RdpeaiCaptureHandler> handler, RdpeaiSender sender);

  std::string channel_name() const override { return kChannelName; }
  pdu::PduResult<dvc::DvcMessages> start(std::uint32_t channel_id) override;
  pdu::PduResult<dvc::DvcMessages> process(std::uint32_t channel_id, core::Bytes payload) override;
  void close(std::uint32_t channel_id) override;

  RdpeaiState state() const { return state_; }
  const std::vector<AudioFormat>& formats() const { return formats_; }
  std::optional<std::uint32_t> channel_id() const { return channel_id_; }
  std::uint32_t frames_per_packet() const { return frames_per_packet_; }
  std::optional<std::size_t> open_packet_size() const { return open_packet_size_; }
  std::uint32_t generation() const { return generation_->load(); }
  RdpeaiCaptureHandler& handler() { return *handler_; }

 private:
  // The sender, shared with every packet sink. `poisoned` is set when a call into the sender
  // failed abnormally; from then on packets are dropped.
  struct SenderCell {
    std::mutex mutex;
    bool poisoned = false;
    RdpeaiSender sender;
  };

  dvc::DvcMessages on_formats(const FormatsPdu& server);
  dvc::DvcMessages on_open(const OpenPdu& open);
  dvc::DvcMessages on_format_change(const FormatChangePdu& change);
  void stop_capture();
  PacketSink build_packet_sink(std::uint32_t channel_id) const;

  std::unique_ptr<RdpeaiCaptureHandler> handler_;
  std::shared_ptr<SenderCell> sender_;
  std::shared_ptr<std::atomic<std::uint32_t>> generation_;
  RdpeaiState state_ = RdpeaiState::WaitVersion;
  std::vector<AudioFormat> formats_;
  std::optional<std::uint32_t> channel_id_;
  std::uint32_t frames_per_packet_ = 0;
  std::optional<std::size_t> open_packet_size_;
};

}  // namespace tessel::rdpeai
