// The graphics pipeline of a live or replayed session, journaled: the pipeline client with
// OpenH264 as a session holds it, with a handler that advertises the test's capability sets and
// counts what the pipeline went through.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "live_session.hpp"
#include "tessel/dvc/client.hpp"
#include "tessel/egfx/client.hpp"
#include "tessel/egfx/openh264.hpp"

namespace tessel::live {

// What the graphics pipeline of one session went through.
struct PipelineJournal {
  std::optional<egfx::CapabilitySet> confirmed;
  std::size_t avc420_drawn = 0;
  std::size_t avc444_undrawn = 0;  // AVC444 and AVC444v2 bitmaps handed on
  // Bitmaps by codec, drawn or handed on (the pipeline draws progressive tiles as uncompressed
  // ones), and the progressive messages: which codecs the server chose.
  std::map<egfx::Codec1Type, std::size_t> bitmaps;
  std::size_t progressive = 0;
  std::size_t frames_ended = 0;
  std::size_t acknowledgements = 0;  // FrameAcknowledge messages the client answered with
  std::uint64_t h264_failures = 0;
};

class JournalingHandler final : public egfx::GraphicsPipelineHandler {
 public:
  JournalingHandler(std::vector<egfx::CapabilitySet> sets, std::shared_ptr<PipelineJournal> journal)
      : sets_(std::move(sets)), journal_(std::move(journal)) {}
  std::vector<egfx::CapabilitySet> capabilities() override { return sets_; }
  void on_capabilities_confirmed(const egfx::CapabilitySet& set) override { journal_->confirmed = set; }
  void on_bitmap_decoded(const egfx::DecodedBitmap& bitmap) override {
    if (bitmap.codec_id == egfx::Codec1Type::Avc420) ++journal_->avc420_drawn;
    ++journal_->bitmaps[bitmap.codec_id];
  }
  void on_wire_to_surface2(const egfx::WireToSurface2Pdu&) override { ++journal_->progressive; }
  void on_frame_end(std::uint32_t) override { ++journal_->frames_ended; }
  void on_unhandled_pdu(const egfx::GfxPdu& pdu) override {
    const auto* bitmap = std::get_if<egfx::WireToSurface1Pdu>(&pdu.value);
    if (!bitmap) return;
    ++journal_->bitmaps[bitmap->codec_id];
    if (bitmap->codec_id == egfx::Codec1Type::Avc444 || bitmap->codec_id == egfx::Codec1Type::Avc444v2)
      ++journal_->avc444_undrawn;
  }

 private:
  std::vector<egfx::CapabilitySet> sets_;
  std::shared_ptr<PipelineJournal> journal_;
};

// The pipeline client with OpenH264, as the session holds it, counting the acknowledgements among
// its answers on their way to the wire.
class CountingPipeline final : public session::GraphicsPipelineClient {
 public:
  CountingPipeline(std::vector<egfx::CapabilitySet> sets, std::shared_ptr<PipelineJournal> journal,
                   std::unique_ptr<egfx::H264Decoder> decoder = egfx::OpenH264Decoder::create().value())
      : journal_(journal), inner_(std::make_unique<JournalingHandler>(std::move(sets), journal), std::move(decoder)) {}
  std::string channel_name() const override { return inner_.channel_name(); }
  pdu::PduResult<dvc::DvcMessages> start(std::uint32_t id) override { return inner_.start(id); }
  pdu::PduResult<dvc::DvcMessages> process(std::uint32_t id, core::Bytes payload) override {
    auto answers = inner_.process(id, payload);
    journal_->h264_failures = inner_.h264_failures();
    if (!answers) return answers;
    for (const dvc::DvcMessage& message : *answers) {
      std::vector<std::uint8_t> bytes(message->size());
      core::WriteCursor cursor(bytes);
      constexpr std::uint8_t kFrameAcknowledge = 0x0D;
      if (message->encode(cursor) && bytes.size() >= 2 && bytes[0] == kFrameAcknowledge && bytes[1] == 0)
        ++journal_->acknowledgements;
    }
    return answers;
  }
  void close(std::uint32_t id) override { inner_.close(id); }
  std::optional<std::pair<std::uint16_t, std::uint16_t>> take_pending_reset_size() override {
    return inner_.take_pending_reset_size();
  }
  void drain_output(std::vector<session::OutputUpdate>& updates) override { inner_.drain_output(updates); }

 private:
  std::shared_ptr<PipelineJournal> journal_;
  egfx::GraphicsPipelineClient inner_;
};

// "drdynvc" with the journaled pipeline as its only channel.
inline std::unique_ptr<dvc::DrdynvcClient> pipeline_channel(std::vector<egfx::CapabilitySet> sets,
                                                            std::shared_ptr<PipelineJournal> journal,
                                                            bool h264_decoder = true) {
  return std::make_unique<dvc::DrdynvcClient>(dvc::DrdynvcClient().with_dynamic_channel(
      std::unique_ptr<session::GraphicsPipelineClient>(std::make_unique<CountingPipeline>(
          std::move(sets), std::move(journal), h264_decoder ? egfx::OpenH264Decoder::create().value() : nullptr))));
}

// Without `h264_decoder` the pipeline itself leaves out the sets that need AVC, as a session's does.
inline Options with_pipeline(std::vector<egfx::CapabilitySet> sets, std::shared_ptr<PipelineJournal> journal,
                             bool h264_decoder = true) {
  Options options;
  options.static_channels.push_back(pipeline_channel(std::move(sets), std::move(journal), h264_decoder));
  return options;
}

// The live tests' configuration with the graphics pipeline offered (the server opens its channel
// only then).
inline connector::Config pipeline_config() {
  connector::Config config = live::config(1024, 768, 32, false);
  config.support_dyn_vc_gfx_protocol = true;
  return config;
}

}  // namespace tessel::live
