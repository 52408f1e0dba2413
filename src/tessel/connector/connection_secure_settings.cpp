// The connector after the channel joins: Client Info, connect-time auto-detection, the licensing
// hand-off, parked multitransport requests, capability exchange and finalization, and the result.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <limits>

#include "tessel/connector/connection.hpp"
#include "tessel/connector/log.hpp"
#include "tessel/pdu/rdp/autodetect.hpp"

namespace tessel::connector {

namespace cs = client_state;

namespace {

// Request types that mark the connect-time variant of the measurement. A start or stop with
// another type does not take part in it.
constexpr std::uint16_t kBandwidthStartConnectTime = 0x1014;
constexpr std::uint16_t kBandwidthStopConnectTime = 0x002B;
constexpr std::uint16_t kBandwidthResultsConnectTime = 0x0003;
// Counts requests over the whole bootstrapping phase, including those already completed.
constexpr std::size_t kMaxMultitransportRequests = 2;
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Stops at the largest 32-bit value instead of wrapping: 0xFFFFFFFF plus 8 stays 0xFFFFFFFF, where
// a 32-bit sum would give 7. The sum is formed in 64 bits, which is wide enough for the 32-bit
// values passed here.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > kU32Max ? kU32Max : static_cast<std::uint32_t>(sum);
}

// Bytes a measurement payload counts for: its length and the 8 bytes of its request header.
std::uint32_t payload_bytes(std::size_t n) {
  // The size is capped before it is narrowed, since a plain cast would drop its upper bits. A
  // payload of 100 bytes counts as 108.
  return saturating_add(static_cast<std::uint32_t>(std::min<std::size_t>(n, kU32Max)), 8);
}

}  // namespace

// Needs the flag from both sides; if either sent no multitransport flags at all, the answer is
// false. The result decides how a multitransport request must be answered and is also passed on
// with the connection result.
bool ClientConnector::soft_sync() const {
  const auto flag = pdu::MultiTransportFlags::SOFT_SYNC_TCP_TO_UDP;
  return config_.multitransport_flags && config_.multitransport_flags->contains(flag) && server_multitransport_flags_ &&
         server_multitransport_flags_->contains(flag);
}

// ---------------------------------------------------------------------------------------------
// Secure settings exchange

ConnectorResult<Written> ClientConnector::send_client_info(std::uint16_t io_channel_id, std::uint16_t user_channel_id,
                                                           core::WriteBuf& output) {
  detail::log().debug("Secure Settings Exchange");
  using F = pdu::ClientInfoFlags;

  // Filled in from the configuration in three parts: credentials, flags and extended info. Once it
  // is encoded, the password copy is wiped and the connector moves on to auto-detection.
  pdu::ClientInfoPdu info_pdu;
  info_pdu.security_header = pdu::BasicSecurityHeader{pdu::BasicSecurityHeaderFlags::INFO_PKT};
  pdu::ClientInfo& info = info_pdu.client_info;
  const SmartCard* smart_card = config_.credentials.smart_card();
  info.credentials.username = config_.credentials.username();
  // Either the password or the smart card PIN. The server can tell them apart only by the
  // PASSWORD_IS_SC_PIN flag set below, so the two must stay in step.
  info.credentials.password = config_.credentials.secret();
  info.credentials.domain = config_.domain;
  info.code_page = 0;
  F flags = F::MOUSE | F::DISABLE_CTRL_ALT_DEL | F::UNICODE | F::MAXIMIZE_SHELL | F::LOGON_NOTIFY |
            F::ENABLE_WINDOWS_KEY | F::LOGON_ERRORS | F::MOUSE_HAS_WHEEL | F::VIDEO_DISABLE;
  // The flags above go out on every connection; from here on each one follows a setting.
  // NO_AUDIO_PLAYBACK is the inverted one: it is set when playback is disabled.
  flags = flags.with(F::AUTOLOGON, config_.autologon);
  flags = flags.with(F::RAIL, config_.remote_application_mode);
  flags = flags.with(F::PASSWORD_IS_SC_PIN, smart_card != nullptr);
  flags = flags.with(F::NO_AUDIO_PLAYBACK, !config_.enable_audio_playback);
  flags = flags.with(F::AUDIO_CAPTURE, config_.enable_audio_capture);
  flags = flags.with(F::COMPRESSION, config_.compression_type.has_value());
  info.flags = flags;
  // K8 only fills the field when compression is off; the COMPRESSION flag, left unset in that
  // case, is what announces it.
  info.compression_type = config_.compression_type.value_or(pdu::CompressionType::K8);
  // In remote application mode both texts stay empty, even when the configuration has values for
  // them.
  if (!config_.remote_application_mode) {
    info.alternate_shell = config_.alternate_shell;
    info.work_dir = config_.work_dir;
  }
  info.extra_info.address_family = client_addr_.is_v4() ? pdu::AddressFamily::INET : pdu::AddressFamily::INET6;
  info.extra_info.address = client_addr_.ip_text();
  info.extra_info.dir = config_.client_dir;
  auto optional_info = pdu::ExtendedClientOptionalInfoBuilder{}
                           .timezone(config_.timezone_info)
                           .session_id(0)
                           .performance_flags(config_.performance_flags);
  // The cookie is added only when one from an earlier session is at hand. It is not sent back as
  // received, but turned into the client's form first.
  info.extra_info.optional_data =
      auto_reconnect_cookie_
          ? std::move(optional_info)
                .reconnect_cookie(pdu::ClientAutoReconnect::from_server_cookie(*auto_reconnect_cookie_).to_bytes())
                .build()
          : std::move(optional_info).build();

  if (config_.compression_type)
    detail::log().info("Advertising bulk compression in Client Info PDU compression_type={}",
                       static_cast<unsigned>(*config_.compression_type));
  // The PDU carries the password: only its name and size are logged.
  detail::log().debug("Send message={} ({} bytes)", info_pdu.name(), info_pdu.size());

  // The result is kept instead of being unwrapped at once, so that the password is wiped on the
  // next line even when encoding fails. Putting TESSEL_TRY here would return before the wipe. Only
  // the copy in this PDU is cleared; the output buffer still has to carry the text.
  auto encoded = connector::encode_send_data_request(user_channel_id, io_channel_id, info_pdu, output);
  OPENSSL_cleanse(info.credentials.password.data(), info.credentials.password.size());
  const std::size_t n = TESSEL_TRY(std::move(encoded));
  Written w = TESSEL_TRY(Written::from_size(n));
  // Set last, so a failed encode never leaves the connector waiting for a reply to a PDU that was
  // not produced.
  state_.value = cs::ConnectTimeAutoDetection{io_channel_id, user_channel_id};
  return w;
}

