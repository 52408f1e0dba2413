// Construction, the dispatch of `step`, connection initiation and the basic settings exchange.
#include "tessel/connector/connection.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <cstdlib>
#include <typeindex>

#include "tessel/connector/log.hpp"
#include "tessel/pdu/x224.hpp"

namespace tessel::connector {

namespace cs = client_state;

namespace {

// Ends the process on a broken calling rule. The mark_* methods return void, so they have no error
// result through which to report a call made in the wrong state.
[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// Renders the negotiation data for the log only. The {:?} format quotes and escapes the value, so
// control characters in a token or cookie cannot break up the log line.
std::string nego_data_debug(const std::optional<pdu::NegoRequestData>& data) {
  if (!data) return "None";
  if (const auto* t = std::get_if<pdu::RoutingToken>(&*data)) return fmt::format("Some(RoutingToken({:?}))", t->value);
  return fmt::format("Some(Cookie({:?}))", std::get<pdu::Cookie>(*data).value);
}

// HighColorDepth of the core data for a configured colour depth.
std::optional<pdu::HighColorDepth> high_color_depth(std::uint32_t depth) {
  // 24 and 32 share one value because this field goes no higher than 24 bits; send_connect_initial
  // tells them apart with the WANT_32_BPP_SESSION flag. An unlisted depth such as 8 gives nullopt,
  // which the caller turns into an error before anything is encoded.
  switch (depth) {
    case 15:
      return pdu::HighColorDepth::Rgb555Bpp16;
    case 16:
      return pdu::HighColorDepth::Rgb565Bpp16;
    case 24:
    case 32:
      return pdu::HighColorDepth::Bpp24;
    default:
      return std::nullopt;
  }
}

// T.125 Result: 0 is rt-successful.
constexpr std::uint8_t kRtSuccessful = 0;

}  // namespace

std::string SocketAddress::ip_text() const {
  // INET6_ADDRSTRLEN has room for the longest text of either family, including the terminating
  // null at which the returned string ends.
  std::array<char, INET6_ADDRSTRLEN> out{};
  if (const auto* v4 = std::get_if<0>(&address))
    inet_ntop(AF_INET, v4->data(), out.data(), out.size());
  else
    inet_ntop(AF_INET6, std::get<1>(address).data(), out.data(), out.size());
  return std::string(out.data());
}

// ---------------------------------------------------------------------------------------------
// State

std::string ClientConnectorState::debug() const {
  // The order of the branches matters. Licensing and the multitransport states also have a
  // user_channel_id, so they must be matched by type before the general test for that member, or
  // their extra fields would drop out of the text. States that match no branch print just their
  // name.
  return std::visit(
      [this](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, cs::ConnectionInitiationWaitConfirm>)
          return fmt::format("ConnectionInitiationWaitConfirm {{ requested_protocol: {} }}",
                             s.requested_protocol.to_string());
        else if constexpr (requires { s.selected_protocol; })
          return fmt::format("{} {{ selected_protocol: {} }}", name(), s.selected_protocol.to_string());
        else if constexpr (std::is_same_v<T, cs::ChannelConnection>)
          return fmt::format("ChannelConnection {{ io_channel_id: {}, channel_connection: {} }}", s.io_channel_id,
                             s.channel_connection.debug());
        else if constexpr (std::is_same_v<T, cs::LicensingExchange>)
          return fmt::format("LicensingExchange {{ io_channel_id: {}, user_channel_id: {}, license_exchange: {} }}",
                             s.io_channel_id, s.user_channel_id, s.license_exchange.state().debug());
        else if constexpr (std::is_same_v<T, cs::MultitransportBootstrapping> ||
                           std::is_same_v<T, cs::MultitransportPending>)
          return fmt::format(
              "{} {{ io_channel_id: {}, user_channel_id: {}, message_channel_id: {}, requests_seen: {} }}", name(),
              s.io_channel_id, s.user_channel_id, s.message_channel_id ? std::to_string(*s.message_channel_id) : "None",
              s.requests_seen);
        else if constexpr (requires { s.user_channel_id; })
          return fmt::format("{} {{ io_channel_id: {}, user_channel_id: {} }}", name(), s.io_channel_id,
                             s.user_channel_id);
        else if constexpr (requires { s.connection_activation; })
          return fmt::format(
              "{}({})", std::is_same_v<T, cs::CapabilitiesExchange> ? "CapabilitiesExchange" : "ConnectionFinalization",
              s.connection_activation.state().debug());
        else if constexpr (std::is_same_v<T, cs::Connected>)
          return fmt::format("Connected {{ io_channel_id: {}, user_channel_id: {}, share_id: {} }}",
                             s.result.io_channel_id, s.result.user_channel_id, s.result.share_id);
        else
          return name();
      },
      value);
}

// The two activation states report the name of the inner activation state, which is finer grained
// than their own. For that reason debug() spells out "CapabilitiesExchange" and
// "ConnectionFinalization" itself instead of calling name().
const char* ClientConnectorState::name() const {
  if (const auto* s = get<cs::CapabilitiesExchange>()) return s->connection_activation.state().name();
  if (const auto* s = get<cs::ConnectionFinalization>()) return s->connection_activation.state().name();
  static constexpr const char* kNames[] = {"Consumed",
                                           "ConnectionInitiationSendRequest",
                                           "ConnectionInitiationWaitResponse",
                                           "EnhancedSecurityUpgrade",
                                           "Credssp",
                                           "BasicSettingsExchangeSendInitial",
                                           "BasicSettingsExchangeWaitResponse",
                                           "ChannelConnection",
                                           "SecureSettingsExchange",
                                           "ConnectTimeAutoDetection",
                                           "LicensingExchange",
                                           "MultitransportBootstrapping",
                                           "MultitransportPending",
                                           "CapabilitiesExchange",
                                           "ConnectionFinalization",
                                           "Connected"};
  // The table is indexed by the position of the alternative in the variant, so adding or moving a
  // state means changing both in step. The entries for the two activation states are not returned
  // from here, but they keep the later positions aligned.
  return kNames[value.index()];
}

// ---------------------------------------------------------------------------------------------
// Construction and hand-offs

ClientConnector::ClientConnector(Config config, SocketAddress client_addr)
    : config_(std::move(config)), state_(cs::ConnectionInitiationSendRequest{}), client_addr_(client_addr) {}

// Shared by with_static_channel and attach_static_channel. The processor must not be null, as it
// is dereferenced at once. A refusal is only logged: the processor is then destroyed with the
// parameter and the caller gets no sign of it.
void ClientConnector::register_static_channel(std::unique_ptr<svc::SvcProcessor> processor) {
  const svc::SvcProcessor& kind = *processor;
  // The key is built from the type of the object behind the reference, so two processors of the
  // same class share one key.
  const svc::StaticChannelKey key(typeid(kind));
  // The limit applies only to a new key. A processor whose class is already registered needs no
  // further slot and passes even when the set is full.
  if (static_channels_.get_by_type_id(key) == nullptr &&
      static_channels_.size() >= svc::StaticChannelSet::kMaxChannels) {
    detail::log().warn("Static channel limit reached max_channels={}", svc::StaticChannelSet::kMaxChannels);
    return;
  }
  const pdu::ChannelName name = processor->channel_name();
  // A name may come back under its own key, but not under a second one, since lookups by name
  // could then no longer tell the two processors apart.
  if (auto existing = static_channels_.get_by_channel_name_key(name); existing && existing->first != key) {
    detail::log().warn("Static channel name is already registered channel_name={}", name.as_str());
    return;
  }
  static_channels_.insert(std::move(processor));
}

// Callable only on an rvalue, so that calls can be chained on a temporary. The connector is moved
// into the result and the old object should not be used afterwards.
ClientConnector ClientConnector::with_static_channel(std::unique_ptr<svc::SvcProcessor> processor) && {
  register_static_channel(std::move(processor));
  return std::move(*this);
}

void ClientConnector::attach_static_channel(std::unique_ptr<svc::SvcProcessor> processor) {
  register_static_channel(std::move(processor));
}

// Once set, even to an empty string, this takes precedence over both the configured request data
// and the user name cookie in encode_connection_request.
ClientConnector ClientConnector::with_load_balance_info(std::string info) && {
  load_balance_info_ = std::move(info);
  return std::move(*this);
}

// Called once the TLS upgrade has been carried out outside this class. The step it makes only
// changes state: to CredSSP if a HYBRID protocol was selected, otherwise straight to the basic
// settings exchange.
void ClientConnector::mark_security_upgrade_as_done() {
  if (!should_perform_security_upgrade()) fatal("assertion failed: self.should_perform_security_upgrade()");
  // step() needs an output buffer, but this transition writes nothing, so the buffer can be
  // dropped.
  core::WriteBuf scratch;
  if (!step({}, std::nullopt, scratch)) fatal("transition to next state");
}

// Called after the CredSSP exchange, which also runs outside step(). The connector then moves on
// to sending the connect initial.
void ClientConnector::mark_credssp_as_done() {
  if (!should_perform_credssp()) fatal("assertion failed: self.should_perform_credssp()");
  core::WriteBuf scratch;
  auto written = step({}, std::nullopt, scratch);
  if (!written) fatal("transition to next state");
  // Any bytes written here would be lost with the scratch buffer, so the transition has to report
  // that it wrote nothing.
  if (!written->is_nothing()) fatal("assertion failed: written.is_nothing()");
}

// ---------------------------------------------------------------------------------------------
// Framing hints and dispatch

const pdu::PduHint* ClientConnector::next_pdu_hint() const {
  // Tells the caller how to find the end of the next frame to read. Null means the current state
  // takes no frame through step(): it either sends, or waits for one of the mark_* or hand-off
  // calls. States that wrap an inner sequence pass on the hint of that sequence.
  return std::visit(
      [this](const auto& s) -> const pdu::PduHint* {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, cs::ConnectionInitiationWaitConfirm> ||
                      std::is_same_v<T, cs::BasicSettingsExchangeWaitResponse> ||
                      std::is_same_v<T, cs::MultitransportBootstrapping>)
          return &x224_hint();
        else if constexpr (std::is_same_v<T, cs::ChannelConnection>)
          return s.channel_connection.next_pdu_hint();
        else if constexpr (std::is_same_v<T, cs::ConnectTimeAutoDetection>)
          return message_channel_id_ ? &x224_hint() : nullptr;
        else if constexpr (std::is_same_v<T, cs::LicensingExchange>)
          return s.license_exchange.next_pdu_hint();
        else if constexpr (std::is_same_v<T, cs::CapabilitiesExchange> || std::is_same_v<T, cs::ConnectionFinalization>)
          return s.connection_activation.next_pdu_hint();
        else
          return nullptr;
      },
      state_.value);
}

