// The client side of the whole RDP connection sequence as one state machine, from the X.224
// Connection Request to the end of finalization. The caller performs the security upgrade and
// CredSSP when the connector asks for them, and answers multitransport requests it parks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessel/connector/channel_connection.hpp"
#include "tessel/connector/connection_activation.hpp"
#include "tessel/connector/connector.hpp"
#include "tessel/connector/license_exchange.hpp"
#include "tessel/pdu/mcs_connect.hpp"
#include "tessel/pdu/rdp/autodetect.hpp"
#include "tessel/pdu/rdp/finalization_messages.hpp"
#include "tessel/pdu/rdp/multitransport.hpp"
#include "tessel/pdu/rdp/session_info.hpp"
#include "tessel/svc/svc.hpp"

namespace tessel::connector {

// An IPv4 or IPv6 address with its port.
struct SocketAddress {
  std::variant<std::array<std::uint8_t, 4>, std::array<std::uint8_t, 16>> address;
  std::uint16_t port = 0;

  static SocketAddress v4(std::array<std::uint8_t, 4> a, std::uint16_t port) { return {a, port}; }
  static SocketAddress v6(std::array<std::uint8_t, 16> a, std::uint16_t port) { return {a, port}; }
  bool is_v4() const { return address.index() == 0; }
  // Dotted decimal, or the compressed IPv6 form; without the port.
  std::string ip_text() const;
};

struct ConnectionResult {
  std::uint16_t io_channel_id = 0;
  std::uint16_t user_channel_id = 0;
  std::optional<std::uint16_t> message_channel_id;
  std::uint32_t share_id = 0;
  svc::StaticChannelSet static_channels;
  DesktopSize desktop_size;
  pdu::capability_sets::InputFlags input_flags;
  bool enable_server_pointer = false;
  bool pointer_software_rendering = false;
  bool refresh_rect_support = false;
  bool suppress_output_support = false;
  std::optional<pdu::capability_sets::WindowSupportLevel> window_support_level;
  std::optional<pdu::MonitorLayoutPdu> monitor_layout;
  ConnectionActivationFactory activation_factory;
  std::optional<pdu::CompressionType> compression_type;
  // The multifragment update size agreed: the most one fragmented fast-path update reassembles to.
  std::uint32_t multifragment_update_size = 0;
  // The pointer cache size advertised: the server's cache indexes stay below it.
  std::uint16_t pointer_cache_size = 0;
};

namespace client_state {
struct Consumed {};
struct ConnectionInitiationSendRequest {};
struct ConnectionInitiationWaitConfirm {
  pdu::SecurityProtocol requested_protocol;
};
struct EnhancedSecurityUpgrade {
  pdu::SecurityProtocol selected_protocol;
};
struct Credssp {
  pdu::SecurityProtocol selected_protocol;
};
struct BasicSettingsExchangeSendInitial {
  pdu::SecurityProtocol selected_protocol;
};
struct BasicSettingsExchangeWaitResponse {
  pdu::ConnectInitial connect_initial;
};
struct ChannelConnection {
  std::uint16_t io_channel_id = 0;
  ChannelConnectionSequence channel_connection;
};
struct SecureSettingsExchange {
  std::uint16_t io_channel_id = 0;
  std::uint16_t user_channel_id = 0;
};
struct ConnectTimeAutoDetection {
  std::uint16_t io_channel_id = 0;
  std::uint16_t user_channel_id = 0;
};
struct LicensingExchange {
  std::uint16_t io_channel_id = 0;
  std::uint16_t user_channel_id = 0;
  LicenseExchangeSequence license_exchange;
};
struct MultitransportBootstrapping {
  std::uint16_t io_channel_id = 0;
  std::uint16_t user_channel_id = 0;
  std::optional<std::uint16_t> message_channel_id;
  std::size_t requests_seen = 0;
};
struct MultitransportPending {
  std::uint16_t io_channel_id = 0;
  std::uint16_t user_channel_id = 0;
  std::optional<std::uint16_t> message_channel_id;
  std::size_t requests_seen = 0;
  pdu::MultitransportRequestPdu request;
  bool soft_sync = false;
};
struct CapabilitiesExchange {
  ConnectionActivationSequence connection_activation;
};
struct ConnectionFinalization {
  ConnectionActivationSequence connection_activation;
};
struct Connected {
  ConnectionResult result;
};
}  // namespace client_state

class ClientConnectorState final : public State {
 public:
  using Value = std::variant<
      client_state::Consumed, client_state::ConnectionInitiationSendRequest,
      client_state::ConnectionInitiationWaitConfirm, client_state::EnhancedSecurityUpgrade, client_state::Credssp,
      client_state::BasicSettingsExchangeSendInitial, client_state::BasicSettingsExchangeWaitResponse,
      client_state::ChannelConnection, client_state::SecureSettingsExchange, client_state::ConnectTimeAutoDetection,
      client_state::LicensingExchange, client_state::MultitransportBootstrapping, client_state::MultitransportPending,
      client_state::CapabilitiesExchange, client_state::ConnectionFinalization, client_state::Connected>;
  Value value;

  ClientConnectorState() = default;
  template <class T>
  ClientConnectorState(T v) : value(std::move(v)) {}  // NOLINT: implicit by design

