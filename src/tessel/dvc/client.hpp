// The handler of the static channel "drdynvc": it owns the dynamic channels of a session, answers
// the server's capabilities, opens and closes channels by name, hands each reassembled message to
// the channel's processor and chunks its answers, and routes data that Soft-Sync moved onto a
// multitransport tunnel.
//
// Processors are registered before the connection: a ready processor serves one opening of its
// channel (`with_dynamic_channel`), a listener makes one for every opening (`with_listener`). The
// session reaches an open channel by the type its processor was registered under. Everything runs
// on the session's one task: no locks, no I/O.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "tessel/dvc/dvc.hpp"

namespace tessel::dvc {

// Makes processors for one channel name.
class DvcChannelListener {
 public:
  virtual ~DvcChannelListener() = default;
  virtual std::string channel_name() const = 0;
  // Called on every Create Request for the name; none is answered NO_LISTENER.
  virtual std::unique_ptr<DvcClientProcessor> create() = 0;
  // Whether `create` would give a processor.
  virtual bool is_available() const { return true; }
};

// Hands out one ready processor, once.
class OnceListener final : public DvcChannelListener {
 public:
  explicit OnceListener(std::unique_ptr<DvcClientProcessor> processor)
      : name_(processor->channel_name()), processor_(std::move(processor)) {}
  // The name of the processor it was made with, also once spent.
  std::string channel_name() const override { return name_; }
  std::unique_ptr<DvcClientProcessor> create() override { return std::move(processor_); }
  bool is_available() const override { return processor_ != nullptr; }

 private:
  std::string name_;
  std::unique_ptr<DvcClientProcessor> processor_;
};

struct ListenerEntry {
  // The type a ready processor was registered under; none for listeners.
  std::optional<std::type_index> type;
  std::unique_ptr<DvcChannelListener> listener;
};

// One open channel. Move-only; destroying a started channel calls its processor's `close` once.
class DynamicVirtualChannel {
 public:
  DynamicVirtualChannel(std::unique_ptr<DvcClientProcessor> processor, std::optional<std::type_index> type,
                        std::shared_ptr<ReassemblyBudget> budget)
      : complete_data_(std::move(budget)), processor_(std::move(processor)), type_(type) {}
  DynamicVirtualChannel(DynamicVirtualChannel&& other) noexcept;
  DynamicVirtualChannel& operator=(DynamicVirtualChannel&& other) noexcept;
  ~DynamicVirtualChannel();

  // Set once `start` succeeded.
  std::optional<std::uint32_t> channel_id() const { return channel_id_; }
  bool is_started() const { return channel_id_.has_value(); }
  DvcClientProcessor& processor() { return *processor_; }
  const DvcClientProcessor& processor() const { return *processor_; }
  template <class T>
  T* processor_as() {
    return processor_->as<T>();
  }
  // The type the processor was registered under, for typed registrations.
  std::optional<std::type_index> registered_type() const { return type_; }

  // Starts the processor; the channel counts as started only when it succeeds.
  pdu::PduResult<DvcMessages> start(std::uint32_t channel_id);
  // Feeds one data PDU; once a message is complete, appends the processor's answers to `replies`.
  pdu::PduResult<void> process(const DrdynvcDataPdu& pdu, DvcMessages& replies);

 private:
  void close_if_started();

  CompleteData complete_data_;
  std::optional<std::uint32_t> channel_id_;
  std::unique_ptr<DvcClientProcessor> processor_;
  std::optional<std::type_index> type_;
};

// The listeners and the open channels of a client.
class DynamicChannelSet {
 public:
  DynamicChannelSet();

  // The open channel whose processor was registered under `type`, or null.
  DynamicVirtualChannel* get_by_type_id(std::type_index type);
  const DynamicVirtualChannel* get_by_type_id(std::type_index type) const;
  DynamicVirtualChannel* get_by_type_id_mut(std::type_index type) { return get_by_type_id(type); }
  // The processor registered as T and its channel id, while that channel is open.
  template <class T>
  std::optional<std::pair<T*, std::uint32_t>> get_by_type() {
    DynamicVirtualChannel* channel = get_by_type_id(typeid(T));
    if (channel == nullptr || !channel->channel_id()) return std::nullopt;
    T* processor = channel->processor_as<T>();
    if (processor == nullptr) return std::nullopt;
    return std::pair<T*, std::uint32_t>{processor, *channel->channel_id()};
  }
  DynamicVirtualChannel* get_by_channel_id(std::uint32_t channel_id);
  // Some listener registered under `type` can still give a processor.
  bool has_listener_by_type_id(std::type_index type) const;
  // Removes the open channel; the caller's copy closes it when destroyed.
  std::optional<DynamicVirtualChannel> remove_by_channel_id(std::uint32_t channel_id);

  // Ids of the open channels, ascending.
  std::vector<std::uint32_t> channel_ids() const;

 private:
  friend class DrdynvcClient;

