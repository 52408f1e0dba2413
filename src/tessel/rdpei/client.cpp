/*
 * Runs the client side of the touch and pen channel on a small state: ready, suspended and the
 * negotiated version. process changes that state from server messages and returns the reply for
 * the caller to send; the encode methods only read it, to refuse input or turn it into channel
 * messages. Nothing can be encoded until an SC_READY has been processed.
 */
#include "tessel/rdpei/client.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace tessel::rdpei {
namespace {

using core::EncodeError;

// Applies no state checks of its own; each encode method tests the channel state before calling
// it.
core::EncodeResult<std::vector<svc::SvcMessage>> encode_one(std::uint32_t channel_id, RdpeiPdu pdu) {
  return dvc::encode_dvc_messages(channel_id, dvc::dvc_messages(std::move(pdu)), svc::ChannelFlags{});
}

}  // namespace

pdu::PduResult<dvc::DvcMessages> RdpeiClient::process(std::uint32_t, core::Bytes payload) {
  core::ReadCursor cursor(payload);
  auto decoded = RdpeiPdu::decode(cursor);
  if (!decoded) return std::unexpected(pdu::pdu_decode_err("RdpeiClient::process", std::move(decoded).error()));
  if (const auto* sc = std::get_if<ScReadyPdu>(&decoded->value)) {
    spdlog::debug("Received RDPEI SC_READY version={:#010x} features={}",
                  static_cast<std::uint32_t>(sc->protocol_version),
                  sc->supported_features ? std::to_string(sc->supported_features->bits) : std::string("none"));
    // A repeated SC_READY starts over: the features are replaced and a suspension is lifted.
    server_features_ = sc->supported_features;
    suspended_ = false;
    // Copies, so that adjustments for this server do not alter the configured values a later
    // SC_READY starts from.
    RdpInputProtocolVersion version = client_version_;
    CsReadyFlags flags = client_flags_;
    switch (sc->protocol_version) {
      case RdpInputProtocolVersion::V100:
        version = RdpInputProtocolVersion::V100;
        flags = flags.with(CsReadyFlags::DISABLE_TIMESTAMP_INJECTION, false);
        break;
      case RdpInputProtocolVersion::V101:
        // A V200 client answers V101 here, while a V100 client stays at V100.
        version = std::min(client_version_, RdpInputProtocolVersion::V101);
        break;
      case RdpInputProtocolVersion::V200:
      case RdpInputProtocolVersion::V300:
        break;
    }
    // The version sent can exceed the one agreed: a V300 client facing a V200 server sends V300
    // and settles on V200.
    negotiated_version_ = std::min(version, sc->protocol_version);
    ready_ = true;
    spdlog::debug("Sending RDPEI CS_READY version={:#010x} negotiated={:#010x} max_touch_contacts={} flags={}",
                  static_cast<std::uint32_t>(version), static_cast<std::uint32_t>(*negotiated_version_),
                  max_touch_contacts_, flags.bits);
    return dvc::dvc_messages(RdpeiPdu{CsReadyPdu{flags, version, max_touch_contacts_}});
  }
  if (std::holds_alternative<RdpeiPdu::SuspendInput>(decoded->value)) {
    spdlog::debug("RDPEI input suspended by server");
    suspended_ = true;
    return dvc::DvcMessages{};
  }
  if (std::holds_alternative<RdpeiPdu::ResumeInput>(decoded->value)) {
    spdlog::debug("RDPEI input resumed by server");
    suspended_ = false;
    return dvc::DvcMessages{};
  }
  // RdpeiPdu also decodes the messages a client sends; coming from the server they are refused
  // without touching the state.
  return std::unexpected(
      pdu::pdu_other_err("RdpeiClient::process", "received unexpected client-to-server RDPEI PDU from server"));
}

core::EncodeResult<void> RdpeiClient::check_input_allowed() const {
  // Readiness comes first, so input after a suspend that arrived before SC_READY is still reported
  // as not ready.
  if (!ready_) return std::unexpected(core::other_err<EncodeError>("RdpeiClient", "rdpei channel is not ready"));
  if (suspended_) return std::unexpected(core::other_err<EncodeError>("RdpeiClient", "rdpei input is suspended"));
  return {};
}

core::EncodeResult<std::vector<svc::SvcMessage>> RdpeiClient::encode_touch_event(std::uint32_t channel_id,
                                                                                 const TouchEventPdu& pdu) const {
  TESSEL_TRY(check_input_allowed());
  return encode_one(channel_id, RdpeiPdu{pdu});
}

core::EncodeResult<std::vector<svc::SvcMessage>> RdpeiClient::encode_pen_event(std::uint32_t channel_id,
                                                                               const PenEventPdu& pdu) const {
  TESSEL_TRY(check_input_allowed());
  // The empty test guards the dereference. A V200 client and a V101 server agree on V101, so pen
  // input is refused though touch still works.
  if (!negotiated_version_ || *negotiated_version_ < RdpInputProtocolVersion::V200)
    return std::unexpected(core::other_err<EncodeError>("RdpeiClient::encode_pen_event",
                                                        "pen frames not allowed for negotiated protocol version"));
  return encode_one(channel_id, RdpeiPdu{pdu});
}

core::EncodeResult<std::vector<svc::SvcMessage>> RdpeiClient::encode_dismiss_hovering(std::uint32_t channel_id,
                                                                                      std::uint8_t contact_id) const {
  // Tests ready_ alone instead of calling check_input_allowed, so a contact can still be dismissed
  // while input is suspended.
  if (!ready_)
    return std::unexpected(
        core::other_err<EncodeError>("RdpeiClient::encode_dismiss_hovering", "rdpei channel is not ready"));
  return encode_one(channel_id, RdpeiPdu{RdpeiPdu::DismissHoveringTouchContact{contact_id}});
}

}  // namespace tessel::rdpei