// Advances the connection by one transition. The caller asks next_pdu_hint() first, passes one
// complete frame if there is a hint and empty input otherwise, then sends whatever was added to
// the output. Each branch, or the method it calls, has to store the next state itself.
ConnectorResult<Written> ClientConnector::step(core::Bytes input, std::optional<std::uint64_t> arrival_ms,
                                               core::WriteBuf& output) {
  // The state is moved out and replaced by Consumed before any work is done. A branch that returns
  // early with an error therefore leaves Consumed behind, and the next call fails cleanly instead
  // of repeating a half-done exchange. It also lets the handlers overwrite state_ while they still
  // read from the old value.
  ClientConnectorState::Value taken = std::exchange(state_.value, cs::Consumed{});

  if (std::holds_alternative<cs::Consumed>(taken))
    return std::unexpected(ConnectorErrorExt::general("connector sequence state is consumed (this is a bug)"));

  if (std::holds_alternative<cs::ConnectionInitiationSendRequest>(taken)) {
    detail::log().debug("Connection Initiation");
    const pdu::SecurityProtocol protocols = TESSEL_TRY(enabled_security_protocols());
    return encode_connection_request(protocols, output);
  }

  if (const auto* s = std::get_if<cs::ConnectionInitiationWaitConfirm>(&taken))
    return check_connection_confirm(s->requested_protocol, input);

  if (const auto* s = std::get_if<cs::EnhancedSecurityUpgrade>(&taken)) {
    // Tested first because an empty set means standard RDP security, where there is neither a TLS
    // upgrade nor CredSSP to run.
    if (s->selected_protocol.is_empty()) {
      detail::log().debug("Standard RDP security selected; skipping TLS and CredSSP");
      state_.value = cs::BasicSettingsExchangeSendInitial{s->selected_protocol};
    } else if (s->selected_protocol.intersects(pdu::SecurityProtocol::HYBRID | pdu::SecurityProtocol::HYBRID_EX)) {
      detail::log().debug("Begin NLA using CredSSP");
      state_.value = cs::Credssp{s->selected_protocol};
    } else {
      detail::log().debug("CredSSP is disabled, skipping NLA");
      state_.value = cs::BasicSettingsExchangeSendInitial{s->selected_protocol};
    }
    return Written::nothing();
  }

  // The credential exchange itself happens elsewhere; this branch just records that it is over and
  // carries the selected protocol along for the connect initial.
  if (const auto* s = std::get_if<cs::Credssp>(&taken)) {
    state_.value = cs::BasicSettingsExchangeSendInitial{s->selected_protocol};
    return Written::nothing();
  }

  if (const auto* s = std::get_if<cs::BasicSettingsExchangeSendInitial>(&taken))
    return send_connect_initial(s->selected_protocol, output);

  // The handler receives a reference into the local `taken`, so the sent request stays valid while
  // the handler replaces state_.
  if (const auto* s = std::get_if<cs::BasicSettingsExchangeWaitResponse>(&taken))
    return read_connect_response(s->connect_initial, input);

  if (auto* s = std::get_if<cs::ChannelConnection>(&taken)) {
    detail::log().debug("Channel Connection");
    // If the inner sequence fails, this returns at once and both the sequence and the connector
    // stay consumed.
    Written written = TESSEL_TRY(s->channel_connection.step(input, arrival_ms, output));
    // The id appears only when the inner sequence is finished: after the last join confirm, or
    // right after the attach confirm when joins are skipped. Until then the sequence is moved back
    // into state_, so the same branch handles the next step.
    if (auto user_channel_id = s->channel_connection.user_channel_id())
      state_.value = cs::SecureSettingsExchange{s->io_channel_id, *user_channel_id};
    else
      state_.value = std::move(*s);
    return written;
  }

  if (const auto* s = std::get_if<cs::SecureSettingsExchange>(&taken))
    return send_client_info(s->io_channel_id, s->user_channel_id, output);

  if (const auto* s = std::get_if<cs::ConnectTimeAutoDetection>(&taken))
    return auto_detection(s->io_channel_id, s->user_channel_id, input, arrival_ms, output);

  // The license exchange is moved out of the old state, so the handler owns it and has to store it
  // again if more messages are to follow.
  if (auto* s = std::get_if<cs::LicensingExchange>(&taken))
    return step_licensing(s->io_channel_id, s->user_channel_id, std::move(s->license_exchange), input, arrival_ms,
                          output);

  if (auto* s = std::get_if<cs::MultitransportBootstrapping>(&taken))
    return multitransport_bootstrapping(std::move(*s), input, arrival_ms, output);

  if (std::holds_alternative<cs::MultitransportPending>(taken))
    return std::unexpected(
        ConnectorErrorExt::general("multitransport pending: call complete_multitransport() or skip_multitransport()"));

  // Both activation states go through the same handler, which takes over the inner activation
  // sequence and steps it.
  if (auto* s = std::get_if<cs::CapabilitiesExchange>(&taken))
    return step_activation(std::move(s->connection_activation), input, arrival_ms, output);

  if (auto* s = std::get_if<cs::ConnectionFinalization>(&taken))
    return step_activation(std::move(s->connection_activation), input, arrival_ms, output);

  return std::unexpected(ConnectorErrorExt::general("already connected"));
}

