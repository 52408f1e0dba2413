/*
 * Runs the MCS part of the connection: it announces the domain, attaches a user, then joins the
 * channels, and ends in AllJoined with the user channel id. Each step takes the current state out,
 * handles it and stores the next one only on success, so an error leaves the sequence Consumed and
 * later steps fail. The caller asks next_pdu_hint whether a step needs a received frame, and steps
 * without one when it returns null. When channel joins are skipped, the sequence goes from the
 * attach confirm straight to AllJoined.
 */
#include "tessel/connector/channel_connection.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tessel/connector/log.hpp"

namespace tessel::connector {

namespace st = channel_connection_state;

namespace {

std::string ids_debug(const std::set<std::uint16_t>& ids) { return fmt::format("{{{}}}", fmt::join(ids, ", ")); }

// Appends body to output inside an X.224 frame and returns the number of bytes written; an
// encoding failure becomes a connector error.
template <class T>
ConnectorResult<std::size_t> write_mcs(const T& body, core::WriteBuf& output) {
  detail::log_message("Send", [&] { return std::string(T::kName); });
  auto written = core::encode_buf(pdu::X224<T>{body}, output);
  if (!written) return std::unexpected(ConnectorErrorExt::encode(std::move(written).error()));
  return *written;
}

// The reverse of write_mcs: decodes one X.224 frame and hands out its body, turning a decoding
// failure into a connector error.
template <class T>
ConnectorResult<T> read_mcs(core::Bytes input) {
  core::ReadCursor c(input);
  auto frame = pdu::X224<T>::decode(c);
  if (!frame) return std::unexpected(decode_error(std::move(frame).error()));
  return std::move(frame->body);
}

// T.125 Result: 0 is rt-successful.
constexpr std::uint8_t kRtSuccessful = 0;

}  // namespace

std::string ChannelConnectionState::debug() const {
  if (const auto* s = std::get_if<st::SendChannelJoinRequest>(&value))
    return fmt::format("SendChannelJoinRequest {{ user_channel_id: {}, join_channel_ids: {} }}", s->user_channel_id,
                       ids_debug(s->join_channel_ids));
  if (const auto* s = std::get_if<st::WaitChannelJoinConfirm>(&value))
    return fmt::format("WaitChannelJoinConfirm {{ user_channel_id: {}, remaining_channel_ids: {} }}",
                       s->user_channel_id, ids_debug(s->remaining_channel_ids));
  if (const auto* s = std::get_if<st::AllJoined>(&value))
    return fmt::format("AllJoined {{ user_channel_id: {} }}", s->user_channel_id);
  // The remaining states are printed by name alone.
  return name();
}

const char* ChannelConnectionState::name() const {
  // Indexed by the variant's active alternative, so the order here must match the order of the
  // types in Value.
  static constexpr const char* kNames[] = {"Consumed",
                                           "SendErectDomainRequest",
                                           "SendAttachUserRequest",
                                           "WaitAttachUserConfirm",
                                           "SendChannelJoinRequest",
                                           "WaitChannelJoinConfirm",
                                           "AllJoined"};
  return kNames[value.index()];
}

ChannelConnectionSequence ChannelConnectionSequence::create(std::uint16_t io_channel_id,
                                                            const std::vector<std::uint16_t>& channel_ids) {
  // A set removes duplicates and sorts: channels 1005, 1004, 1004 with I/O channel 1003 become
  // 1003, 1004, 1005.
  std::set<std::uint16_t> ids(channel_ids.begin(), channel_ids.end());
  ids.insert(io_channel_id);
  return ChannelConnectionSequence(std::move(ids));
}

ChannelConnectionSequence ChannelConnectionSequence::without_channel_join() {
  // No set at all, as opposed to an empty one, is what tells step to skip the joins.
  return ChannelConnectionSequence(std::nullopt);
}

const pdu::PduHint* ChannelConnectionSequence::next_pdu_hint() const {
  // Only the two waiting states read input; in the others step ignores it.
  if (state_.is<st::WaitAttachUserConfirm>() || state_.is<st::WaitChannelJoinConfirm>()) return &x224_hint();
  return nullptr;
}

// Has a value only once the sequence has reached AllJoined, even though earlier states already
// carry the id.
std::optional<std::uint16_t> ChannelConnectionSequence::user_channel_id() const {
  if (const auto* s = std::get_if<st::AllJoined>(&state_.value)) return s->user_channel_id;
  return std::nullopt;
}

std::string ChannelConnectionSequence::debug() const {
  return fmt::format("ChannelConnectionSequence {{ state: {}, channel_ids: {} }}", state_.debug(),
                     channel_ids_ ? "Some(" + ids_debug(*channel_ids_) + ")" : std::string("None"));
}

ConnectorResult<Written> ChannelConnectionSequence::step(core::Bytes input, std::optional<std::uint64_t>,
                                                         core::WriteBuf& output) {
  // From here state_ is Consumed, and every early return below leaves it so. A branch that
  // succeeds must therefore set the next state itself.
  ChannelConnectionState::Value taken = std::exchange(state_.value, st::Consumed{});

  if (std::holds_alternative<st::Consumed>(taken))
    return std::unexpected(ConnectorErrorExt::general("channel connection sequence state is consumed (this is a bug)"));

  if (std::holds_alternative<st::SendErectDomainRequest>(taken)) {
    const std::size_t n = TESSEL_TRY(write_mcs(pdu::ErectDomainPdu{0, 0}, output));
    // Converted before the state advances, so a size that is refused also counts as a failed step.
    Written w = TESSEL_TRY(Written::from_size(n));
    state_.value = st::SendAttachUserRequest{};
    return w;
  }

  if (std::holds_alternative<st::SendAttachUserRequest>(taken)) {
    const std::size_t n = TESSEL_TRY(write_mcs(pdu::AttachUserRequest{}, output));
    Written w = TESSEL_TRY(Written::from_size(n));
    state_.value = st::WaitAttachUserConfirm{};
    return w;
  }

  if (std::holds_alternative<st::WaitAttachUserConfirm>(taken)) {
    const pdu::AttachUserConfirm confirm = TESSEL_TRY(read_mcs<pdu::AttachUserConfirm>(input));
    detail::log_message("Received", [&] {
      return fmt::format("AttachUserConfirm {{ result: {}, initiator_id: {} }}", confirm.result, confirm.initiator_id);
    });
    // A refused attach gives no usable user channel.
    if (confirm.result != kRtSuccessful)
      return std::unexpected(
          reason_error("AttachUserConfirm",
                       fmt::format("the server refused the MCS Attach User Request (result {})", confirm.result)));
    const std::uint16_t user_channel_id = confirm.initiator_id;
    if (channel_ids_) {
      std::set<std::uint16_t> ids = std::move(*channel_ids_);
      channel_ids_.reset();
      // The user channel is joined too, and its id is known only now. With ids 1003 and 1004 and
      // initiator 1007, three joins follow.
      ids.insert(user_channel_id);
      state_.value = st::SendChannelJoinRequest{user_channel_id, std::move(ids)};
    } else {
      state_.value = st::AllJoined{user_channel_id};
    }
    return Written::nothing();
  }

  if (auto* s = std::get_if<st::SendChannelJoinRequest>(&taken)) {
    std::size_t total = 0;
    // All requests go out in one step, in ascending id order, without waiting for a confirm in
    // between; total covers them all.
    for (std::uint16_t channel_id : s->join_channel_ids)
      total += TESSEL_TRY(write_mcs(pdu::ChannelJoinRequest{s->user_channel_id, channel_id}, output));
    Written w = TESSEL_TRY(Written::from_size(total));
    // The ids just requested become the ids still to be confirmed.
    state_.value = st::WaitChannelJoinConfirm{s->user_channel_id, std::move(s->join_channel_ids)};
    return w;
  }

  if (auto* s = std::get_if<st::WaitChannelJoinConfirm>(&taken)) {
    const pdu::ChannelJoinConfirm confirm = TESSEL_TRY(read_mcs<pdu::ChannelJoinConfirm>(input));
    detail::log_message("Received", [&] {
      return fmt::format(
          "ChannelJoinConfirm {{ result: {}, initiator_id: {}, requested_channel_id: {}, channel_id: {} }}",
          confirm.result, confirm.initiator_id, confirm.requested_channel_id, confirm.channel_id);
    });
    // A different initiator is only logged; the confirm is still matched by its channel ids.
    if (confirm.initiator_id != s->user_channel_id)
      detail::log().warn(
          "Inconsistent initiator ID for MCS Channel Join Confirm channel_join_confirm.initiator_id={} "
          "user_channel_id={}",
          confirm.initiator_id, s->user_channel_id);
    // Confirms may arrive in any order, as each is matched by its requested id. A repeated or
    // unrequested id erases nothing and ends the sequence with an error.
    if (s->remaining_channel_ids.erase(confirm.requested_channel_id) == 0)
      return std::unexpected(reason_error(
          "ChannelJoinConfirm",
          fmt::format("unexpected requested_channel_id in MCS Channel Join Confirm: got {}, expected one of: {}",
                      confirm.requested_channel_id, ids_debug(s->remaining_channel_ids))));
    if (confirm.channel_id != confirm.requested_channel_id)
      return std::unexpected(reason_error(
          "ChannelJoinConfirm",
          fmt::format("a channel was joined with a different channel ID than requested: requested {}, got {}",
                      confirm.requested_channel_id, confirm.channel_id)));
    // A refused join leaves the channel unusable.
    if (confirm.result != kRtSuccessful)
      return std::unexpected(
          reason_error("ChannelJoinConfirm", fmt::format("the server refused to join channel {} (result {})",
                                                         confirm.requested_channel_id, confirm.result)));
    // One confirm is read per step. With 1003 and 1004 outstanding, a confirm for 1004 keeps the
    // sequence waiting for 1003, and the next one completes it.
    if (s->remaining_channel_ids.empty())
      state_.value = st::AllJoined{s->user_channel_id};
    else
      state_.value = std::move(*s);
    return Written::nothing();
  }

  // Only AllJoined gets here. Stop stepping once it is reached: this call has already taken the
  // state, so user_channel_id() returns nothing afterwards.
  return std::unexpected(ConnectorErrorExt::general("all channels are already joined"));
}

}  // namespace tessel::connector
