/*
 * Runs the client end of the "rail" channel as a two-state machine. `process` decodes an order and
 * passes it to `handshake` until the server's handshake arrives, then to `established`, which
 * turns orders into events or errors. Launches and window input enter through `queue_pdu`, which
 * holds them until `release_queued_after_handshake` has run and afterwards hands them straight to
 * `send_pdu`. Launches sent there stay in `pending_executes_` until a matching result removes
 * them. Events collect in `events_` until `take_events` empties it, and a full event queue makes
 * later orders that produce events fail.
 */
#include "tessel/client/rail.hpp"

#include <algorithm>

#include "tessel/core/decode.hpp"
#include "tessel/core/overloaded.hpp"

namespace tessel::client {

using pdu::PduError;
using pdu::PduResult;
using rail::ClientSystemParameter;
using rail::RailPdu;
using svc::SvcMessage;
using Messages = std::vector<SvcMessage>;

namespace {

constexpr const char* kContext = "RAIL";

// Returns the bare `std::unexpected`, which converts to whichever `PduResult` the caller returns:
// messages, one message or void.
std::unexpected<PduError> rail_err(const char* description) {
  return std::unexpected(pdu::pdu_other_err(kContext, description));
}

// Every order travels alone in one message, flagged SHOW_PROTOCOL.
SvcMessage message(RailPdu pdu) { return SvcMessage(std::move(pdu)).with_flags(svc::ChannelFlags::SHOW_PROTOCOL); }

SvcMessage sysparam(ClientSystemParameter::Kind kind, ClientSystemParameter::Value value) {
  return message(ClientSystemParameter{kind, std::move(value)});
}

}  // namespace

// Copies the held order, so the input stays usable: `queue_pdu` validates one copy and `send_pdu`
// later builds another.
RailPdu RailWindowInput::to_pdu() const {
  return std::visit([](const auto& v) { return RailPdu(v); }, value);
}

RailClient::RailClient(std::uint32_t build_number, std::uint16_t desktop_width, std::uint16_t desktop_height,
                       std::optional<std::uint32_t> client_status_flags)
    : build_number_(build_number),
      desktop_width_(desktop_width),
      desktop_height_(desktop_height),
      client_status_flags_(client_status_flags.value_or(kDefaultClientStatusFlags)) {}

std::vector<SvcMessage> RailClient::desktop_size_orders() const {
  // Both orders carry the whole desktop from the origin: 1920 by 1080 gives {0, 0, 1920, 1080}.
  const rail::Rectangle r{0, 0, desktop_width_, desktop_height_};
  Messages out;
  out.push_back(sysparam(ClientSystemParameter::Kind::DisplayChange, r));
  out.push_back(sysparam(ClientSystemParameter::Kind::WorkArea, r));
  return out;
}

PduResult<Messages> RailClient::process(core::Bytes payload) {
  // Decoding comes before the state check, so a malformed message is a Decode error in either
  // state.
  auto decoded = core::decode<RailPdu>(payload);
  if (!decoded) return std::unexpected(pdu::pdu_decode_err(kContext, std::move(decoded).error()));
  if (state_ == RailState::WaitingForHandshake) return handshake(*decoded);
  return established(std::move(*decoded));
}

PduResult<Messages> RailClient::handshake(const RailPdu& pdu) {
  // Stays empty for a plain handshake, so the event shows which of the two forms the server sent.
  std::optional<std::uint32_t> ex_flags;
  if (const auto* ex = pdu.get<rail::HandshakeExPdu>()) {
    ex_flags = ex->flags;
  } else if (!pdu.get<rail::HandshakePdu>()) {
    return rail_err("received RAIL PDU before server handshake");
  }
  state_ = RailState::Established;
  // Counted for the event alone. The held launches are not part of this reply; they wait for the
  // release.
  const std::size_t queued_executes = queued_execute_count();

  using Kind = ClientSystemParameter::Kind;
  Messages out;
  // Two fixed orders, two desktop size orders and four switches make the eight.
  out.reserve(kInitializationOrders);
  out.push_back(message(rail::HandshakePdu{build_number_}));
  out.push_back(message(rail::ClientStatusPdu{client_status_flags_}));
  for (auto& m : desktop_size_orders()) out.push_back(std::move(m));
  for (Kind k : {Kind::DragFullWindows, Kind::KeyboardCues, Kind::KeyboardPref, Kind::MouseButtonSwap})
    out.push_back(sysparam(k, false));

  // The queue has room here: no path pushes an event while the client waits for the handshake, and
  // a second handshake never gets this far.
  TESSEL_TRY(push_event(RailEvent{RailEvent::Handshake{ex_flags, out.size(), queued_executes}}));
  return out;
}

PduResult<Messages> RailClient::established(RailPdu pdu) {
  // Shared by the orders that are passed on as they are: one event, nothing to send back.
  auto control = [&](auto record) -> PduResult<Messages> {
    TESSEL_TRY(push_event(RailEvent{RailControl{std::move(record)}}));
    return Messages{};
  };
  // The named handlers win over the generic `auto&` one, which turns every remaining alternative
  // into an error. An order type added to `RailPdu` therefore counts as client-originated until it
  // gets a handler here. Min/max, move/size and taskbar orders are accepted without an event.
  return std::visit(
      core::Overloaded{
          [&](rail::HandshakePdu&) -> PduResult<Messages> {
            return rail_err("received duplicate RAIL server handshake");
          },
          [&](rail::HandshakeExPdu&) -> PduResult<Messages> {
            return rail_err("received duplicate RAIL server handshake");
          },
          [&](ExecuteResultPdu& result) -> PduResult<Messages> {
            // `send_pdu` appends at the back, so the first match is the oldest of several
            // identical launches. The result code is not compared.
            auto it = std::find_if(pending_executes_.begin(), pending_executes_.end(), [&](const PendingExecute& p) {
              return p.flags == result.flags && p.executable == result.executable;
            });
            if (it == pending_executes_.end()) return rail_err("received unmatched RAIL execute result");
            pending_executes_.erase(it);
            TESSEL_TRY(push_event(RailEvent{std::move(result)}));
            return Messages{};
          },
          [&](rail::ServerSystemParametersPdu& p) { return control(p); },
          [&](rail::LanguageBarInfoPdu& p) { return control(p); },
          [&](rail::CompartmentInfoPdu& p) { return control(p); },
          [&](rail::ZOrderSyncPdu& p) { return control(p); },
          [&](rail::CloakPdu& p) { return control(p); },
          [&](rail::PowerDisplayRequestPdu& p) { return control(p); },
          [&](rail::GetApplicationIdResponsePdu& p) -> PduResult<Messages> {
            // This form of the response carries no process details, so both optional fields stay
            // empty.
            TESSEL_TRY(push_event(RailEvent{
                RailEvent::ApplicationId{p.window_id, std::move(p.application_id), std::nullopt, std::nullopt}}));
            return Messages{};
          },
          [&](rail::GetApplicationIdResponseExPdu& p) -> PduResult<Messages> {
            TESSEL_TRY(push_event(RailEvent{RailEvent::ApplicationId{p.window_id, std::move(p.application_id),
                                                                     p.process_id, std::move(p.process_image_name)}}));
            return Messages{};
          },
          [&](rail::MinMaxInfoPdu&) -> PduResult<Messages> { return Messages{}; },
          [&](rail::LocalMoveSizePdu&) -> PduResult<Messages> { return Messages{}; },
          [&](rail::TaskbarInfoPdu&) -> PduResult<Messages> { return Messages{}; },
          [&](auto&) -> PduResult<Messages> { return rail_err("received client-originated RAIL PDU from server"); },
      },
      pdu.value);
}

std::size_t RailClient::queued_execute_count() const {
  // Index 1 is `ExecutePdu` in `QueuedRailPdu`; reordering that variant would break this count and
  // the other index tests.
  return static_cast<std::size_t>(
      std::count_if(queued_pdus_.begin(), queued_pdus_.end(), [](const QueuedRailPdu& q) { return q.index() == 1; }));
}

PduResult<Messages> RailClient::queue_execute(ExecutePdu execute) { return queue_pdu(std::move(execute)); }
PduResult<Messages> RailClient::queue_input(RailWindowInput input) { return queue_pdu(std::move(input)); }

PduResult<Messages> RailClient::queue_pdu(QueuedRailPdu request) {
  const RailPdu pdu = std::visit(core::Overloaded{[](const RailWindowInput& i) { return i.to_pdu(); },
                                                  [](const ExecutePdu& e) { return RailPdu(e); }},
                                 request);
  // Checked before the request is held or sent, so the caller learns of a bad request at once and
  // not at the release.
  if (auto v = pdu.validate(); !v)
    return std::unexpected(pdu::pdu_encode_err("RAIL client request", std::move(v).error()));

  if (state_ == RailState::Established && desktop_synchronized_) {
    Messages out;
    out.push_back(TESSEL_TRY(send_pdu(std::move(request))));
    return out;
  }
  if (queued_pdus_.size() >= kMaxQueuedPdus) return rail_err("queued RAIL PDUs");
  // Launches have a tighter limit within the shared queue: with 64 held, another launch is refused
  // while window input still fits up to 128 requests.
  if (request.index() == 1 && queued_execute_count() + pending_executes_.size() >= kMaxExecutes)
    return rail_err("RAIL execute requests");
  queued_pdus_.push_back(std::move(request));
  return Messages{};
}

PduResult<SvcMessage> RailClient::send_pdu(QueuedRailPdu request) {
  if (auto* input = std::get_if<RailWindowInput>(&request)) return message(input->to_pdu());
  auto& execute = std::get<ExecutePdu>(request);
  // Reached with a full list when 64 launches sent after the release still await results; window
  // input has returned above and is not limited.
  if (pending_executes_.size() >= kMaxExecutes) return rail_err("pending RAIL execute requests");
  // The name is copied before the next statement moves the launch into its message; the server's
  // result is matched against this record.
  pending_executes_.push_back(PendingExecute{execute.flags, execute.executable});
  return message(std::move(execute));
}

RailRelease RailClient::release_queued_after_handshake() {
  RailRelease release;
  // Returning before the flag is set keeps a call made too early from using up the single release.
  if (desktop_synchronized_ || state_ == RailState::WaitingForHandshake) return release;
  desktop_synchronized_ = true;
  // Every held request goes out in order; one that cannot be sent is dropped alone, so that a
  // single failure neither strands the requests behind it nor loses messages already built.
  std::size_t released_executes = 0;
  while (!queued_pdus_.empty()) {
    QueuedRailPdu request = std::move(queued_pdus_.front());
    queued_pdus_.pop_front();
    const bool is_execute = request.index() == 1;
    auto sent = send_pdu(std::move(request));
    if (!sent) {
      release.errors.push_back(std::move(sent).error());
      continue;
    }
    release.messages.push_back(std::move(*sent));
    if (is_execute) ++released_executes;
  }
  // Pushed last because it carries the final count of launches. A failure adds an error and leaves
  // the built messages in place.
  if (auto pushed = push_event(RailEvent{RailEvent::PostHandshakeQueueReleased{released_executes}}); !pushed)
    release.errors.push_back(std::move(pushed).error());
  return release;
}

std::vector<SvcMessage> RailClient::update_desktop_size(std::uint16_t width, std::uint16_t height) {
  desktop_width_ = width;
  desktop_height_ = height;
  // Before the handshake the stored size is enough, because the handshake reply reads it.
  if (state_ != RailState::Established) return {};
  return desktop_size_orders();
}

std::vector<RailEvent> RailClient::take_events() { return std::exchange(events_, {}); }

PduResult<void> RailClient::push_event(RailEvent event) {
  // A full queue refuses the new event and keeps the older ones.
  if (events_.size() >= kMaxEvents) return rail_err("queued RAIL events");
  events_.push_back(std::move(event));
  return {};
}

}  // namespace tessel::client
