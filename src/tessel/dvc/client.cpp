/*
 * Runs the client side of dynamic virtual channels over one static channel. A payload is decoded
 * once in dispatch and goes to the handler for its kind, which appends its answers to the caller's
 * list in sending order. A Create Request turns a registered listener into a processor inside an
 * open channel; later data is reassembled by that channel and answered by its processor. Once
 * Soft-Sync assigns a channel to a tunnel, its data must arrive through process_tunnel, which
 * joins the same data path. All channels of a set share one reassembly budget.
 */
#include "tessel/dvc/client.hpp"

#include <spdlog/spdlog.h>

#include "tessel/core/decode.hpp"
#include "tessel/error/error.hpp"

namespace tessel::dvc {

// ---- one channel ----

DynamicVirtualChannel::DynamicVirtualChannel(DynamicVirtualChannel&& other) noexcept
    : complete_data_(std::move(other.complete_data_)),
      channel_id_(std::exchange(other.channel_id_, std::nullopt)),
      processor_(std::move(other.processor_)),
      type_(other.type_) {}

DynamicVirtualChannel& DynamicVirtualChannel::operator=(DynamicVirtualChannel&& other) noexcept {
  if (this != &other) {
    // The channel being overwritten may be running, so its processor is closed while its id and
    // processor are still in place. The self test above keeps a self-move from closing it.
    close_if_started();
    complete_data_ = std::move(other.complete_data_);
    // Moving a std::optional leaves the source engaged, so the id is exchanged for nullopt;
    // otherwise the source would still report itself as started.
    channel_id_ = std::exchange(other.channel_id_, std::nullopt);
    processor_ = std::move(other.processor_);
    type_ = other.type_;
  }
  return *this;
}

DynamicVirtualChannel::~DynamicVirtualChannel() { close_if_started(); }

// The id is cleared before the call, so the processor sees at most one close per successful start,
// whichever of assignment and destruction comes first.
void DynamicVirtualChannel::close_if_started() {
  if (auto id = std::exchange(channel_id_, std::nullopt); id && processor_) processor_->close(*id);
}

pdu::PduResult<DvcMessages> DynamicVirtualChannel::start(std::uint32_t channel_id) {
  auto messages = processor_->start(channel_id);
  // Recorded on success only: a channel whose start failed is destroyed without a close.
  if (messages) channel_id_ = channel_id;
  return messages;
}

pdu::PduResult<void> DynamicVirtualChannel::process(const DrdynvcDataPdu& pdu, DvcMessages& replies) {
  auto message = complete_data_.process_data(pdu);
  if (!message)
    return std::unexpected(pdu::pdu_decode_err("DynamicVirtualChannel::process", std::move(message).error()));
  // More fragments are needed; this is success with no answers.
  if (!*message) return {};
  // The result is held rather than returned at once, so the message is released after the
  // processor has finished with it, on failure too.
  auto processed = processor_->process_into(pdu.channel_id(), **message, replies);
  // A large message would otherwise stay allocated until the channel's next PDU.
  complete_data_.release_delivered();
  return processed;
}

// ---- the set ----

DynamicChannelSet::DynamicChannelSet() : budget_(std::make_shared<ReassemblyBudget>(CompleteData::kMaxMessageLength)) {}

// Two steps, type to id and id to channel; null when either is missing.
DynamicVirtualChannel* DynamicChannelSet::get_by_type_id(std::type_index type) {
  auto id = type_index_.find(type);
  return id == type_index_.end() ? nullptr : get_by_channel_id(id->second);
}

const DynamicVirtualChannel* DynamicChannelSet::get_by_type_id(std::type_index type) const {
  auto id = type_index_.find(type);
  if (id == type_index_.end()) return nullptr;
  auto channel = channels_.find(id->second);
  return channel == channels_.end() ? nullptr : &channel->second;
}

DynamicVirtualChannel* DynamicChannelSet::get_by_channel_id(std::uint32_t channel_id) {
  auto it = channels_.find(channel_id);
  return it == channels_.end() ? nullptr : &it->second;
}

// Entries made by attach_listener carry no type and never match. A spent OnceListener stays in the
// map but reports itself unavailable.
bool DynamicChannelSet::has_listener_by_type_id(std::type_index type) const {
  for (const auto& [name, entry] : listeners_)
    if (entry.type == type && entry.listener->is_available()) return true;
  return false;
}

std::optional<DynamicVirtualChannel> DynamicChannelSet::remove_by_channel_id(std::uint32_t channel_id) {
  auto it = channels_.find(channel_id);
  if (it == channels_.end()) return std::nullopt;
  // Moved out before the erase, so erasing destroys an emptied channel and the processor's close
  // waits for the returned value to be destroyed.
  std::optional<DynamicVirtualChannel> removed(std::move(it->second));
  channels_.erase(it);
  if (auto type = removed->registered_type()) {
    // The type may lead to a newer channel by now. If it was opened as 3 and later again as 7,
    // removing 3 must leave the entry for 7 alone.
    if (auto entry = type_index_.find(*type); entry != type_index_.end() && entry->second == channel_id)
      type_index_.erase(entry);
  }
  return removed;
}

std::vector<std::uint32_t> DynamicChannelSet::channel_ids() const {
  std::vector<std::uint32_t> ids;
  ids.reserve(channels_.size());
  for (const auto& [id, channel] : channels_) ids.push_back(id);
  return ids;
}

// ---- registration ----

DrdynvcClient DrdynvcClient::with_listener(std::unique_ptr<DvcChannelListener> listener) && {
  attach_listener(std::move(listener));
  return std::move(*this);
}

void DrdynvcClient::attach_listener(std::unique_ptr<DvcChannelListener> listener) {
  // Read first, because the listener is moved away in the next statement.
  std::string name = listener->channel_name();
  channels_.listeners_.insert_or_assign(std::move(name), ListenerEntry{std::nullopt, std::move(listener)});
}

void DrdynvcClient::attach_typed(std::type_index type, std::unique_ptr<DvcClientProcessor> processor) {
  // The wrapper gives the processor up once, so a second Create Request for the name is answered
  // NO_LISTENER unless something is attached again.
  auto listener = std::make_unique<OnceListener>(std::move(processor));
  std::string name = listener->channel_name();
  channels_.listeners_.insert_or_assign(std::move(name), ListenerEntry{type, std::move(listener)});
}

std::string DrdynvcClient::fmt() const {
  std::string out = "DrdynvcClient([";
  bool first = true;
  // Lists open channels in id order; registered listeners that have not been opened do not appear.
  for (const auto& [id, channel] : channels_.channels_) {
    if (!first) out += ", ";
    first = false;
    out += channel.processor().channel_name();
  }
  return out + "])";
}

// ---- the static channel ----

CapabilitiesResponsePdu DrdynvcClient::capabilities_response(CapsVersion version) {
  const auto response = CapabilitiesResponsePdu::with_version(version);
  spdlog::debug("Send DVC Capabilities Response PDU: {}", response.debug());
  // Tells process_create that it need not send a response of its own.
  capabilities_answered_ = true;
  return response;
}

pdu::PduResult<std::vector<svc::SvcMessage>> DrdynvcClient::process(core::Bytes payload) {
  std::vector<svc::SvcMessage> out;
  // Answers must own their bytes here, as the returned list may outlive the next use of
  // reply_bytes_. On failure the local list is dropped.
  TESSEL_TRY(dispatch(payload, out, false));
  return out;
}

pdu::PduResult<void> DrdynvcClient::process_into(core::Bytes payload, std::vector<svc::SvcMessage>& out) {
  // Messages appended before an error stay in `out`; for instance, the Create Response is already
  // there when encoding the start messages fails.
  return dispatch(payload, out, true);
}

pdu::PduResult<void> DrdynvcClient::dispatch(core::Bytes payload, std::vector<svc::SvcMessage>& out,
                                             bool answers_borrow) {
  static constexpr const char* kCtx = "DrdynvcClient::process";
  auto decoded = core::decode<DrdynvcServerPdu>(payload);
  if (!decoded) return std::unexpected(pdu::pdu_decode_err(kCtx, std::move(decoded).error()));

  if (const auto* caps = std::get_if<CapabilitiesRequestPdu>(&decoded->value)) {
    spdlog::debug("Got DVC Capabilities Request PDU: {}", caps->debug());
    out.emplace_back(capabilities_response(caps->version));
  } else if (const auto* create = std::get_if<CreateRequestPdu>(&decoded->value)) {
    TESSEL_TRY(process_create(*create, out));
  } else if (const auto* data = std::get_if<DrdynvcDataPdu>(&decoded->value)) {
    // This test belongs to the static channel alone. process_tunnel calls process_data directly,
    // so assigned channels still get their data there.
    if (soft_sync_assignments_.contains(data->channel_id()))
      return std::unexpected(pdu::pdu_other_err(kCtx, "received TCP data for a channel selected by Soft-Sync"));
    TESSEL_TRY(process_data(*data, out, answers_borrow));
  } else if (const auto* close = std::get_if<ClosePdu>(&decoded->value)) {
    process_close(*close, out);
  } else if (const auto* sync = std::get_if<SoftSyncRequestPdu>(&decoded->value)) {
    spdlog::debug("Got DVC Soft-Sync Request PDU: {}", sync->debug());
    TESSEL_TRY(process_soft_sync_request(*sync, out));
  }
  return {};
}

pdu::PduResult<void> DrdynvcClient::process_create(const CreateRequestPdu& request, std::vector<svc::SvcMessage>& out) {
  spdlog::debug("Got DVC Create Request PDU: {}", request.debug());
  // A server that skips the capabilities exchange is answered as V2, once, ahead of the Create
  // Response.
  if (!capabilities_answered_) {
    spdlog::debug(
        "Got DVC Create Request PDU before a Capabilities Request PDU. Sending Capabilities Response PDU before the "
        "Create Response PDU.");
    out.emplace_back(capabilities_response(CapsVersion::V2));
  }

  const std::uint32_t id = request.channel_id;
  // Stays in force for an unknown name, a listener that gives no processor and a failed start;
  // only a successful start changes it.
  CreationStatus status = CreationStatus::NO_LISTENER;
  DvcMessages start_messages;
  auto entry = channels_.listeners_.find(request.channel_name);
  std::unique_ptr<DvcClientProcessor> processor =
      entry == channels_.listeners_.end() ? nullptr : entry->second.listener->create();
  if (processor) {
    const std::optional<std::type_index> type = entry->second.type;
    // A channel already open under this id ends first: its processor is closed before the new one
    // starts, and its type no longer leads to this id.
    channels_.remove_by_channel_id(id);
    // Has to follow the removal: if the old channel had the same type, removing it would erase
    // this entry.
    if (type) channels_.type_index_.insert_or_assign(*type, id);
    auto [it, inserted] =
        channels_.channels_.emplace(id, DynamicVirtualChannel(std::move(processor), type, channels_.budget_));
    // Started in its place in the map, under an id freed just above, so the emplace cannot have
    // met an existing channel.
    auto started = it->second.start(id);
    if (started) {
      status = CreationStatus::OK;
      start_messages = std::move(*started);
    } else {
      spdlog::debug("DVC start failed; removing channel and reporting NO_LISTENER channel_id={} error={}", id,
                    error::report(started.error()));
      // Also takes back the type entry set above. The failed start is reported to the server, not
      // returned as an error.
      channels_.remove_by_channel_id(id);
    }
  }

  const auto response = CreateResponsePdu::make(id, status);
  spdlog::debug("Send DVC Create Response PDU: {}", response.debug());
  // Goes out before the start messages, so the server learns that the channel is open before data
  // arrives on it.
  out.emplace_back(response);
  if (!start_messages.empty()) {
    auto encoded = encode_dvc_messages(id, std::move(start_messages), svc::ChannelFlags{});
    if (!encoded) return std::unexpected(pdu::pdu_encode_err("DrdynvcClient::process", std::move(encoded).error()));
    for (auto& message : *encoded) out.push_back(std::move(message));
  }
  return {};
}

pdu::PduResult<void> DrdynvcClient::process_data(const DrdynvcDataPdu& pdu, std::vector<svc::SvcMessage>& out,
                                                 bool answers_borrow) {
  static constexpr const char* kCtx = "DrdynvcClient::process_data";
  const std::uint32_t id = pdu.channel_id();
  DynamicVirtualChannel* channel = channels_.get_by_channel_id(id);
  if (channel == nullptr) return std::unexpected(pdu::pdu_other_err(kCtx, "access to non existing DVC channel"));
  // The answers are dropped once encoded, or with the failure; the list keeps its storage.
  replies_.clear();
  auto processed = channel->process(pdu, replies_);
  if (!processed) {
    replies_.clear();
    return std::unexpected(std::move(processed).error());
  }
  if (replies_.empty()) return {};
  // Begins as success; the owning branch below changes it only on failure.
  core::EncodeResult<void> encoded;
  // When borrowing, the encoded answers live in reply_bytes_ and are valid until the client's next
  // call; otherwise each message owns its data.
  if (answers_borrow) {
    encoded = encode_dvc_messages_into(id, replies_, svc::ChannelFlags{}, reply_bytes_, out);
  } else if (auto messages = encode_dvc_messages(id, replies_, svc::ChannelFlags{})) {
    for (svc::SvcMessage& message : *messages) out.push_back(std::move(message));
  } else {
    encoded = std::unexpected(std::move(messages).error());
  }
  // Cleared before the result is tested, so the list is empty on both outcomes.
  replies_.clear();
  if (!encoded) return std::unexpected(pdu::pdu_encode_err(kCtx, std::move(encoded).error()));
  return {};
}

void DrdynvcClient::process_close(const ClosePdu& close, std::vector<svc::SvcMessage>& out) {
  spdlog::debug("Got DVC Close PDU: {}", close.debug());
  const std::uint32_t id = close.channel_id;
  // An id that is not open gets no response. Otherwise the removed channel is a temporary of this
  // condition, so its processor is closed before the response is built.
  if (!channels_.remove_by_channel_id(id)) return;  // the removed channel is closed here
  const auto response = ClosePdu::make(id);
  spdlog::debug("Send DVC Close Response PDU: {}", response.debug());
  out.emplace_back(response);
}

// ---- Soft-Sync ----

pdu::PduResult<void> DrdynvcClient::process_soft_sync_request(const SoftSyncRequestPdu& request,
                                                              std::vector<svc::SvcMessage>& out) {
  static constexpr const char* kCtx = "DrdynvcClient::process_soft_sync_request";
  // The flag is set only at the end, so a request that was refused does not block a later one.
  if (soft_sync_received_) return std::unexpected(pdu::pdu_other_err(kCtx, "received duplicate Soft-Sync request"));
  // Collected locally and stored after every list has passed, so an error part way leaves no
  // assignments behind.
  std::map<std::uint32_t, std::uint32_t> assignments;
  SoftSyncResponsePdu response;
  for (const SoftSyncChannelList& list : request.channel_lists) {
    const std::uint32_t tunnel = list.tunnel_type.value;
    // Tested before the channels, so one unavailable tunnel fails the whole request even if its
    // list would have been left out.
    if (!enabled_tunnels_.contains(tunnel))
      return std::unexpected(pdu::pdu_other_err(kCtx, "soft-sync request selected an unavailable tunnel"));
    // An empty list counts as open: it assigns nothing, but its tunnel is still named in the
    // response.
    bool all_open = true;
    for (std::uint32_t id : list.channel_ids) all_open = all_open && channels_.get_by_channel_id(id) != nullptr;
    // A list naming a channel that is not open is left out whole.
    if (!all_open) continue;
    // emplace keeps the first assignment, so a channel named in two lists stays on the tunnel of
    // the earlier one.
    for (std::uint32_t id : list.channel_ids) assignments.emplace(id, tunnel);
    response.tunnels_to_switch.push_back(list.tunnel_type);
  }
  out.emplace_back(std::move(response));
  soft_sync_assignments_ = std::move(assignments);
  soft_sync_received_ = true;
  return {};
}

std::optional<std::uint32_t> DrdynvcClient::tunnel_for_channel(std::uint32_t channel_id) const {
  auto it = soft_sync_assignments_.find(channel_id);
  if (it == soft_sync_assignments_.end()) return std::nullopt;
  return it->second;
}

bool DrdynvcClient::has_channels_on_tunnel(std::uint32_t tunnel_type) const {
  // Looks at assignments only; closing a channel or disabling the tunnel does not remove them.
  for (const auto& [id, tunnel] : soft_sync_assignments_)
    if (tunnel == tunnel_type) return true;
  return false;
}

pdu::PduResult<DvcMessageBatch> DrdynvcClient::process_tunnel(std::uint32_t tunnel_type, core::Bytes bytes) {
  static constexpr const char* kCtx = "DrdynvcClient::process_tunnel";
  auto decoded = core::decode<DrdynvcServerPdu>(bytes);
  if (!decoded) return std::unexpected(pdu::pdu_decode_err(kCtx, std::move(decoded).error()));
  const auto* data = std::get_if<DrdynvcDataPdu>(&decoded->value);
  if (data == nullptr)
    return std::unexpected(pdu::pdu_other_err(kCtx, "only DVC data is permitted on a multitransport tunnel"));
  const std::uint32_t id = data->channel_id();
  // Two separate tests follow, so that a channel without any assignment and one assigned to
  // another tunnel give different errors.
  const auto tunnel = tunnel_for_channel(id);
  if (!tunnel)
    return std::unexpected(pdu::pdu_other_err(kCtx, "received tunneled data for a channel not selected by Soft-Sync"));
  if (*tunnel != tunnel_type)
    return std::unexpected(
        pdu::pdu_other_err(kCtx, "received tunneled data on a tunnel not selected for the dynamic channel"));
  std::vector<svc::SvcMessage> messages;
  // Owned bytes again, since the batch is handed to the caller. The id goes with it to tell which
  // channel the answers belong to.
  TESSEL_TRY(process_data(*data, messages, false));
  return DvcMessageBatch{std::move(messages), id};
}

}  // namespace tessel::dvc
