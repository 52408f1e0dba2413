// The client's own requests on a running session: input, shutdown, redraw, resize, touch and pen,
// channel messages, the multitransport answer and the reliable UDP tunnel hooks.
#include "tessel/pdu/rdp/headers.hpp"
#include "tessel/session/active_stage.hpp"
#include "tessel/session/log.hpp"

namespace tessel::session {
namespace {

using Output = ActiveStageOutput;

// The logger is created on the first call and shared by later ones. Initialization of a
// function-local static is thread-safe in C++.
const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log = module_logger("tessel_session::active_stage");
  return log;
}

SessionError encode_error(core::EncodeError e) {
  return SessionError("encode error", {SessionErrorKind::Encode(std::move(e))});
}

// Without the `drdynvc` channel, requests that need a dynamic channel cannot be sent.
SessionError channel_not_available() {
  return SessionError("DVC", {SessionErrorKind::Reason{"channel not available"}});
}

// Copies the bytes out of a view. Callers pass the filled part of a local WriteBuf, which would
// dangle once they return.
std::vector<std::uint8_t> to_vec(core::Bytes bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

// Turns input events into fast-path frames for the caller to send, then moves the locally drawn
// pointer to match. Frames come first in the result, followed by at most one graphics update. An
// error in either part discards the frames already encoded.
SessionResult<std::vector<Output>> ActiveStage::process_fastpath_input(
    DecodedImage& image, const std::vector<pdu::input::FastPathInputEvent>& events) {
  // Cleared before the early return, so even a call without events leaves no rectangles from a
  // previous one.
  updated_rects_.clear();
  std::vector<Output> outputs;
  if (events.empty()) return outputs;

  constexpr std::size_t kMax = pdu::input::FastPathInput::MAX_EVENTS;
  // One fast-path PDU holds at most kMax events, so longer input is split in order. For example,
  // kMax + 1 events give two frames, the second with a single event.
  for (std::size_t start = 0; start < events.size(); start += kMax) {
    const std::size_t end = std::min(events.size(), start + kMax);
    auto input = pdu::input::FastPathInput::create(std::vector<pdu::input::FastPathInputEvent>(
        events.begin() + static_cast<std::ptrdiff_t>(start), events.begin() + static_cast<std::ptrdiff_t>(end)));
    if (!input)
      return std::unexpected(SessionError("decode error", {SessionErrorKind::Decode(std::move(input).error())}));
    auto bytes = core::encode_vec(*input);
    if (!bytes) return std::unexpected(encode_error(std::move(bytes).error()));
    outputs.push_back(Output{Output::ResponseFrame{std::move(*bytes)}});
  }

  // The image needs a pointer move only when the server pointer is drawn locally; otherwise the
  // encoded frames are the whole result.
  if (enable_server_pointer_) {
    std::optional<std::pair<std::uint16_t, std::uint16_t>> position;
    // Searches backwards because only the final position matters. For moves to (10, 10) and then
    // (40, 25), it stops at (40, 25) and the pointer is redrawn once. Events other than these two
    // mouse types are passed over.
    for (auto it = events.rbegin(); it != events.rend() && !position; ++it) {
      if (const auto* mouse = std::get_if<pdu::input::MousePdu>(&it->value))
        position.emplace(mouse->x_position, mouse->y_position);
      else if (const auto* mouse_x = std::get_if<pdu::input::MouseXPdu>(&it->value))
        position.emplace(mouse_x->x_position, mouse_x->y_position);
    }
    if (position) {
      const std::optional<InclusiveRectangle> rect = TESSEL_TRY(image.move_pointer(position->first, position->second));
      // No rectangle means there is no changed area to report, so neither the list nor the outputs
      // get an entry.
      if (rect) {
        updated_rects_.assign(1, *rect);
        outputs.push_back(Output{Output::GraphicsUpdate{*rect}});
      }
    }
  }
  return outputs;
}

// Only encodes the shutdown request. The caller has to send the returned frame, and nothing in the
// stage is marked as closed here.
SessionResult<std::vector<Output>> ActiveStage::graceful_shutdown() {
  core::WriteBuf buf;
  auto written = pdu::encode_share_data(x224_processor_.user_channel_id(), x224_processor_.io_channel_id(),
                                        x224_processor_.share_id(), pdu::ShareDataPdu::shutdown_request(), buf);
  if (!written) return std::unexpected(encode_error(std::move(written).error()));
  return std::vector<Output>{Output{Output::ResponseFrame{to_vec(buf.filled())}}};
}

SessionResult<std::vector<std::vector<std::uint8_t>>> ActiveStage::request_full_redraw(std::uint16_t width,
                                                                                       std::uint16_t height,
                                                                                       bool refresh_rect_support,
                                                                                       bool suppress_output_support) {
  // Converts a size to inclusive corners: 1024 by 768 becomes (0, 0)-(1023, 767). The zero check
  // keeps 0 - 1 from wrapping to 65535 in the cast.
  const InclusiveRectangle area{{0, 0, static_cast<std::uint16_t>(width == 0 ? 0 : width - 1),
                                 static_cast<std::uint16_t>(height == 0 ? 0 : height - 1)}};
  std::vector<pdu::ShareDataPdu> pdus;
  // Suppress Output is preferred when both are supported. The order of its two PDUs matters: the
  // one without an area stops display updates, and the one with the area resumes them. With
  // neither capability the result is an empty list, not an error.
  if (suppress_output_support) {
    pdus.push_back(pdu::ShareDataPdu::suppress_output(pdu::SuppressOutputPdu{std::nullopt}));
    pdus.push_back(pdu::ShareDataPdu::suppress_output(pdu::SuppressOutputPdu{area}));
  } else if (refresh_rect_support) {
    pdus.push_back(pdu::ShareDataPdu::refresh_rectangle(pdu::RefreshRectanglePdu{{area}}));
  }
  std::vector<std::vector<std::uint8_t>> frames;
  for (pdu::ShareDataPdu& share_data : pdus) {
    // A fresh buffer per PDU keeps each returned frame to exactly one message. If one fails to
    // encode, the frames before it are dropped too.
    core::WriteBuf buf;
    auto written = pdu::encode_share_data(x224_processor_.user_channel_id(), x224_processor_.io_channel_id(),
                                          x224_processor_.share_id(), std::move(share_data), buf);
    if (!written) return std::unexpected(encode_error(std::move(written).error()));
    frames.push_back(to_vec(buf.filled()));
  }
  return frames;
}

// Has three outcomes: an error when the static channel is absent or encoding fails, an empty
// optional when display control is missing or not ready, and otherwise a batch for the caller to
// send. Callers must therefore check the optional even on success.
SessionResult<std::optional<DvcMessageBatch>> ActiveStage::prepare_resize(
    std::uint32_t width, std::uint32_t height, std::optional<std::uint32_t> scale_factor,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> physical_size) {
  DrdynvcClient* host = drdynvc();
  if (host == nullptr) return std::unexpected(channel_not_available());
  const auto display = get_dvc<DisplayControlClient>();
  if (!display) {
    logger()->debug("Could not encode a resize: Display Control Virtual Channel is not available");
    return std::nullopt;
  }
  // An open channel is not enough; the server's capabilities must have arrived before a layout is
  // encoded.
  if (!display->first->ready()) {
    logger()->debug("Could not encode a resize: Display Control capabilities have not been received");
    return std::nullopt;
  }
  auto messages =
      DisplayControlClient::encode_single_primary_monitor(display->second, width, height, scale_factor, physical_size);
  if (!messages) return std::unexpected(encode_error(std::move(messages).error()));
  // The encoder and the batch get the same display->second, so both refer to one channel.
  auto batch = DvcMessageBatch::try_new(display->second, std::move(*messages));
  if (!batch) return std::unexpected(SessionErrorExt::pdu(std::move(batch).error()));
  return std::optional<DvcMessageBatch>(std::move(*batch));
}

// Lets a caller tell "not yet" from "not at all", which prepare_resize reports alike as an empty
// optional when the static channel exists.
DisplayControlReadiness ActiveStage::display_control_ready() {
  DrdynvcClient* host = drdynvc();
  if (host == nullptr) return DisplayControlReadiness::Unavailable;
  if (const auto display = get_dvc<DisplayControlClient>())
    return display->first->ready() ? DisplayControlReadiness::Ready : DisplayControlReadiness::NotReady;
  // A registered listener without an open channel means the server may still open it, hence
  // NotReady instead of Unavailable.
  if (host->dynamic_channels().has_listener_by_type_id(typeid(DisplayControlClient)))
    return DisplayControlReadiness::NotReady;
  return DisplayControlReadiness::Unavailable;
}

// Applies its checks from the outside in: static channel, input channel, readiness, suspension,
// version. Only a missing static channel or a failed encoding is an error; the other refusals are
// logged and yield an empty optional, so the pen event is simply not sent.
SessionResult<std::optional<DvcMessageBatch>> ActiveStage::prepare_rdpei_pen(const PenEventPdu& event) {
  DrdynvcClient* host = drdynvc();
  if (host == nullptr) return std::unexpected(channel_not_available());
  const auto rdpei = get_dvc<RdpeiClient>();
  if (!rdpei) {
    logger()->debug("Could not encode RDPEI pen: Input Virtual Channel is not available");
    return std::nullopt;
  }
  if (!rdpei->first->ready()) {
    logger()->debug("Could not encode RDPEI pen: channel is not ready");
    return std::nullopt;
  }
  if (rdpei->first->suspended()) {
    logger()->debug("Could not encode RDPEI pen: input is suspended");
    return std::nullopt;
  }
  // Pen input needs protocol version V200 or later. A version that has not been negotiated counts
  // as too old, and the test for it must come first because the comparison dereferences the
  // optional.
  if (const auto version = rdpei->first->negotiated_version();
      !version || *version < rdpei::RdpInputProtocolVersion::V200) {
    logger()->debug("Could not encode RDPEI pen: pen not allowed for negotiated version");
    return std::nullopt;
  }
  auto messages = rdpei->first->encode_pen_event(rdpei->second, event);
  if (!messages) return std::unexpected(encode_error(std::move(messages).error()));
  auto batch = DvcMessageBatch::try_new(rdpei->second, std::move(*messages));
  if (!batch) return std::unexpected(SessionErrorExt::pdu(std::move(batch).error()));
  return std::optional<DvcMessageBatch>(std::move(*batch));
}

// Stricter than the pen path: once the input channel exists, being unready or suspended is an
// error instead of an empty optional. No version check is made for touch.
SessionResult<std::optional<DvcMessageBatch>> ActiveStage::prepare_rdpei_touch(const TouchEventPdu& event) {
  DrdynvcClient* host = drdynvc();
  if (host == nullptr) return std::unexpected(channel_not_available());
  const auto rdpei = get_dvc<RdpeiClient>();
  if (!rdpei) {
    logger()->debug("Could not encode RDPEI touch: Input Virtual Channel is not available");
    return std::nullopt;
  }
  if (!rdpei->first->ready()) return std::unexpected(SessionErrorExt::general("RDPEI channel is not ready"));
  if (rdpei->first->suspended()) return std::unexpected(SessionErrorExt::general("RDPEI input is suspended"));
  auto messages = rdpei->first->encode_touch_event(rdpei->second, event);
  if (!messages) return std::unexpected(encode_error(std::move(messages).error()));
  auto batch = DvcMessageBatch::try_new(rdpei->second, std::move(*messages));
  if (!batch) return std::unexpected(SessionErrorExt::pdu(std::move(batch).error()));
  return std::optional<DvcMessageBatch>(std::move(*batch));
}

// A missing input channel gives an empty optional without a log entry. Suspension is not tested
// here, unlike for touch and pen events, so the encoder is still called in that state.
SessionResult<std::optional<DvcMessageBatch>> ActiveStage::prepare_rdpei_dismiss_hovering(std::uint8_t contact_id) {
  DrdynvcClient* host = drdynvc();
  if (host == nullptr) return std::unexpected(channel_not_available());
  const auto rdpei = get_dvc<RdpeiClient>();
  if (!rdpei) return std::nullopt;
  if (!rdpei->first->ready()) {
    logger()->debug("Could not encode RDPEI dismiss hovering: channel is not ready");
    return std::nullopt;
  }
  auto messages = rdpei->first->encode_dismiss_hovering(rdpei->second, contact_id);
  if (!messages) return std::unexpected(encode_error(std::move(messages).error()));
  auto batch = DvcMessageBatch::try_new(rdpei->second, std::move(*messages));
  if (!batch) return std::unexpected(SessionErrorExt::pdu(std::move(batch).error()));
  return std::optional<DvcMessageBatch>(std::move(*batch));
}

// Dynamic channel messages travel inside the drdynvc static channel, so they are encoded under
// that processor's type. Its presence is checked first to return a "channel not found" error from
// here.
SessionResult<std::vector<std::uint8_t>> ActiveStage::encode_dvc_messages(std::vector<svc::SvcMessage> messages) {
  if (drdynvc() != nullptr)
    return x224_processor_.process_svc_processor_messages(typeid(DrdynvcClient), std::move(messages));
  return std::unexpected(SessionError("SVC", {SessionErrorKind::Reason{"channel not found"}}));
}

// Addresses the static channel by name, for callers that have no processor type to look it up
// with. The lookup and its errors are left to the X.224 processor.
SessionResult<std::vector<std::uint8_t>> ActiveStage::process_svc_messages_by_name(
    const svc::ChannelName& channel_name, std::vector<svc::SvcMessage> messages) {
  return x224_processor_.process_svc_messages_by_name(channel_name, std::move(messages));
}

SessionResult<std::vector<std::uint8_t>> ActiveStage::encode_multitransport_response(
    const pdu::MultitransportResponsePdu& response) {
  return x224_processor_.encode_multitransport_response(response);
}

// Changes only the state of the drdynvc client and returns no frame to send. It fails when that
// static channel is absent, so a caller can tell that the tunnel was not enabled.
SessionResult<void> ActiveStage::enable_reliable_udp_dvc_tunnel() {
  DrdynvcClient* host = drdynvc();
  if (host == nullptr) return std::unexpected(SessionErrorExt::general("DRDYNVC static channel is not available"));
  host->enable_soft_sync_tunnel(kReliableUdpTunnel);
  return {};
}

SessionResult<void> ActiveStage::disable_reliable_udp_dvc_tunnel() {
  DrdynvcClient* host = drdynvc();
  if (host == nullptr) return std::unexpected(SessionErrorExt::general("DRDYNVC static channel is not available"));
  host->disable_soft_sync_tunnel(kReliableUdpTunnel);
  return {};
}

// Without the static channel no dynamic channel can be on the tunnel, so the answer is false, and
// the null test also guards the call after it.
bool ActiveStage::reliable_udp_dvc_tunnel_in_use() {
  DrdynvcClient* host = drdynvc();
  return host != nullptr && host->has_channels_on_tunnel(kReliableUdpTunnel);
}

// An empty result can mean that drdynvc is absent or that it reported no tunnel for this channel;
// the caller cannot tell which.
std::optional<std::uint32_t> ActiveStage::dvc_tunnel_for_channel(std::uint32_t channel_id) {
  DrdynvcClient* host = drdynvc();
  return host ? host->tunnel_for_channel(channel_id) : std::nullopt;
}

// Data received over a tunnel goes straight to the drdynvc client, without passing through the
// X.224 processor. The returned batch holds the resulting messages, and a processing failure is
// converted to a session error.
SessionResult<DvcMessageBatch> ActiveStage::process_dvc_tunnel(std::uint32_t tunnel_type, core::Bytes data) {
  DrdynvcClient* host = drdynvc();
  if (host == nullptr) return std::unexpected(SessionErrorExt::general("DRDYNVC static channel is not available"));
  auto batch = host->process_tunnel(tunnel_type, data);
  if (!batch) return std::unexpected(SessionErrorExt::pdu(std::move(batch).error()));
  return std::move(*batch);
}

}  // namespace tessel::session