// ---------------------------------------------------------------------------------------------
// Connect-time auto-detection

ConnectorResult<Written> ClientConnector::auto_detection(std::uint16_t io_channel_id, std::uint16_t user_channel_id,
                                                         core::Bytes input, std::optional<std::uint64_t> arrival_ms,
                                                         core::WriteBuf& output) {
  // Without a configured hardware id a default-constructed one is used, so licensing always has a
  // value to work with.
  const HardwareId hardware_id = config_.hardware_id.value_or(HardwareId{});
  // Built on every call, because any PDU may turn out to be the first licensing one. When it is an
  // auto-detect request the sequence is simply dropped; it has not consumed any input by then.
  LicenseExchangeSequence licensing(config_.credentials.username(), hardware_id, config_.license_cache);

  // Requests can only arrive on the message channel, so without one the phase ends at once.
  // Nothing is read here: the licensing PDU is left for the next step.
  if (!message_channel_id_) {
    state_.value = cs::LicensingExchange{io_channel_id, user_channel_id, std::move(licensing)};
    return Written::nothing();
  }
  const std::uint16_t message_channel_id = *message_channel_id_;

  core::ReadCursor c(input);
  auto frame = pdu::X224<pdu::McsMessage>::decode(c);
  // A frame that does not decode, or is not a send data indication, leaves this null and falls
  // through to licensing, which then has to deal with the input.
  const auto* indication = frame ? std::get_if<pdu::SendDataIndication>(&frame->body.value) : nullptr;
  if (indication != nullptr && indication->channel_id == message_channel_id) {
    core::ReadCursor data(indication->user_data.bytes());
    auto request = pdu::AutoDetectReqPdu::decode(data);
    // The state is restored before the decode result is looked at, so a malformed request is
    // ignored and the connector keeps waiting for the next PDU.
    state_.value = cs::ConnectTimeAutoDetection{io_channel_id, user_channel_id};
    if (!request) return Written::nothing();
    return respond_to_connect_time_autodetect(request->request, arrival_ms, user_channel_id, message_channel_id,
                                              output);
  }
  // Auto-detection is over: this PDU is the first of the licensing exchange.
  return step_licensing(io_channel_id, user_channel_id, std::move(licensing), input, arrival_ms, output);
}