// ---------------------------------------------------------------------------------------------
// Connection initiation

ConnectorResult<pdu::SecurityProtocol> ClientConnector::enabled_security_protocols() const {
  using P = pdu::SecurityProtocol;
  // TLS and CredSSP take priority over standard security, which is offered only when both are off.
  // With TLS and CredSSP enabled the result is SSL, HYBRID and HYBRID_EX; with TLS alone it is
  // just SSL.
  if (config_.enable_tls) return config_.enable_credssp ? P::SSL | P::HYBRID | P::HYBRID_EX : P::SSL;
  if (config_.enable_credssp) return P::HYBRID | P::HYBRID_EX;
  if (config_.enable_standard_rdp_security) {
    detail::log().debug("Advertising standard RDP security (PROTOCOL_RDP / no enhanced protocols)");
    // The empty set is a valid answer that stands for standard RDP security, so "nothing enabled"
    // has to be an error rather than an empty set.
    return P::empty();
  }
  return std::unexpected(reason_error("Initiation", "standard RDP security is not supported"));
}

ConnectorResult<Written> ClientConnector::initiate_with_security_protocol(pdu::SecurityProtocol protocols,
                                                                          core::WriteBuf& output) {
  // This entry point bypasses step(), so it has to check the state itself. The checks up to the
  // encoding leave the state untouched, and the caller may try again with other protocols.
  if (!state_.is<cs::ConnectionInitiationSendRequest>())
    return std::unexpected(reason_error("Initiation", "connection initiation has already started"));
  const pdu::SecurityProtocol enabled = TESSEL_TRY(enabled_security_protocols());
  // The mask keeps the bits that were requested but not enabled. With only TLS configured, a
  // request for SSL and HYBRID leaves the HYBRID bit and is refused.
  if ((protocols.bits & ~enabled.bits) != 0)
    return std::unexpected(reason_error(
        "Initiation", fmt::format("requested security protocols {} are not enabled by connector configuration",
                                  protocols.to_string())));
  // Repeats what step() does before encoding, so a failed encoding leaves the same Consumed state
  // on both paths.
  state_.value = cs::Consumed{};
  return encode_connection_request(protocols, output);
}