  std::map<std::string, ListenerEntry, std::less<>> listeners_;
  std::map<std::uint32_t, DynamicVirtualChannel> channels_;
  std::map<std::type_index, std::uint32_t> type_index_;
  std::shared_ptr<ReassemblyBudget> budget_;
};

class DrdynvcClient final : public svc::SvcProcessor {
 public:
  DrdynvcClient() = default;
  DrdynvcClient(DrdynvcClient&&) = default;
  DrdynvcClient& operator=(DrdynvcClient&&) = default;

  // Registers a listener under its channel name, replacing any earlier registration of the name.
  DrdynvcClient with_listener(std::unique_ptr<DvcChannelListener> listener) &&;
  // Registers a ready processor for one opening of its channel, findable as type P once open.
  template <class P>
  DrdynvcClient with_dynamic_channel(std::unique_ptr<P> processor) && {
    attach_dynamic_channel(std::move(processor));
    return std::move(*this);
  }
  void attach_listener(std::unique_ptr<DvcChannelListener> listener);
  template <class P>
  void attach_dynamic_channel(std::unique_ptr<P> processor) {
    attach_typed(typeid(P), std::unique_ptr<DvcClientProcessor>(std::move(processor)));
  }

  // ---- the static channel ----
  std::string fmt() const override;
  svc::ChannelName channel_name() const override { return svc::ChannelName("drdynvc"); }
  svc::CompressionCondition compression_condition() const override {
    return svc::CompressionCondition::WhenRdpDataIsCompressed;
  }
  // One complete "drdynvc" message; returns the messages to send on it. Fails with kind Decode
  // (not a valid PDU, or a reassembly error), Encode (a reply does not encode), Other ("access to
  // non existing DVC channel", "received TCP data for a channel selected by Soft-Sync", "received
  // duplicate Soft-Sync request", "soft-sync request selected an unavailable tunnel"), or the
  // processor's own error. Nothing built during a failed call is returned.
  pdu::PduResult<std::vector<svc::SvcMessage>> process(core::Bytes payload) override;
  // The same, appending to `out`; the data PDUs of a channel's answers view a buffer the client
  // keeps until its next call, so a steady stream of answered messages allocates nothing.
  pdu::PduResult<void> process_into(core::Bytes payload, std::vector<svc::SvcMessage>& out) override;

  DynamicChannelSet& dynamic_channels() { return channels_; }
  const DynamicChannelSet& dynamic_channels() const { return channels_; }

  // ---- Soft-Sync ----
  void enable_soft_sync_tunnel(std::uint32_t tunnel_type) { enabled_tunnels_.insert(tunnel_type); }
  // Assignments to the tunnel stay.
  void disable_soft_sync_tunnel(std::uint32_t tunnel_type) { enabled_tunnels_.erase(tunnel_type); }
  std::optional<std::uint32_t> tunnel_for_channel(std::uint32_t channel_id) const;
  bool has_channels_on_tunnel(std::uint32_t tunnel_type) const;
  // One DRDYNVC PDU received over tunnel `tunnel_type`: only data of a channel Soft-Sync placed on
  // that tunnel. Returns the channel's answers. Fails with kind Decode, Other ("only DVC data is
  // permitted on a multitransport tunnel", "received tunneled data for a channel not selected by
  // Soft-Sync", "received tunneled data on a tunnel not selected for the dynamic channel"), or as
  // data received on "drdynvc" fails.
  pdu::PduResult<DvcMessageBatch> process_tunnel(std::uint32_t tunnel_type, core::Bytes pdu);

 private:
  void attach_typed(std::type_index type, std::unique_ptr<DvcClientProcessor> processor);
  CapabilitiesResponsePdu capabilities_response(CapsVersion version);
  pdu::PduResult<void> process_create(const CreateRequestPdu& request, std::vector<svc::SvcMessage>& out);
  // `answers_borrow`: the answers' PDUs view `reply_bytes_` rather than owning their bytes.
  pdu::PduResult<void> dispatch(core::Bytes payload, std::vector<svc::SvcMessage>& out, bool answers_borrow);
  pdu::PduResult<void> process_data(const DrdynvcDataPdu& pdu, std::vector<svc::SvcMessage>& out, bool answers_borrow);
  void process_close(const ClosePdu& close, std::vector<svc::SvcMessage>& out);
  pdu::PduResult<void> process_soft_sync_request(const SoftSyncRequestPdu& request, std::vector<svc::SvcMessage>& out);

  DynamicChannelSet channels_;
  std::set<std::uint32_t> enabled_tunnels_;
  std::map<std::uint32_t, std::uint32_t> soft_sync_assignments_;
  // The answers of the channel message being handled; kept empty between messages for its storage.
  DvcMessages replies_;
  // The encoded answers the PDUs handed out by `process_into` view.
  std::vector<std::uint8_t> reply_bytes_;
  bool capabilities_answered_ = false;
  bool soft_sync_received_ = false;
};

}  // namespace tessel::dvc
