/*
 * Runs the closing exchange of a connection: four client PDUs, one per step, then server PDUs
 * until the Font Map. step() takes the current state out, leaving Consumed behind, and either
 * encodes the next client PDU or hands the input to wait_for_response(). A new state is stored
 * only on success, so after an error the sequence cannot be resumed. The caller keeps stepping
 * until the state is Finished, and monitor_layout_ then holds the last layout the server sent, if
 * there was one. Compressed server data needs a decompressor set beforehand.
 */
#include "tessel/connector/connection_finalization.hpp"

#include <fmt/format.h>

#include "tessel/connector/log.hpp"
#include "tessel/pdu/rdp/headers.hpp"

namespace tessel::connector {

// The enumerator's value is the index, so the names must stay in the order of the enum:
// SendFontList is 4 and picks kNames[4]. A new state needs its name at the matching place.
const char* to_string(ConnectionFinalizationState state) {
  static constexpr const char* kNames[] = {
      "Consumed",        "SendSynchronize", "SendControlCooperate", "SendRequestControl", "SendFontList",
      "WaitForResponse", "Finished"};
  return kNames[static_cast<std::size_t>(state)];
}

std::string ConnectionFinalizationSequence::debug() const {
  return fmt::format(
      "ConnectionFinalizationSequence {{ state: {}, io_channel_id: {}, user_channel_id: {}, share_id: {}, "
      "monitor_layout: {} }}",
      to_string(state_), io_channel_id_, user_channel_id_, share_id_,
      monitor_layout_ ? fmt::format("Some([{} monitors])", monitor_layout_->size()) : std::string("None"));
}

ConnectorResult<Written> ConnectionFinalizationSequence::step(core::Bytes input, std::optional<std::uint64_t>,
                                                              core::WriteBuf& output) {
  using S = ConnectionFinalizationState;
  // Every early return below leaves Consumed in place, which makes errors final. This applies to
  // Finished as well: the first step after it reports that finalization already finished, later
  // ones that the state is consumed.
  const S taken = std::exchange(state_, S::Consumed);

  std::optional<pdu::ShareDataPdu> to_send;
  S next = S::Consumed;
  switch (taken) {
    case S::Consumed:
      return std::unexpected(
          ConnectorErrorExt::general("connection finalization sequence state is consumed (this is a bug)"));
    case S::Finished:
      return std::unexpected(ConnectorErrorExt::general("finalization already finished"));
    case S::WaitForResponse:
      // The waiting state is the only one that reads input, and wait_for_response() stores the
      // following state itself. The send states leave input unread.
      return wait_for_response(input);
    case S::SendSynchronize:
      to_send = pdu::ShareDataPdu::synchronize(user_channel_id_);
      next = S::SendControlCooperate;
      break;
    case S::SendControlCooperate:
      to_send = pdu::ShareDataPdu::control(pdu::ControlPdu{pdu::ControlAction::Cooperate, 0, 0});
      next = S::SendRequestControl;
      break;
    case S::SendRequestControl:
      to_send = pdu::ShareDataPdu::control(pdu::ControlPdu{pdu::ControlAction::RequestControl, 0, 0});
      next = S::SendFontList;
      break;
    case S::SendFontList:
      // entrySize 4, as servers expect it in practice.
      to_send =
          pdu::ShareDataPdu::font_list(pdu::FontPdu{0, 0, pdu::SequenceFlags::FIRST | pdu::SequenceFlags::LAST, 4});
      next = S::WaitForResponse;
      break;
  }
  // Logged before encoding because the next statement moves the PDU out of to_send.
  detail::log_message("Send", [&] { return to_send->describe(); });
  auto n = pdu::encode_share_data(user_channel_id_, io_channel_id_, share_id_, std::move(*to_send), output);
  if (!n) return std::unexpected(ConnectorErrorExt::encode(std::move(n).error()));
  Written w = TESSEL_TRY(Written::from_size(*n));
  // Reached only once the PDU is encoded and its size accepted, so the state does not run ahead of
  // what was written.
  state_ = next;
  return w;
}

// Entered with state_ already Consumed by step(). An accepted PDU has to set it again, to Finished
// for the Font Map or to WaitForResponse for the others; the error paths leave it alone.
ConnectorResult<Written> ConnectionFinalizationSequence::wait_for_response(core::Bytes input) {
  using S = ConnectionFinalizationState;
  auto indication = pdu::decode_send_data_indication(input);
  if (!indication) return std::unexpected(decode_error(std::move(indication).error()));
  auto message = pdu::decode_share_data(*indication);
  if (!message) return std::unexpected(decode_error(std::move(message).error()));
  detail::log_message("Received", [&] { return message->pdu.describe(); });
  if (message->pdu.compressed) {
    if (!decompressor_) return std::unexpected(ConnectorErrorExt::general("unexpected server message"));
    // Joins flags and type into the single byte the decompressor expects: flag 0x20 with type 0x01
    // gives 0x21.
    const auto compression = static_cast<std::uint8_t>(message->compression_flags.bits |
                                                       static_cast<std::uint8_t>(message->compression_type));
    // Decompression comes before the type is examined, so even a PDU rejected further down has
    // passed through the decompressor and its history.
    std::vector<std::uint8_t> body = TESSEL_TRY(decompressor_(*message->pdu.bytes(), compression));
    auto decoded = pdu::ShareDataPdu::decode_with_type(body, message->pdu.type);
    if (!decoded) return std::unexpected(decode_error(std::move(decoded).error()));
    // Replacing the PDU lets the switch treat it as if it had arrived uncompressed. The type comes
    // from the header, since the decompressed body does not carry it.
    message->pdu = std::move(*decoded);
    detail::log_message("Decompressed", [&] { return message->pdu.describe(); });
  }
  const pdu::ShareDataPdu& data = message->pdu;
  switch (data.type) {
    case pdu::ShareDataPduType::Synchronize:
      detail::log().debug("Server Synchronize");
      break;
    case pdu::ShareDataPduType::Control: {
      const pdu::ControlPdu& control = *data.get<pdu::ControlPdu>();
      if (control.action == pdu::ControlAction::GrantedControl) {
        detail::log().debug("control_pdu.grant_id={} control_pdu.control_id={} user_channel_id={} SERVER_CHANNEL_ID={}",
                            control.grant_id, control.control_id, user_channel_id_, kServerChannelId);
        // Unexpected ids are logged and otherwise tolerated; the sequence goes on waiting.
        if (control.grant_id != user_channel_id_)
          detail::log().warn("Server Control (Granted Control) had invalid grant_id, expected {}, but got {}",
                             user_channel_id_, control.grant_id);
        if (control.control_id != kServerChannelId)
          detail::log().warn("Server Control (Granted Control) had invalid control_id, expected {}, but got {}",
                             kServerChannelId, control.control_id);
      } else if (control.action == pdu::ControlAction::Cooperate) {
        if (control.grant_id == 0 && control.control_id == 0)
          detail::log().debug("Server Control (Cooperate)");
        else
          detail::log().warn(
              "Server Control (Cooperate) has non-zero grant_id or control_id control_pdu.grant_id={} "
              "control_pdu.control_id={} user_channel_id={}",
              control.grant_id, control.control_id, user_channel_id_);
      } else {
        return std::unexpected(ConnectorErrorExt::general("unexpected control action"));
      }
      break;
    }
    case pdu::ShareDataPduType::MonitorLayoutPdu:
      // A later layout replaces an earlier one.
      monitor_layout_ = data.get<pdu::MonitorLayoutPdu>()->monitors;
      break;
    case pdu::ShareDataPduType::SetErrorInfoPdu: {
      const pdu::ErrorInfo& info = data.get<pdu::ServerSetErrorInfoPdu>()->error_info;
      // Code 0 reports no error, so the wait continues; any other code ends the sequence.
      if (info.code() != 0)
        return std::unexpected(
            reason_error("ServerSetErrorInfo", fmt::format("server returned error info: {}", info.description())));
      break;
    }
    case pdu::ShareDataPduType::FontMap:
      // The Font Map alone decides the end. Whether a Synchronize or Control PDU came first is not
      // checked.
      state_ = S::Finished;
      return Written::nothing();
    default:
      return std::unexpected(ConnectorErrorExt::general("unexpected server message"));
  }
  state_ = S::WaitForResponse;
  return Written::nothing();
}

}  // namespace tessel::connector