ConnectorResult<Written> ClientConnector::encode_connection_request(pdu::SecurityProtocol protocols,
                                                                    core::WriteBuf& output) {
  core::EncodeResult<std::size_t> written = 0;
  // Load balance info goes out as an opaque routing token in its own request type. In that case
  // neither the configured request data nor the user name is sent.
  if (load_balance_info_) {
    pdu::ConnectionRequestWithOpaqueRoutingToken request;
    request.routing_token.assign(load_balance_info_->begin(), load_balance_info_->end());
    request.protocol = protocols;
    detail::log_message("Send", [&] {
      return fmt::format("ConnectionRequestWithOpaqueRoutingToken {{ routing_token: {:?}, protocol: {} }}",
                         *load_balance_info_, protocols.to_string());
    });
    written = core::encode_buf(pdu::X224<pdu::ConnectionRequestWithOpaqueRoutingToken>{std::move(request)}, output);
  } else {
    pdu::ConnectionRequest request;
    request.protocol = protocols;
    // Explicit request data wins over the cookie. The cookie is built from the user name only if
    // the credentials hold a non-empty one; otherwise the request carries no negotiation data.
    if (config_.request_data) {
      request.nego_data = config_.request_data;
    } else if (const auto* up = config_.credentials.username_password(); up != nullptr && !up->username.empty()) {
      request.nego_data = pdu::Cookie{up->username};
    }
    detail::log_message("Send", [&] {
      return fmt::format("ConnectionRequest {{ nego_data: {}, flags: {:#x}, protocol: {} }}",
                         nego_data_debug(request.nego_data), request.flags.bits, protocols.to_string());
    });
    written = core::encode_buf(pdu::X224<pdu::ConnectionRequest>{std::move(request)}, output);
  }
  if (!written) return std::unexpected(ConnectorErrorExt::encode(std::move(written).error()));
  Written w = TESSEL_TRY(Written::from_size(*written));
  // Reached only when the encoding and the size conversion have both succeeded. The offered
  // protocols are kept because check_connection_confirm compares the answer of the server with
  // them.
  state_.value = cs::ConnectionInitiationWaitConfirm{protocols};
  return w;
}