  std::string debug() const override;
  const char* name() const override;
  bool is_terminal() const override { return is<client_state::Connected>(); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

class ClientConnector final : public Sequence {
 public:
  ClientConnector(Config config, SocketAddress client_addr);

  // Registers a static channel; a 32nd channel type or a second channel of the same name is
  // dropped with a warning.
  ClientConnector with_static_channel(std::unique_ptr<svc::SvcProcessor> processor) &&;
  void attach_static_channel(std::unique_ptr<svc::SvcProcessor> processor);
  ClientConnector with_load_balance_info(std::string info) &&;
  // Cluster data for the basic settings (an administrative session asks for session 0 with it).
  void set_cluster_data(pdu::ClientClusterData data) { cluster_data_ = data; }
  // The cookie of an earlier session, presented when reconnecting to it.
  void set_auto_reconnect_cookie(pdu::ServerAutoReconnect cookie) { auto_reconnect_cookie_ = std::move(cookie); }

  bool should_perform_security_upgrade() const { return state_.is<client_state::EnhancedSecurityUpgrade>(); }
  void mark_security_upgrade_as_done();
  bool should_perform_credssp() const { return state_.is<client_state::Credssp>(); }
  void mark_credssp_as_done();

  // Starts with `protocols` in place of the configured ones.
  ConnectorResult<Written> initiate_with_security_protocol(pdu::SecurityProtocol protocols, core::WriteBuf& output);
  // Answers the parked multitransport request: no HRESULT accepts it, one declines it.
  ConnectorResult<Written> complete_multitransport(std::optional<std::uint32_t> hresult, core::WriteBuf& output);

  const pdu::PduHint* next_pdu_hint() const override;
  const State& state() const override { return state_; }
  const ClientConnectorState& connector_state() const { return state_; }
  // Moves the result out once connected; the connector has nothing more to do afterwards.
  std::optional<ConnectionResult> take_connection_result() {
    if (auto* connected = std::get_if<client_state::Connected>(&state_.value)) return std::move(connected->result);
    return std::nullopt;
  }
  ConnectorResult<Written> step(core::Bytes input, std::optional<std::uint64_t> arrival_ms,
                                core::WriteBuf& output) override;

  const Config& config() const { return config_; }
  // For a caller that drives the first steps by hand and must change what the later steps send
  // (a virtual machine console drops the credentials once CredSSP has used them).
  Config& config_mut() { return config_; }
  const svc::StaticChannelSet& static_channels() const { return static_channels_; }

 private:
  ConnectorResult<pdu::SecurityProtocol> enabled_security_protocols() const;
  ConnectorResult<Written> encode_connection_request(pdu::SecurityProtocol protocols, core::WriteBuf& output);
  ConnectorResult<Written> check_connection_confirm(pdu::SecurityProtocol requested, core::Bytes input);
  ConnectorResult<Written> send_connect_initial(pdu::SecurityProtocol selected, core::WriteBuf& output);
  ConnectorResult<Written> read_connect_response(const pdu::ConnectInitial& sent, core::Bytes input);
  ConnectorResult<Written> send_client_info(std::uint16_t io_channel_id, std::uint16_t user_channel_id,
                                            core::WriteBuf& output);
  ConnectorResult<Written> auto_detection(std::uint16_t io_channel_id, std::uint16_t user_channel_id, core::Bytes input,
                                          std::optional<std::uint64_t> arrival_ms, core::WriteBuf& output);
  ConnectorResult<Written> respond_to_connect_time_autodetect(const pdu::AutoDetectRequest& request,
                                                              std::optional<std::uint64_t> arrival_ms,
                                                              std::uint16_t user_channel_id,
                                                              std::uint16_t message_channel_id, core::WriteBuf& output);
  ConnectorResult<Written> step_licensing(std::uint16_t io_channel_id, std::uint16_t user_channel_id,
                                          LicenseExchangeSequence sequence, core::Bytes input,
                                          std::optional<std::uint64_t> arrival_ms, core::WriteBuf& output);
  ConnectorResult<Written> multitransport_bootstrapping(client_state::MultitransportBootstrapping s, core::Bytes input,
                                                        std::optional<std::uint64_t> arrival_ms,
                                                        core::WriteBuf& output);
  ConnectorResult<Written> step_activation(ConnectionActivationSequence sequence, core::Bytes input,
                                           std::optional<std::uint64_t> arrival_ms, core::WriteBuf& output);
  ConnectorResult<ConnectionResult> connection_result(ConnectionActivationSequence& sequence);
  bool soft_sync() const;
  void register_static_channel(std::unique_ptr<svc::SvcProcessor> processor);

  std::optional<std::uint64_t> bandwidth_window_start_;
  Config config_;
  ClientConnectorState state_;
  std::optional<std::string> load_balance_info_;
  std::optional<pdu::MultiTransportFlags> server_multitransport_flags_;
  std::optional<pdu::ServerAutoReconnect> auto_reconnect_cookie_;
  SocketAddress client_addr_;
  svc::StaticChannelSet static_channels_;
  std::optional<pdu::ClientClusterData> cluster_data_;
  std::optional<std::uint16_t> message_channel_id_;
  std::uint32_t bandwidth_byte_count_ = 0;
  pdu::ResponseFlags server_response_flags_;
};

}  // namespace tessel::connector