ConnectorResult<Written> ClientConnector::respond_to_connect_time_autodetect(const pdu::AutoDetectRequest& request,
                                                                             std::optional<std::uint64_t> arrival_ms,
                                                                             std::uint16_t user_channel_id,
                                                                             std::uint16_t message_channel_id,
                                                                             core::WriteBuf& output) {
  std::optional<pdu::AutoDetectResponse> response;
  // The round-trip answer only echoes the sequence number; the server does the timing.
  if (const auto* rtt = std::get_if<pdu::RttRequest>(&request.value)) {
    response = pdu::AutoDetectResponse{pdu::RttResponse{rtt->sequence_number}};
  } else if (const auto* start = std::get_if<pdu::BandwidthMeasureStart>(&request.value)) {
    // A repeated start begins again from zero. When the arrival time is unknown the window stays
    // closed, so the payloads that follow are not counted.
    if (start->request_type == kBandwidthStartConnectTime) {
      bandwidth_window_start_ = arrival_ms;
      bandwidth_byte_count_ = 0;
    }
  } else if (const auto* payload = std::get_if<pdu::BandwidthMeasurePayload>(&request.value)) {
    // A payload counts only between a start and a stop.
    if (bandwidth_window_start_)
      bandwidth_byte_count_ = saturating_add(bandwidth_byte_count_, payload_bytes(payload->payload.size()));
  } else if (const auto* stop = std::get_if<pdu::BandwidthMeasureStop>(&request.value)) {
    // A stop of another type gets no answer and leaves the window and its count untouched, so the
    // proper stop can still close the measurement.
    if (stop->request_type != kBandwidthStopConnectTime) {
      detail::log().warn(
          "Unexpected Bandwidth Measure Stop requestType during connect-time auto-detection sequence_number={} "
          "request_type={:#06x}",
          stop->sequence_number, stop->request_type);
    } else {
      // The record always reads a payload for this type; an empty one is no payload.
      const bool has_payload = stop->payload && !stop->payload->empty();
      // The stop request's own payload counts even without an open window; the bytes collected
      // earlier are added only when the time they took is known.
      std::uint32_t byte_count = has_payload ? payload_bytes(stop->payload->size()) : 0;
      // The smallest delta ever reported, never 0. It stands when either time is missing.
      std::uint32_t time_delta = 1;
      if (bandwidth_window_start_ && arrival_ms) {
        const std::uint64_t start = *bandwidth_window_start_;
        // A stop that seems to arrive before its start counts as 0 instead of wrapping to a huge
        // unsigned value, and the clamp then raises it to 1. A start at 1000 and a stop at 1250
        // give 250.
        const std::uint64_t delta = *arrival_ms > start ? *arrival_ms - start : 0;
        time_delta = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(delta, 1, kU32Max));
        byte_count = saturating_add(byte_count, bandwidth_byte_count_);
      } else if (bandwidth_window_start_) {
        detail::log().debug(
            "Bandwidth Measure Stop arrived with no arrival time although its window was open; dropping the "
            "accumulated count dropped_bytes={}",
            bandwidth_byte_count_);
      }
      // Closes the window, so a late payload cannot leak into the next measurement.
      bandwidth_window_start_.reset();
      bandwidth_byte_count_ = 0;
      response = pdu::AutoDetectResponse{
          pdu::BandwidthResults{stop->sequence_number, kBandwidthResultsConnectTime, time_delta, byte_count}};
    }
  }
  // Starts, payloads, unexpected stops and request kinds not handled above end here with nothing
  // to send.
  if (!response) return Written::nothing();

  const pdu::AutoDetectRspPdu rsp{pdu::BasicSecurityHeaderFlags::AUTODETECT_RSP, std::move(*response)};
  detail::log_message("Send", [&] { return std::string(rsp.name()); });
  // The answer goes back on the message channel, where the request came from, and not on the I/O
  // channel.
  const std::size_t n =
      TESSEL_TRY(connector::encode_send_data_request(user_channel_id, message_channel_id, rsp, output));
  return Written::from_size(n);
}

// ---------------------------------------------------------------------------------------------
// Licensing and multitransport