ConnectorResult<Written> ClientConnector::check_connection_confirm(pdu::SecurityProtocol requested, core::Bytes input) {
  core::ReadCursor c(input);
  auto confirm = pdu::X224<pdu::ConnectionConfirm>::decode(c);
  if (!confirm) return std::unexpected(decode_error(std::move(confirm).error()));

  // A failure answer is well formed, so it passes decoding and has to be picked out here. Its code
  // goes into the returned error, and the connection cannot continue from this state.
  if (const auto* failure = std::get_if<pdu::ConnectionConfirm::Failure>(&confirm->body.value)) {
    detail::log_message("Received",
                        [&] { return fmt::format("ConnectionConfirm::Failure {{ code: {} }}", failure->code.value); });
    detail::log().error("Received connection failure code code={}", failure->code.value);
    return std::unexpected(negotiation_error(failure->code.value));
  }
  const auto& response = std::get<pdu::ConnectionConfirm::Response>(confirm->body.value);
  const pdu::SecurityProtocol selected = response.protocol;
  detail::log_message("Received", [&] {
    return fmt::format("ConnectionConfirm::Response {{ flags: {:#x}, protocol: {} }}", response.flags.bits,
                       selected.to_string());
  });
  detail::log().info("Server confirmed connection selected_protocol={} flags={:#x}", selected.to_string(),
                     response.flags.bits);

  // An empty set overlaps with nothing, so standard security needs its own comparison: it is
  // accepted only if the client offered just that. After an offer of SSL and HYBRID, an answer of
  // SSL passes, while an empty answer is refused as a downgrade.
  const bool accepted = selected.is_empty() ? requested.is_empty() : selected.intersects(requested);
  if (!accepted)
    return std::unexpected(reason_error("Initiation", fmt::format("client advertised {}, but server selected {}",
                                                                  requested.to_string(), selected.to_string())));
  // Standard RDP security is never encrypted here (the client offers no RDP encryption), so a
  // password would reach the network in the clear inside the Client Info PDU.
  if (selected.is_empty() && !config_.credentials.secret().empty())
    return std::unexpected(reason_error(
        "Initiation",
        "the server selected standard RDP security without encryption; refusing to send the password in the clear"));

  // Kept for send_connect_initial, which reads from these flags whether the server accepts the
  // extended client data blocks.
  server_response_flags_ = response.flags;
  state_.value = cs::EnhancedSecurityUpgrade{selected};
  return Written::nothing();
}

