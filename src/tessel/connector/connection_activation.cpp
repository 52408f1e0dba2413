/*
 * Runs the capability exchange and the finalization that follow a Demand Active, and is stepped
 * with one PDU at a time. The first phase reads the server's capability sets, answers with a
 * Confirm Active and records the agreed values in the finalization state; the second delegates to
 * a nested sequence and copies those values into the final state once it finishes. Each step
 * empties the state before working, so a path that continues must store a state again, and a
 * failed step leaves the sequence unusable. A separate function tells frames of a running session
 * from those an activation has to handle.
 */
#include "tessel/connector/connection_activation.hpp"

#include <fmt/format.h>

#include "tessel/connector/log.hpp"
#include "tessel/pdu/rdp/headers.hpp"

namespace tessel::connector {

namespace as = connection_activation_state;
namespace caps = pdu::capability_sets;

namespace {

constexpr std::uint16_t kConfirmActiveOriginatorId = 0x03EA;
constexpr const char* kSourceDescriptor = "TESSEL";
// 0x800000 is 8,388,608 bytes. It is both offered to the server and recorded as the agreed size
// when the server sent no multifragment set, so the two uses must stay equal.
constexpr std::uint32_t kMaxRequestSize = 0x800000;
// Fills both cache sizes of the Pointer set and is also carried to the final state, so what was
// advertised and what is recorded agree: 32 entries, indexes 0 to 31.
constexpr std::uint16_t kPointerCacheSize = 32;
constexpr std::size_t kMinChunkSize = 1600;
constexpr std::size_t kMaxChunkSize = 16256;

// Gives the first set of type T, or null when there is none. The pointer refers into `sets`, so it
// is valid only while that vector lives unchanged.
template <class T>
const T* find_set(const std::vector<pdu::CapabilitySet>& sets) {
  for (const auto& set : sets)
    if (const auto* v = std::get_if<T>(&set.value)) return v;
  return nullptr;
}

}  // namespace

// States without a branch here print only their name.
std::string ConnectionActivationState::debug() const {
  if (const auto* s = get<as::ConnectionFinalization>())
    return fmt::format(
        "ConnectionFinalization {{ desktop_size: {}, share_id: {}, static_channel_chunk_size: {}, "
        "connection_finalization: {} }}",
        s->desktop_size.debug(), s->share_id, s->static_channel_chunk_size, s->connection_finalization.debug());
  if (const auto* s = get<as::Finalized>())
    return fmt::format(
        "Finalized {{ desktop_size: {}, share_id: {}, input_flags: {:#x}, static_channel_chunk_size: {} }}",
        s->desktop_size.debug(), s->share_id, s->input_flags.bits, s->static_channel_chunk_size);
  return name();
}

const char* ConnectionActivationState::name() const {
  // Indexed by the variant's index, so the order here has to follow the order of the alternatives
  // in the state's variant.
  static constexpr const char* kNames[] = {"Consumed", "CapabilitiesExchange", "ConnectionFinalization", "Finalized"};
  return kNames[value.index()];
}

// Starts by waiting for the server: the first step needs a received PDU, and nothing is sent
// before it.
ConnectionActivationSequence::ConnectionActivationSequence(Config config, std::uint16_t io_channel_id,
                                                           std::uint16_t user_channel_id)
    : state_(as::CapabilitiesExchange{}),
      config_(std::move(config)),
      io_channel_id_(io_channel_id),
      user_channel_id_(user_channel_id) {}

// A null hint means no input is awaited. That holds for finalization whenever its nested sequence
// is not waiting for a response, and for the Finalized and Consumed states.
const pdu::PduHint* ConnectionActivationSequence::next_pdu_hint() const {
  if (state_.is<as::CapabilitiesExchange>()) return &x224_hint();
  if (const auto* s = state_.get<as::ConnectionFinalization>())
    if (s->connection_finalization.state() == ConnectionFinalizationState::WaitForResponse) return &x224_hint();
  return nullptr;
}

// The values the connection keeps from the server's capability sets.
struct ServerCapabilities {
  DesktopSize desktop_size;
  caps::InputFlags input_flags;
  // Stays in force when the server names no chunk size or one outside the accepted range.
  std::size_t static_channel_chunk_size = kMinChunkSize;
  bool refresh_rect_support = false;
  bool suppress_output_support = false;
  std::optional<caps::WindowSupportLevel> window_support_level;
};

// Reduces the server's sets to the values kept later. Missing sets are no error: each field falls
// back to its default, and the desktop size to the configured one.
static ServerCapabilities read_server_capabilities(const std::vector<pdu::CapabilitySet>& sets,
                                                   const DesktopSize& configured) {
  ServerCapabilities out;
  // A set that says NotSupported is treated like a missing one, so a level present in the result
  // always means some support.
  if (const auto* window = find_set<caps::WindowList>(sets);
      window != nullptr && window->support_level != caps::WindowSupportLevel::NotSupported)
    out.window_support_level = window->support_level;
  if (const auto* general = find_set<caps::General>(sets)) {
    // A different version is only logged; the exchange goes on with the rest of the set.
    if (general->protocol_version != caps::General::kProtocolVersion)
      detail::log().warn("Unexpected protocol version version={:#06x}", general->protocol_version);
    out.refresh_rect_support = general->refresh_rect_support;
    out.suppress_output_support = general->suppress_output_support;
  }
  if (const auto* input = find_set<caps::Input>(sets)) out.input_flags = input->input_flags;
  // Not done with find_set, because a VirtualChannel set without a chunk size must be passed over
  // in favour of a later one that has it.
  for (const auto& set : sets) {
    const auto* vc = std::get_if<caps::VirtualChannel>(&set.value);
    if (vc == nullptr || !vc->chunk_size) continue;
    // Both bounds are inclusive: 16256 is taken, while 16257 or 1599 leaves the default of 1600.
    if (*vc->chunk_size >= kMinChunkSize && *vc->chunk_size <= kMaxChunkSize)
      out.static_channel_chunk_size = *vc->chunk_size;
    // The first chunk size found decides, even when it was out of range; later sets are not
    // consulted.
    break;
  }
  const auto* bitmap = find_set<caps::Bitmap>(sets);
  // The server's size wins over the configured one: with 1920x1080 configured and 1280x720 in the
  // Bitmap set, the connection goes on with 1280x720.
  out.desktop_size = bitmap ? DesktopSize{bitmap->desktop_width, bitmap->desktop_height} : configured;
  return out;
}

// Builds the client's answer from the configuration and the few server sets that are echoed.
// `desktop_size` is the size already settled with the server, not necessarily the configured one.
static ConnectorResult<pdu::ClientConfirmActive> create_client_confirm_active(
    const Config& config, const std::vector<pdu::CapabilitySet>& server_sets, const DesktopSize& desktop_size) {
  // Without a bitmap configuration the depth is 32. A configured depth of 8, for example, ends the
  // activation with an error before any set is built.
  const std::uint32_t depth = config.bitmap ? config.bitmap->color_depth : 32;
  if (depth != 15 && depth != 16 && depth != 24 && depth != 32)
    return std::unexpected(
        reason_error("create client confirm active", fmt::format("unsupported bitmap color depth: {}", depth)));

  std::vector<pdu::CapabilitySet> sets;
  for (const auto& set : server_sets)
    if (std::holds_alternative<caps::MultifragmentUpdate>(set.value)) sets.push_back(set);
  // Must be read before anything else is pushed, as it relies on `sets` holding nothing but the
  // echoed multifragment sets at this point.
  const bool server_sent_multifragment = !sets.empty();

  sets.push_back({caps::General{
      .major_platform_type = config.platform,
      .minor_platform_type = caps::MinorPlatformType::UNSPECIFIED,
      .protocol_version = caps::General::kProtocolVersion,
      .extra_flags =
          caps::GeneralExtraFlags::FASTPATH_OUTPUT_SUPPORTED | caps::GeneralExtraFlags::NO_BITMAP_COMPRESSION_HDR,
      .refresh_rect_support = false,
      .suppress_output_support = false,
  }});
  const bool lossy = config.bitmap && config.bitmap->lossy_compression;
  sets.push_back({caps::Bitmap{
      .pref_bits_per_pix = static_cast<std::uint16_t>(depth),
      .desktop_width = desktop_size.width,
      .desktop_height = desktop_size.height,
      .desktop_resize_flag = true,
      .drawing_flags = lossy ? caps::BitmapDrawingFlags::ALLOW_SKIP_ALPHA |
                                   caps::BitmapDrawingFlags::ALLOW_DYNAMIC_COLOR_FIDELITY |
                                   caps::BitmapDrawingFlags::ALLOW_COLOR_SUBSAMPLING
                             : caps::BitmapDrawingFlags::ALLOW_SKIP_ALPHA,
  }});
  // Order support is negotiated, but `order_support` is left empty, so no individual drawing order
  // is announced.
  sets.push_back({caps::Order{
      .order_flags = caps::OrderFlags::NEGOTIATE_ORDER_SUPPORT | caps::OrderFlags::ZERO_BOUNDS_DELTAS_SUPPORT,
      .order_support = {},
      .order_support_ex_flags = caps::OrderSupportExFlags(0),
      .desktop_save_size = 0,
      .text_ansi_code_page = 0,
  }});
  sets.push_back({caps::BitmapCache{}});
  // Every one of the 16 flag bits is set, whatever the server sent. The input flags kept for the
  // session come from the server's set, not from this one.
  sets.push_back({caps::Input{
      .input_flags = caps::InputFlags(0xFFFF),
      .keyboard_layout = 0,
      .keyboard_type = config.keyboard_type,
      .keyboard_subtype = config.keyboard_subtype,
      .keyboard_function_key = config.keyboard_functional_keys_count,
      .keyboard_ime_filename = config.ime_file_name,
  }});
  sets.push_back(
      {caps::Pointer{.color_pointer_cache_size = kPointerCacheSize, .pointer_cache_size = kPointerCacheSize}});
  sets.push_back({caps::Brush{caps::BrushSupportLevel::Default}});
  sets.push_back({caps::GlyphCache{}});
  sets.push_back({caps::OffscreenBitmapCache{}});
  sets.push_back({caps::VirtualChannel{caps::VirtualChannelFlags::NO_COMPRESSION, 0}});
  sets.push_back({caps::Sound{}});
  sets.push_back({caps::LargePointer{caps::LargePointerSupportFlags::UP_TO_96X96_PIXELS |
                                     caps::LargePointerSupportFlags::UP_TO_384X384_PIXELS}});
  // Surface commands, codecs and frame acknowledgement go together: with no codec configured, none
  // of the three is announced.
  if (config.bitmap && !config.bitmap->codecs.codecs.empty()) {
    sets.push_back({caps::SurfaceCommands{caps::CmdFlags::SET_SURFACE_BITS | caps::CmdFlags::FRAME_MARKER |
                                          caps::CmdFlags::STREAM_SURFACE_BITS}});
    sets.push_back({config.bitmap->codecs});
    sets.push_back({caps::FrameAcknowledge{20}});
  }
  if (!server_sent_multifragment) sets.push_back({caps::MultifragmentUpdate{kMaxRequestSize}});
  if (config.remote_application_mode) sets.push_back({caps::Rail{config.rail_support_level}});
  // Echoed as received, including a level of NotSupported, and also when remote application mode
  // is off.
  if (const auto* window = find_set<caps::WindowList>(server_sets)) sets.push_back({*window});

  return pdu::ClientConfirmActive{kConfirmActiveOriginatorId, pdu::DemandActive{kSourceDescriptor, std::move(sets)}};
}

// In remote application mode, both sides must support remote programs and the server must also
// offer a usable window list. Outside that mode the server's sets are not looked at.
static ConnectorResult<void> check_remote_app_support(const Config& config,
                                                      const std::vector<pdu::CapabilitySet>& server_sets) {
  if (!config.remote_application_mode) return {};
  if (!config.rail_support_level.contains(caps::RailSupportLevel::SUPPORTED))
    return std::unexpected(
        reason_error("Capabilities Exchange", "client RemoteApp configuration does not support remote programs"));
  const auto* rail = find_set<caps::Rail>(server_sets);
  const auto* window = find_set<caps::WindowList>(server_sets);
  if (rail == nullptr || !rail->support_level.contains(caps::RailSupportLevel::SUPPORTED) || window == nullptr ||
      window->support_level == caps::WindowSupportLevel::NotSupported)
    return std::unexpected(
        reason_error("Capabilities Exchange", "server does not support required RemoteApp capabilities"));
  return {};
}

ConnectorResult<Written> ConnectionActivationSequence::step(core::Bytes input, std::optional<std::uint64_t> arrival_ms,
                                                            core::WriteBuf& output) {
  // Taking the state out leaves Consumed behind. Every early error return below keeps it so, and
  // the next call then fails with the error for a consumed state. A call made once Finalized also
  // ends in Consumed, so the final state has to be read before stepping again.
  ConnectionActivationState::Value taken = std::exchange(state_.value, as::Consumed{});
  if (std::holds_alternative<as::CapabilitiesExchange>(taken)) return capabilities_exchange(input, output);

  auto* s = std::get_if<as::ConnectionFinalization>(&taken);
  if (s == nullptr)
    return std::unexpected(
        ConnectorErrorExt::general("connector sequence state is finalized or consumed (this is a bug)"));
  detail::log().debug("Connection Finalization");
  Written written = TESSEL_TRY(s->connection_finalization.step(input, arrival_ms, output));
  if (s->connection_finalization.state() == ConnectionFinalizationState::Finished) {
    // Kept in a member of the sequence, since the Finalized state has no field for it and the
    // nested sequence goes away with `taken`.
    monitor_layout_ = s->connection_finalization.monitor_layout();
    // The two pointer settings come from the local configuration; the rest was settled in the
    // capability exchange and is passed on unchanged.
    state_.value = as::Finalized{
        .desktop_size = s->desktop_size,
        .share_id = s->share_id,
        .input_flags = s->input_flags,
        .static_channel_chunk_size = s->static_channel_chunk_size,
        .enable_server_pointer = config_.enable_server_pointer,
        .pointer_software_rendering = config_.pointer_software_rendering,
        .refresh_rect_support = s->refresh_rect_support,
        .suppress_output_support = s->suppress_output_support,
        .window_support_level = s->window_support_level,
        .multifragment_update_size = s->multifragment_update_size,
        .pointer_cache_size = s->pointer_cache_size,
    };
  } else {
    // Finalization has more steps to go, so its state, with the nested sequence's progress, is put
    // back for the next call.
    state_.value = std::move(*s);
  }
  return written;
}

// Handles one received PDU: a Demand Active is answered and moves on to finalization, a Deactivate
// All or an error info of zero is skipped while waiting goes on, and anything else fails. It is
// entered with the state already Consumed.
ConnectorResult<Written> ConnectionActivationSequence::capabilities_exchange(core::Bytes input,
                                                                             core::WriteBuf& output) {
  detail::log().debug("Capabilities Exchange");
  auto indication = pdu::decode_send_data_indication(input);
  if (!indication) return std::unexpected(decode_error(std::move(indication).error()));
  auto message = pdu::decode_share_control(*indication);
  if (!message) return std::unexpected(decode_error(std::move(message).error()));
  detail::log_message("Received", [&] { return pdu::describe_unexpected_share_control_pdu(message->pdu); });
  // A mismatch is only logged. The answer still goes out on `io_channel_id_`, not on the channel
  // the PDU came from.
  if (message->channel_id != io_channel_id_)
    detail::log().warn(
        "Unexpected channel ID for received Share Control Pdu io_channel_id={} "
        "share_control_ctx.channel_id={}",
        io_channel_id_, message->channel_id);

  if (std::holds_alternative<pdu::ServerDeactivateAll>(message->pdu)) {
    detail::log().debug(
        "Skipping Server Deactivate All PDU received during Capabilities Exchange, awaiting Server Demand Active");
    // step() has emptied the state, so it must be restored for the awaited Demand Active to be
    // accepted.
    state_.value = as::CapabilitiesExchange{};
    return Written::nothing();
  }
  if (const auto* data = std::get_if<pdu::ShareDataHeader>(&message->pdu)) {
    if (const auto* error = data->share_data_pdu.get<pdu::ServerSetErrorInfoPdu>();
        error != nullptr && !data->share_data_pdu.compressed) {
      // Code 0 reports no error and may precede the Demand Active; any other code ends the
      // activation with the server's description.
      if (error->error_info.code() != 0)
        return std::unexpected(
            reason_error("ConnectionActivation::CapabilitiesExchange",
                         fmt::format("server ended the session with error info: {}", error->error_info.description())));
      state_.value = as::CapabilitiesExchange{};
      return Written::nothing();
    }
  }
  const auto* demand = std::get_if<pdu::ServerDemandActive>(&message->pdu);
  if (demand == nullptr)
    return std::unexpected(reason_error(
        "ConnectionActivation::CapabilitiesExchange",
        fmt::format("unexpected Share Control PDU during capabilities exchange: got {} (expected Server Demand Active "
                    "PDU)",
                    pdu::describe_unexpected_share_control_pdu(message->pdu))));

  const std::vector<pdu::CapabilitySet>& server_sets = demand->pdu.capability_sets;
  const ServerCapabilities server = read_server_capabilities(server_sets, config_.desktop_size);
  // Checked before anything is encoded, so a server that lacks the needed support gets no Confirm
  // Active.
  TESSEL_TRY(check_remote_app_support(config_, server_sets));
  const pdu::ClientConfirmActive confirm =
      TESSEL_TRY(create_client_confirm_active(config_, server_sets, server.desktop_size));
  detail::log_message("Send", [&] { return confirm.debug(); });
  // The client echoes the server's multifragment size, or offers its own when the server sent none.
  const auto* multifragment = find_set<caps::MultifragmentUpdate>(server_sets);
  auto n = pdu::encode_share_control(user_channel_id_, io_channel_id_, message->share_id, confirm, output);
  if (!n) return std::unexpected(ConnectorErrorExt::encode(std::move(n).error()));
  Written w = TESSEL_TRY(Written::from_size(*n));
  // The share id from the Demand Active is used in the answer, stored here and given to the nested
  // sequence, so all later finalization PDUs refer to the same share.
  state_.value = as::ConnectionFinalization{
      .desktop_size = server.desktop_size,
      .share_id = message->share_id,
      .input_flags = server.input_flags,
      .static_channel_chunk_size = server.static_channel_chunk_size,
      .refresh_rect_support = server.refresh_rect_support,
      .suppress_output_support = server.suppress_output_support,
      .window_support_level = server.window_support_level,
      .multifragment_update_size = multifragment ? multifragment->max_request_size : kMaxRequestSize,
      .pointer_cache_size = kPointerCacheSize,
      .connection_finalization = ConnectionFinalizationSequence(io_channel_id_, user_channel_id_, message->share_id),
  };
  // The nested sequence was only just created, so a decompressor held by this object has to be
  // handed over now, before its first step.
  if (decompressor_)
    std::get<as::ConnectionFinalization>(state_.value).connection_finalization.set_decompressor(decompressor_);
  return w;
}

// Tells whether a frame belongs to the running session (true) or to an activation sequence
// (false). Only I/O channel traffic needs its share PDU decoded to decide.
bool belongs_to_session(pdu::PduFraming framing, core::Bytes frame, std::uint16_t io_channel_id) {
  if (framing == pdu::PduFraming::FastPath) return true;
  auto indication = pdu::decode_send_data_indication(frame);
  if (!indication) {
    // The server ending the connection ends the session as it does outside an activation.
    core::ReadCursor c(frame);
    auto message = pdu::X224<pdu::McsMessage>::decode(c);
    return message && std::holds_alternative<pdu::DisconnectProviderUltimatum>(message->body.value);
  }
  // Traffic on other channels, such as static virtual channels, is not part of an activation.
  if (indication->channel_id != io_channel_id) return true;
  auto message = pdu::decode_share_control(*indication);
  // A PDU on the I/O channel that cannot be decoded counts as not belonging to the session.
  if (!message) return false;
  const auto* data = std::get_if<pdu::ShareDataHeader>(&message->pdu);
  // Share control PDUs that carry no share data, such as Demand Active or Deactivate All, belong
  // to the activation.
  if (data == nullptr) return false;
  using Type = pdu::ShareDataPduType;
  // The types listed are the ones an activation handles itself: the finalization messages, the
  // monitor layout and the error info. Other share data, such as graphics or pointer updates, goes
  // to the session.
  switch (data->share_data_pdu.type) {
    case Type::Synchronize:
    case Type::Control:
    case Type::FontMap:
    case Type::MonitorLayoutPdu:
    case Type::SetErrorInfoPdu:
      return false;
    default:
      return true;
  }
}

}  // namespace tessel::connector