ConnectorResult<Written> ClientConnector::step_licensing(std::uint16_t io_channel_id, std::uint16_t user_channel_id,
                                                         LicenseExchangeSequence sequence, core::Bytes input,
                                                         std::optional<std::uint64_t> arrival_ms,
                                                         core::WriteBuf& output) {
  detail::log().debug("Licensing Exchange");
  // On an error this returns before a new state is set, and the sequence, which was passed by
  // value, is lost with it.
  Written written = TESSEL_TRY(sequence.step(input, arrival_ms, output));
  // One PDU may finish the whole exchange, for instance when the server reports a valid client.
  // Otherwise the sequence moves into the state, so that the next PDU continues from where this
  // one stopped. The count of multitransport requests starts at 0.
  if (sequence.license_state().is<license_exchange_state::LicenseExchanged>())
    state_.value = cs::MultitransportBootstrapping{io_channel_id, user_channel_id, message_channel_id_, 0};
  else
    state_.value = cs::LicensingExchange{io_channel_id, user_channel_id, std::move(sequence)};
  return written;
}

ConnectorResult<Written> ClientConnector::multitransport_bootstrapping(cs::MultitransportBootstrapping s,
                                                                       core::Bytes input,
                                                                       std::optional<std::uint64_t> arrival_ms,
                                                                       core::WriteBuf& output) {
  // Decoded here only to learn the channel, which decides between a multitransport request and the
  // start of the activation.
  auto indication = pdu::decode_send_data_indication(input);
  if (!indication) return std::unexpected(decode_error(std::move(indication).error()));

  if (s.message_channel_id && indication->channel_id == *s.message_channel_id) {
    core::ReadCursor c(indication->user_data.bytes());
    auto request = pdu::MultitransportRequestPdu::decode(c);
    if (!request) return std::unexpected(decode_error(std::move(request).error()));
    // requests_seen holds the requests accepted so far: 0 and 1 let this one through, 2 refuses
    // it.
    if (s.requests_seen >= kMaxMultitransportRequests)
      return std::unexpected(reason_error(
          "MultitransportBootstrapping",
          fmt::format("server sent more than {} multitransport requests (MS-RDPBCGR 2.2.15.1 caps the count at {})",
                      kMaxMultitransportRequests, kMaxMultitransportRequests)));
    detail::log().debug("Received Initiate Multitransport Request request_id={} protocol={}", request->request_id,
                        request->requested_protocol == pdu::RequestedProtocol::UdpFecR ? "UdpFecR" : "UdpFecL");
    // Parks the request and writes nothing. The caller has to set up the side transport, or
    // decline it, and then call complete_multitransport, which brings the connector back here with
    // the raised count.
    state_.value = cs::MultitransportPending{s.io_channel_id,     s.user_channel_id, s.message_channel_id,
                                             s.requests_seen + 1, *request,          soft_sync()};
    return Written::nothing();
  }
  // The sequence gets the whole input again, not the decoded user data, as it does its own
  // decoding.
  if (indication->channel_id == s.io_channel_id) {
    // The Server Demand Active: bootstrapping is over.
    return step_activation(ConnectionActivationSequence(config_, s.io_channel_id, s.user_channel_id), input, arrival_ms,
                           output);
  }
  return std::unexpected(reason_error(
      "MultitransportBootstrapping",
      fmt::format("PDU on unexpected channel {} (message channel is {}, I/O channel is {})", indication->channel_id,
                  s.message_channel_id ? std::to_string(*s.message_channel_id) : "not negotiated", s.io_channel_id)));
}

ConnectorResult<Written> ClientConnector::complete_multitransport(std::optional<std::uint32_t> hresult,
                                                                  core::WriteBuf& output) {
  // Points into state_, so it is valid only until the state is replaced at the end of this method.
  const auto* pending = state_.get<cs::MultitransportPending>();
  if (pending == nullptr)
    return std::unexpected(
        reason_error("MultitransportPending",
                     fmt::format("{} called outside MultitransportPending state", "complete_multitransport")));
  // Soft-sync requires an answer, and the answer needs a message channel. Failing here leaves the
  // pending state in place.
  if (pending->soft_sync && !pending->message_channel_id)
    return std::unexpected(
        ConnectorErrorExt::general("Soft-Sync was negotiated but the server never offered an MCS message channel"));

  std::optional<std::uint32_t> answer;
  // With soft-sync an answer is always sent, and a missing value means success. Without it the
  // server hears only a value that the caller gave, and only if there is a channel to send it on;
  // otherwise the request ends in silence.
  if (pending->soft_sync)
    answer = hresult.value_or(pdu::MultitransportResponsePdu::kSOk);
  else if (hresult && pending->message_channel_id)
    answer = *hresult;

  Written written = Written::nothing();
  if (answer) {
    const pdu::MultitransportResponsePdu response{pdu::BasicSecurityHeaderFlags::TRANSPORT_RSP,
                                                  pending->request.request_id, *answer};
    detail::log_message("Send", [&] {
      return fmt::format("MultitransportResponsePdu {{ request_id: {}, hr_response: {:#010x} }}", response.request_id,
                         response.hr_response);
    });
    // The channel can be dereferenced because an answer exists only when there is one: both
    // branches above, together with the check before them, make sure of it. If encoding fails the
    // state is still pending.
    const std::size_t n = TESSEL_TRY(
        connector::encode_send_data_request(pending->user_channel_id, *pending->message_channel_id, response, output));
    written = TESSEL_TRY(Written::from_size(n));
  }
  // The new state is built from the pending one before it replaces it. Passing requests_seen back
  // keeps the limit in force across requests.
  state_.value = cs::MultitransportBootstrapping{pending->io_channel_id, pending->user_channel_id,
                                                 pending->message_channel_id, pending->requests_seen};
  return written;
}

