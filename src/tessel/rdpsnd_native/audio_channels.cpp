/*
 * Runs the audio output processor behind a dynamic channel and builds the processors for both
 * audio listeners. A payload goes to the inner processor, whose answers are encoded in full to
 * byte vectors and wrapped so that they leave unchanged. The listeners keep their factories
 * between opens, so each create() call asks for a new back end.
 */
#include "tessel/rdpsnd_native/audio_channels.hpp"

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "tessel/logging/logging.hpp"
#include "tessel/rdpsnd_native/capture.hpp"
#include "tessel/rdpsnd_native/playback.hpp"

namespace tessel::rdpsnd_native {

namespace {

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = logging::module_logger("tessel_rdpsnd_native::audio_channels");
  return *logger;
}

}  // namespace

// The space check comes first, so a cursor that is too small fails before a byte is written.
core::EncodeResult<void> RawDvcPdu::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining("RawDvcPdu", cursor, bytes.size()));
  cursor.write_slice(bytes);
  return {};
}

pdu::PduResult<dvc::DvcMessages> RdpsndDvc::process(std::uint32_t channel_id, core::Bytes payload) {
  log().debug("AUDIO_PLAYBACK_DVC received channel_id={} len={}", channel_id, payload.size());
  auto replies = inner_->process(payload);
  if (!replies) {
    return std::unexpected(std::move(replies.error()));
  }
  dvc::DvcMessages out;
  out.reserve(replies->size());
  std::vector<std::size_t> sizes;
  sizes.reserve(replies->size());
  // One failed encode discards the whole batch, including answers already converted.
  for (const auto& message : *replies) {
    auto bytes = message.encode_unframed_pdu();
    if (!bytes) {
      constexpr const char* kEncode = "encode RDPSND message for AUDIO_PLAYBACK_DVC";
      return std::unexpected(pdu::pdu_other_err(kEncode, kEncode).with_source(std::move(bytes.error())));
    }
    // The size is read before the move below takes the bytes away.
    sizes.push_back(bytes->size());
    out.push_back(dvc::make_dvc_message(RawDvcPdu{std::move(*bytes)}));
  }
  log().debug("AUDIO_PLAYBACK_DVC replying channel_id={} sizes={}", channel_id, sizes);
  return out;
}

RdpsndDvcListener::RdpsndDvcListener(PlaybackBackendFactory factory) : factory_(std::move(factory)) {
  // Calling an empty std::function throws, so the default is set here and create() can call the
  // factory unchecked.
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

// sender_ is passed without a move, so the listener can serve later opens too.
std::unique_ptr<dvc::DvcClientProcessor> RdpeaiListener::create() {
  return std::make_unique<rdpeai::RdpeaiClient>(factory_(), sender_);
}

}  // namespace tessel::rdpsnd_native
