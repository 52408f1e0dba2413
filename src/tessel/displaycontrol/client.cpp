/*
 * Handles both directions of the channel: an incoming payload becomes the ready flag plus whatever
 * the callback answers, and a window size becomes encoded channel messages. The two paths share no
 * state. The encoder is static and does not look at `ready_`, so a caller that has to wait for
 * capabilities checks `ready()` first.
 */
#include "tessel/displaycontrol/client.hpp"

#include <spdlog/spdlog.h>

namespace tessel::displaycontrol {

pdu::PduResult<dvc::DvcMessages> DisplayControlClient::process(std::uint32_t, core::Bytes payload) {
  core::ReadCursor cursor(payload);
  auto decoded = DisplayControlPdu::decode(cursor);
  if (!decoded)
    return std::unexpected(pdu::pdu_decode_err("DisplayControlClient::process", std::move(decoded).error()));
  // A layout PDU decodes without error too, so this null test is what refuses a well-formed
  // message of the wrong kind, while `ready_` is still untouched.
  const auto* caps = std::get_if<DisplayControlCapabilities>(&decoded->value);
  if (caps == nullptr)
    return std::unexpected(pdu::pdu_other_err("DisplayControlClient::process",
                                              "received unexpected DISPLAYCONTROL_MONITOR_LAYOUT_PDU from server"));
  spdlog::debug("Received {}", caps->debug());
  ready_ = true;
  return callback_(*caps);
}

core::EncodeResult<std::vector<svc::SvcMessage>> DisplayControlClient::encode_single_primary_monitor(
    std::uint32_t channel_id, std::uint32_t width, std::uint32_t height,
    std::optional<std::uint32_t> desktop_scale_factor,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> physical_dims) {
  DisplayControlMonitorLayout layout = TESSEL_TRY(
      DisplayControlMonitorLayout::new_single_primary_monitor(width, height, desktop_scale_factor, physical_dims));
  spdlog::debug("Sending monitor layout pdu={}", layout.debug());
  return dvc::encode_dvc_messages(channel_id, dvc::dvc_messages(DisplayControlPdu{std::move(layout)}),
                                  svc::ChannelFlags{});
}

}  // namespace tessel::displaycontrol