// ---------------------------------------------------------------------------------------------
// Basic settings exchange

ConnectorResult<Written> ClientConnector::send_connect_initial(pdu::SecurityProtocol selected, core::WriteBuf& output) {
  detail::log().debug("Basic Settings Exchange");
  // Without a bitmap configuration the session asks for 32 bits per pixel.
  const std::uint32_t depth = config_.bitmap ? config_.bitmap->color_depth : 32;
  const auto high_depth = high_color_depth(depth);
  if (!high_depth)
    return std::unexpected(reason_error("create gcc blocks", fmt::format("unsupported color depth: {}", depth)));
  // Controls the monitor, message channel and multitransport blocks below, as well as the monitor
  // layout flag. A server that did not announce support gets none of them.
  const bool extended = server_response_flags_.contains(pdu::ResponseFlags::EXTENDED_CLIENT_DATA_SUPPORTED);

  using E = pdu::ClientEarlyCapabilityFlags;
  E early = E::SUPPORT_ERR_INFO_PDU | E::STRONG_ASYMMETRIC_KEYS | E::VALID_CONNECTION_TYPE |
            E::SUPPORT_NET_CHAR_AUTODETECT | E::SUPPORT_SKIP_CHANNELJOIN;
  // The high colour field says 24 bits for a depth of 32 too, so this flag is what asks for the
  // full 32.
  early = early.with(E::WANT_32_BPP_SESSION, depth == 32);
  early = early.with(E::SUPPORT_MONITOR_LAYOUT_PDU, extended);
  early = early.with(E::SUPPORT_DYN_VC_GFX_PROTOCOL, config_.support_dyn_vc_gfx_protocol);

  pdu::ClientGccBlocks blocks;
  pdu::ClientCoreData& core = blocks.core;
  core.version = pdu::RdpVersion::V5_PLUS;
  core.desktop_width = config_.desktop_size.width;
  core.desktop_height = config_.desktop_size.height;
  // This and post_beta2_color_depth are the older depth fields and stay at 8 bits; the configured
  // depth travels in high_color_depth.
  core.color_depth = pdu::ColorDepth::Bpp8;
  core.sec_access_sequence = pdu::SecureAccessSequence::Del;
  core.keyboard_layout = config_.keyboard_layout;
  core.client_build = config_.client_build;
  core.client_name = config_.client_name;
  core.keyboard_type = config_.keyboard_type;
  core.keyboard_subtype = config_.keyboard_subtype;
  core.keyboard_functional_keys_count = config_.keyboard_functional_keys_count;
  core.ime_file_name = config_.ime_file_name;
  pdu::ClientCoreOptionalData& opt = core.optional_data;
  opt.post_beta2_color_depth = pdu::ColorDepth::Bpp8;
  opt.client_product_id = 1;
  opt.serial_number = 0;
  opt.high_color_depth = *high_depth;
  opt.supported_color_depths = pdu::SupportedColorDepths(0x000F);
  opt.early_capability_flags = early;
  opt.dig_product_id = config_.dig_product_id;
  opt.connection_type = config_.connection_type;
  // Repeats the choice the server made during negotiation, so that the server can compare it with
  // what it sent.
  opt.server_selected_protocol = selected;
  opt.desktop_physical_width = 0;
  opt.desktop_physical_height = 0;
  // 1920x1080 gives 0 and 1080x1920 gives 90. A square desktop also gives 90, because the width
  // has to be strictly larger for 0.
  opt.desktop_orientation = config_.desktop_size.width > config_.desktop_size.height ? 0 : 90;
  opt.desktop_scale_factor = config_.desktop_scale_factor;
  // The device factor is 100 only while the desktop factor lies within 100 to 500, both ends
  // included. A desktop factor of 50 is still sent as it is, but with a device factor of 0.
  opt.device_scale_factor = config_.desktop_scale_factor >= 100 && config_.desktop_scale_factor <= 500 ? 100u : 0u;

  // Offers no RDP encryption at all. read_connect_response relies on this when it insists that the
  // server answers with no security either.
  blocks.security = pdu::ClientSecurityData{pdu::EncryptionMethod(0), 0};
  // The block is left out when no channels are registered. Otherwise the order of the definitions
  // matters: the server returns bare ids, which read_connect_response pairs with the channels by
  // position. The set of channels must therefore not change between the two steps.
  if (static_channels_.size() > 0) {
    pdu::ClientNetworkData network;
    for (const auto& entry : static_channels_.channels())
      network.channels.push_back(svc::make_channel_definition(entry.channel));
    blocks.network = std::move(network);
  }
  blocks.cluster = cluster_data_;
  if (extended) {
    blocks.monitor = config_.monitor_layout;
    blocks.message_channel = pdu::ClientMessageChannelData{};
    if (config_.multitransport_flags)
      blocks.multi_transport_channel = pdu::MultiTransportChannelData{*config_.multitransport_flags};
  }

  // The record layer refuses blocks too large for the conference request as an encoding failure.
  auto connect_initial = pdu::ConnectInitial::with_gcc_blocks(std::move(blocks));
  if (!connect_initial) return std::unexpected(ConnectorErrorExt::encode(std::move(connect_initial).error()));
  detail::log_message("Send", [&] {
    return fmt::format("ConnectInitial {{ size: {}, early_capability_flags: {:#06x}, server_selected_protocol: {} }}",
                       connect_initial->size(), early.bits, selected.to_string());
  });
  const std::size_t n = TESSEL_TRY(encode_x224_packet(*connect_initial, output));
  Written w = TESSEL_TRY(Written::from_size(n));
  // The request is moved into the state only after it has been logged and encoded, since the
  // response is later checked against its security block.
  state_.value = cs::BasicSettingsExchangeWaitResponse{std::move(*connect_initial)};
  return w;
}

