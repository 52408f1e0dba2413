#include "tessel/rdpsnd_native/audio_channels.hpp"

#include "tessel/rdpsnd_native/capture.hpp"
#include "tessel/rdpsnd_native/playback.hpp"

namespace tessel::rdpsnd_native {

core::EncodeResult<void> RawDvcPdu::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining("RawDvcPdu", cursor, bytes.size()));
  cursor.write_slice(bytes);
  return {};
}

pdu::PduResult<dvc::DvcMessages> RdpsndDvc::process(std::uint32_t, core::Bytes payload) {
  auto replies = inner_->process(payload);
  if (!replies) {
    return std::unexpected(std::move(replies.error()));
  }
  dvc::DvcMessages out;
  out.reserve(replies->size());
  for (const auto& message : *replies) {
    auto bytes = message.encode_unframed_pdu();
    if (!bytes) {
      return std::unexpected(
          pdu::pdu_encode_err("encode RDPSND message for AUDIO_PLAYBACK_DVC", std::move(bytes.error())));
    }
    out.push_back(dvc::make_dvc_message(RawDvcPdu{std::move(*bytes)}));
  }
  return out;
}

RdpsndDvcListener::RdpsndDvcListener(PlaybackBackendFactory factory) : factory_(std::move(factory)) {
  if (!factory_) {
    factory_ = [] { return RdpsndBackend::create(); };
  }
}

std::unique_ptr<dvc::DvcClientProcessor> RdpsndDvcListener::create() {
  return std::make_unique<RdpsndDvc>(std::make_unique<rdpsnd::Rdpsnd>(factory_(), rdpsnd::QualityMode::High));
}

RdpeaiListener::RdpeaiListener(rdpeai::RdpeaiSender sender, CaptureBackendFactory factory)
    : sender_(std::move(sender)), factory_(std::move(factory)) {
  if (!factory_) {
    factory_ = [] { return RdpeaiCaptureBackend::create(); };
  }
}

std::unique_ptr<dvc::DvcClientProcessor> RdpeaiListener::create() {
  return std::make_unique<rdpeai::RdpeaiClient>(factory_(), sender_);
}

}  // namespace tessel::rdpsnd_native
