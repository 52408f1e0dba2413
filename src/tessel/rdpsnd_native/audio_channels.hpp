// The audio channels on dynamic channels: "AUDIO_PLAYBACK_DVC" carries the same messages as the
// static audio output channel, and "AUDIO_INPUT" is the microphone. The listeners make a fresh
// back end for every channel the server opens.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tessel/dvc/client.hpp"
#include "tessel/rdpeai/client.hpp"
#include "tessel/rdpsnd/client.hpp"

namespace tessel::rdpsnd_native {

// One encoded message sent as it is on a dynamic channel (no static-channel header).
struct RawDvcPdu {
  std::vector<std::uint8_t> bytes;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "AUDIO_PLAYBACK_DVC PDU"; }
  std::size_t size() const { return bytes.size(); }
};

// The audio output processor serving "AUDIO_PLAYBACK_DVC". Dropping it closes the processor and
// with it the back end.
class RdpsndDvc final : public dvc::DvcProcessor {
 public:
  static constexpr const char* kChannelName = "AUDIO_PLAYBACK_DVC";

  explicit RdpsndDvc(std::unique_ptr<rdpsnd::Rdpsnd> inner) : inner_(std::move(inner)) {}

  std::string channel_name() const override { return kChannelName; }
  pdu::PduResult<dvc::DvcMessages> start(std::uint32_t) override { return dvc::DvcMessages{}; }
  // Each payload goes to the processor as a static-channel message would; each answer leaves as
  // a raw message, its channel flags ignored.
  pdu::PduResult<dvc::DvcMessages> process(std::uint32_t channel_id, core::Bytes payload) override;

  rdpsnd::Rdpsnd& inner() { return *inner_; }

 private:
  std::unique_ptr<rdpsnd::Rdpsnd> inner_;
};

using PlaybackBackendFactory = std::function<std::unique_ptr<rdpsnd::RdpsndClientHandler>()>;
using CaptureBackendFactory = std::function<std::unique_ptr<rdpeai::RdpeaiCaptureHandler>()>;

// Makes an audio output processor in High quality for every "AUDIO_PLAYBACK_DVC" the server opens.
class RdpsndDvcListener final : public dvc::DvcChannelListener {
 public:
  // By default the back end plays on the host's default output.
  explicit RdpsndDvcListener(PlaybackBackendFactory factory = {});
  std::string channel_name() const override { return RdpsndDvc::kChannelName; }
  std::unique_ptr<dvc::DvcClientProcessor> create() override;

 private:
  PlaybackBackendFactory factory_;
};

// Makes an audio input processor with a fresh capture back end for every "AUDIO_INPUT" the server
// opens; captured packets leave through `sender`, which posts them to the session without blocking.
class RdpeaiListener final : public dvc::DvcChannelListener {
 public:
  explicit RdpeaiListener(rdpeai::RdpeaiSender sender, CaptureBackendFactory factory = {});
  std::string channel_name() const override { return rdpeai::RdpeaiClient::kChannelName; }
  std::unique_ptr<dvc::DvcClientProcessor> create() override;

 private:
  rdpeai::RdpeaiSender sender_;
  CaptureBackendFactory factory_;
};

}  // namespace tessel::rdpsnd_native