// ---------------------------------------------------------------------------------------------
// Capability exchange, finalization and the result

ConnectorResult<Written> ClientConnector::step_activation(ConnectionActivationSequence sequence, core::Bytes input,
                                                          std::optional<std::uint64_t> arrival_ms,
                                                          core::WriteBuf& output) {
  // The sequence is passed by value and goes back into the state after each PDU. Its own state
  // then selects the connector's, so the two cannot drift apart.
  Written written = TESSEL_TRY(sequence.step(input, arrival_ms, output));
  const ConnectionActivationState& state = sequence.activation_state();
  if (state.is<connection_activation_state::CapabilitiesExchange>()) {
    state_.value = cs::CapabilitiesExchange{std::move(sequence)};
  } else if (state.is<connection_activation_state::ConnectionFinalization>()) {
    state_.value = cs::ConnectionFinalization{std::move(sequence)};
  } else if (state.is<connection_activation_state::Finalized>()) {
    // The result is built before the state changes, so a failure in it never leaves the connector
    // in Connected.
    ConnectionResult result = TESSEL_TRY(connection_result(sequence));
    state_.value = cs::Connected{std::move(result)};
  } else {
    return std::unexpected(ConnectorErrorExt::general("invalid state (this is a bug)"));
  }
  return written;
}

ConnectorResult<ConnectionResult> ClientConnector::connection_result(ConnectionActivationSequence& sequence) {
  // Dereferenced without a check: step_activation calls this only after it has seen the Finalized
  // state.
  const auto& finalized = *sequence.activation_state().get<connection_activation_state::Finalized>();
  // Ownership of the channels passes to the result and the connector keeps an empty set, so this
  // can give a useful result only once.
  svc::StaticChannelSet channels = std::exchange(static_channels_, svc::StaticChannelSet{});
  // The chunk size is known only after the capability exchange, so it is applied here, before the
  // channels are handed over. A value that the set does not accept fails the connection.
  if (!channels.set_maximum_chunk_size(finalized.static_channel_chunk_size))
    return std::unexpected(ConnectorErrorExt::general("invalid static channel chunk size"));
  auto layout = sequence.monitor_layout();
  // The desktop size and the support flags come from the finalized activation, not from the
  // configuration. The activation factory gets the configuration, both channel ids and the
  // soft-sync result, so that a later activation can run without this connector.
  ConnectionResult result{
      .io_channel_id = sequence.io_channel_id(),
      .user_channel_id = sequence.user_channel_id(),
      .message_channel_id = message_channel_id_,
      .share_id = finalized.share_id,
      .static_channels = std::move(channels),
      .desktop_size = finalized.desktop_size,
      .input_flags = finalized.input_flags,
      .enable_server_pointer = finalized.enable_server_pointer,
      .pointer_software_rendering = finalized.pointer_software_rendering,
      .refresh_rect_support = finalized.refresh_rect_support,
      .suppress_output_support = finalized.suppress_output_support,
      .window_support_level = finalized.window_support_level,
      .monitor_layout =
          layout ? std::optional<pdu::MonitorLayoutPdu>(pdu::MonitorLayoutPdu{std::move(*layout)}) : std::nullopt,
      .activation_factory =
          ConnectionActivationFactory{config_, sequence.io_channel_id(), sequence.user_channel_id(), soft_sync()},
      .compression_type = config_.compression_type,
      .multifragment_update_size = finalized.multifragment_update_size,
      .pointer_cache_size = finalized.pointer_cache_size,
  };
  return result;
}

}  // namespace tessel::connector