// Unwraps the response in two layers, first the X.224 data frame and then the connect response
// inside it. The server settings needed by later states are stored in members, and the join
// sequence is prepared from the returned channel ids.
ConnectorResult<Written> ClientConnector::read_connect_response(const pdu::ConnectInitial& sent, core::Bytes input) {
  core::ReadCursor frame_cursor(input);
  auto frame = pdu::X224<pdu::X224Data>::decode(frame_cursor);
  if (!frame) return std::unexpected(decode_error(std::move(frame).error()));
  core::ReadCursor c(frame->body.data.bytes());
  auto response = pdu::ConnectResponse::decode(c);
  if (!response) return std::unexpected(decode_error(std::move(response).error()));
  const pdu::ServerGccBlocks& server = response->conference_create_response.gcc_blocks();
  detail::log_message("Received", [&] {
    return fmt::format(
        "ConnectResponse {{ result: {}, io_channel: {}, channel_ids: [{}], message_channel: {}, "
        "multitransport_flags: {} }}",
        response->result, server.network.io_channel, fmt::join(server.network.channel_ids, ", "),
        server.message_channel ? std::to_string(server.message_channel->mcs_message_channel_id) : "None",
        server.multi_transport_channel ? fmt::format("{:#x}", server.multi_transport_channel->flags.bits) : "None");
  });

  // A refused MCS connection has no domain to join.
  if (response->result != kRtSuccessful)
    return std::unexpected(reason_error(
        "ConnectResponse", fmt::format("the server refused the MCS connection (result {})", response->result)));

  // The client offered no encryption methods, so a server that picks one anyway asks for something
  // this connection cannot provide.
  const auto& client_security = sent.conference_create_request.gcc_blocks().security;
  if (client_security.encryption_methods.is_empty() && client_security.ext_encryption_methods == 0 &&
      !(server.security == pdu::ServerSecurityData::no_security()))
    return std::unexpected(ConnectorErrorExt::general("can't satisfy server security settings"));

  // Assigned in both cases, so no older value survives. The auto-detection state waits for a frame
  // only if this id is present.
  message_channel_id_ = server.message_channel
                            ? std::optional<std::uint16_t>(server.message_channel->mcs_message_channel_id)
                            : std::nullopt;
  server_multitransport_flags_ = server.multi_transport_channel
                                     ? std::optional<pdu::MultiTransportFlags>(server.multi_transport_channel->flags)
                                     : std::nullopt;

  const std::uint16_t io_channel_id = server.network.io_channel;
  const std::vector<std::uint16_t>& channel_ids = server.network.channel_ids;
  detail::log().debug("static_channel_ids=[{}] io_channel_id={}", fmt::join(channel_ids, ", "), io_channel_id);

  auto& channels = static_channels_.channels();
  std::vector<svc::StaticChannelKey> keys;
  // The keys are copied first, so that the loop attaching the ids does not walk the container it
  // is updating.
  for (const auto& entry : channels) keys.push_back(entry.key);
  // Pairs channels and ids by position and stops at the shorter list. With three channels and two
  // ids, the third channel gets no id here.
  for (std::size_t i = 0; i < keys.size() && i < channel_ids.size(); ++i)
    static_channels_.attach_channel_id_by_key(keys[i], channel_ids[i]);

  const auto& server_early = server.core.optional_data.early_capability_flags;
  // Joins are skipped only if the server sent early capability flags and this flag is among them;
  // absent flags mean that the joins are required.
  const bool skip_join =
      server_early && server_early->contains(pdu::ServerEarlyCapabilityFlags::SKIP_CHANNELJOIN_SUPPORTED);
  // The message channel has to be joined like the static ones. With static ids 1004 and 1005 and
  // message channel 1006, all three are passed on, and the sequence adds the I/O and user channels
  // itself.
  std::vector<std::uint16_t> join = channel_ids;
  if (message_channel_id_) join.push_back(*message_channel_id_);
  state_.value =
      cs::ChannelConnection{io_channel_id, skip_join ? ChannelConnectionSequence::without_channel_join()
                                                     : ChannelConnectionSequence::create(io_channel_id, join)};
  return Written::nothing();
}

}  // namespace tessel::connector
