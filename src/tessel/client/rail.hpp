// The client side of the remote applications channel "rail": it answers the server's handshake
// with the client's initialization orders, holds launches and window input back until the runner
// releases them after the handshake, tracks launches that wait for their result, and turns the
// server's orders into events for the runner.
//
// The client does no I/O and starts no threads: `process` takes one complete channel message and
// returns the messages to send; the runner calls the other operations from the same loop. Every
// queue is bounded (128 held requests, 64 launches held or awaiting a result, 256 events), so a
// server or host that stops cooperating cannot make it grow without limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessel/rail/pdu.hpp"
#include "tessel/svc/svc.hpp"

namespace tessel::client {

using rail::ExecutePdu;
using rail::ExecuteResultPdu;

struct RailWindowInput {
  std::variant<rail::ActivatePdu, rail::SystemMenuPdu, rail::SystemCommandPdu, rail::NotifyEventPdu,
               rail::GetApplicationIdRequestPdu>
      value;
  rail::RailPdu to_pdu() const;
};

struct RailControl {
  std::variant<rail::ServerSystemParametersPdu, rail::LanguageBarInfoPdu, rail::CompartmentInfoPdu, rail::ZOrderSyncPdu,
               rail::CloakPdu, rail::PowerDisplayRequestPdu>
      value;
  bool operator==(const RailControl&) const = default;
};

struct RailEvent {
  struct Handshake {
    std::optional<std::uint32_t> handshake_ex_flags;
    std::size_t initialization_message_count = 0;
    std::size_t queued_execute_count = 0;
    bool operator==(const Handshake&) const = default;
  };
  struct DesktopSynchronized {
    std::size_t released_execute_count = 0;
    bool operator==(const DesktopSynchronized&) const = default;
  };
  struct PostHandshakeQueueReleased {
    std::size_t released_execute_count = 0;
    bool operator==(const PostHandshakeQueueReleased&) const = default;
  };
  struct ApplicationId {
    std::uint32_t window_id = 0;
    std::string application_id;
    std::optional<std::uint32_t> process_id;
    std::optional<std::string> process_image_name;
    bool operator==(const ApplicationId&) const = default;
  };
  std::variant<Handshake, DesktopSynchronized, PostHandshakeQueueReleased, ExecuteResultPdu, ApplicationId, RailControl>
      value;
};

// What a release sends, and the errors of the requests (or the event) it could not deliver.
struct RailRelease {
  std::vector<svc::SvcMessage> messages;
  std::vector<pdu::PduError> errors;
};

enum class RailState : std::uint8_t { WaitingForHandshake = 0, Established = 1 };

class RailClient final : public svc::SvcProcessor {
 public:
  static constexpr const char* kChannelName = "rail";
  static constexpr std::size_t kMaxQueuedPdus = 128;
  static constexpr std::size_t kMaxExecutes = 64;
  static constexpr std::size_t kMaxEvents = 256;
  static constexpr std::uint32_t kDefaultClientStatusFlags = 0x284;
  static constexpr std::size_t kInitializationOrders = 8;

  // `client_status_flags` absent: 0x284. A value with undefined bits is kept; the handshake reply
  // then fails to encode.
  RailClient(std::uint32_t build_number, std::uint16_t desktop_width, std::uint16_t desktop_height,
             std::optional<std::uint32_t> client_status_flags = std::nullopt);

  std::string fmt() const override { return "RailClient"; }
  svc::ChannelName channel_name() const override { return svc::ChannelName(kChannelName); }
  svc::ChannelOptions channel_options() const override {
    return svc::ChannelOptions::INITIALIZED | svc::ChannelOptions::SHOW_PROTOCOL;
  }
  // One complete "rail" message. Errors: Decode (the order does not decode); Other "received RAIL
  // PDU before server handshake", "received duplicate RAIL server handshake", "received
  // client-originated RAIL PDU from server", "received unmatched RAIL execute result", "queued RAIL
  // events". The state is unchanged on every error but the last.
  pdu::PduResult<std::vector<svc::SvcMessage>> process(core::Bytes payload) override;

  // Requests a launch or a window input order: sent at once after the release, held until then.
  // Errors: Encode "RAIL client request" (validation); Other "queued RAIL PDUs", "RAIL execute
  // requests", "pending RAIL execute requests".
  pdu::PduResult<std::vector<svc::SvcMessage>> queue_execute(ExecutePdu execute);
  pdu::PduResult<std::vector<svc::SvcMessage>> queue_input(RailWindowInput input);

  // Sends the held requests, in order, once, after the handshake; before it or a second time it
  // returns nothing. A request that cannot be sent (Other "pending RAIL execute requests") is
  // dropped with its error and the others still go out; when the event cannot be queued (Other
  // "queued RAIL events") the messages are returned all the same.
  RailRelease release_queued_after_handshake();

  // Stores the size; after the handshake returns the display change and work area orders.
  std::vector<svc::SvcMessage> update_desktop_size(std::uint16_t width, std::uint16_t height);

  std::vector<RailEvent> take_events();

  RailState state() const { return state_; }
  bool desktop_synchronized() const { return desktop_synchronized_; }
  std::size_t queued_count() const { return queued_pdus_.size(); }
  std::size_t pending_execute_count() const { return pending_executes_.size(); }

 private:
  struct PendingExecute {
    std::uint16_t flags;
    std::string executable;
  };
  using QueuedRailPdu = std::variant<RailWindowInput, ExecutePdu>;

  pdu::PduResult<std::vector<svc::SvcMessage>> handshake(const rail::RailPdu& pdu);
  pdu::PduResult<std::vector<svc::SvcMessage>> established(rail::RailPdu pdu);
  pdu::PduResult<std::vector<svc::SvcMessage>> queue_pdu(QueuedRailPdu request);
  pdu::PduResult<svc::SvcMessage> send_pdu(QueuedRailPdu request);
  pdu::PduResult<void> push_event(RailEvent event);
  std::size_t queued_execute_count() const;
  std::vector<svc::SvcMessage> desktop_size_orders() const;

  std::uint32_t build_number_;
  std::uint16_t desktop_width_;
  std::uint16_t desktop_height_;
  std::uint32_t client_status_flags_;
  RailState state_ = RailState::WaitingForHandshake;
  bool desktop_synchronized_ = false;
  std::deque<QueuedRailPdu> queued_pdus_;
  std::deque<PendingExecute> pending_executes_;
  std::vector<RailEvent> events_;
};

}  // namespace tessel::client
