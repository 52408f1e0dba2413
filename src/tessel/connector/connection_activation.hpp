// Capability exchange (Server Demand Active in, Client Confirm Active out) followed by connection
// finalization. Used once by the client connector and again for every deactivation-reactivation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "tessel/connector/connection_finalization.hpp"
#include "tessel/connector/connector.hpp"
#include "tessel/pdu/pdu.hpp"
#include "tessel/pdu/rdp/capability_sets/input.hpp"
#include "tessel/pdu/rdp/capability_sets/window_list.hpp"

namespace tessel::connector {

namespace connection_activation_state {
struct Consumed {};
struct CapabilitiesExchange {};
struct ConnectionFinalization {
  DesktopSize desktop_size;
  std::uint32_t share_id = 0;
  pdu::capability_sets::InputFlags input_flags;
  std::size_t static_channel_chunk_size = 0;
  bool refresh_rect_support = false;
  bool suppress_output_support = false;
  std::optional<pdu::capability_sets::WindowSupportLevel> window_support_level;
  std::uint32_t multifragment_update_size = 0;
  std::uint16_t pointer_cache_size = 0;
  ConnectionFinalizationSequence connection_finalization;
};
struct Finalized {
  DesktopSize desktop_size;
  std::uint32_t share_id = 0;
  pdu::capability_sets::InputFlags input_flags;
  std::size_t static_channel_chunk_size = 0;
  bool enable_server_pointer = false;
  bool pointer_software_rendering = false;
  bool refresh_rect_support = false;
  bool suppress_output_support = false;
  std::optional<pdu::capability_sets::WindowSupportLevel> window_support_level;
  // The multifragment update size agreed (the server's, echoed, or the client's when the server
  // sent none) and the pointer cache size advertised: the bounds of the session's reassembly and
  // pointer cache.
  std::uint32_t multifragment_update_size = 0;
  std::uint16_t pointer_cache_size = 0;
};
}  // namespace connection_activation_state

class ConnectionActivationState final : public State {
 public:
  using Value =
      std::variant<connection_activation_state::Consumed, connection_activation_state::CapabilitiesExchange,
                   connection_activation_state::ConnectionFinalization, connection_activation_state::Finalized>;
  Value value;

  ConnectionActivationState() = default;
  template <class T>
  ConnectionActivationState(T v) : value(std::move(v)) {}  // NOLINT: implicit by design

  std::string debug() const override;
  const char* name() const override;
  bool is_terminal() const override { return is<connection_activation_state::Finalized>(); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

class ConnectionActivationSequence final : public Sequence {
 public:
  // Starts in `CapabilitiesExchange`, waiting for the Server Demand Active.
  ConnectionActivationSequence(Config config, std::uint16_t io_channel_id, std::uint16_t user_channel_id);

  const pdu::PduHint* next_pdu_hint() const override;
  const State& state() const override { return state_; }
  ConnectorResult<Written> step(core::Bytes input, std::optional<std::uint64_t> arrival_ms,
                                core::WriteBuf& output) override;

  // A copy of the current state.
  ConnectionActivationState connection_activation_state() const { return state_; }
  const ConnectionActivationState& activation_state() const { return state_; }
  // The server's monitor layout; absent until finalization has ended with one.
  std::optional<std::vector<pdu::Monitor>> monitor_layout() const { return monitor_layout_; }
  std::uint16_t io_channel_id() const { return io_channel_id_; }
  std::uint16_t user_channel_id() const { return user_channel_id_; }
  const Config& config() const { return config_; }
  // For a reactivation: the session's bulk decompressor, for a finalization the server compresses.
  void set_share_data_decompressor(ShareDataDecompressor decompressor) { decompressor_ = std::move(decompressor); }

 private:
  ConnectorResult<Written> capabilities_exchange(core::Bytes input, core::WriteBuf& output);

  ConnectionActivationState state_;
  std::optional<std::vector<pdu::Monitor>> monitor_layout_;
  Config config_;
  std::uint16_t io_channel_id_;
  std::uint16_t user_channel_id_;
  ShareDataDecompressor decompressor_;
};

// What a later deactivation-reactivation needs to run the activation again.
struct ConnectionActivationFactory {
  Config config;
  std::uint16_t io_channel_id = 0;
  std::uint16_t user_channel_id = 0;
  bool multitransport_soft_sync = false;

  ConnectionActivationSequence create() const {
    return ConnectionActivationSequence(config, io_channel_id, user_channel_id);
  }
};

// Whether a frame that arrives during a deactivation-reactivation belongs to the running session
// rather than to the activation. Servers go on sending until the client has finished: fast-path
// updates, other channels' traffic and share data other than the activation's own all go to the
// session, in the order they came. Compressed share data goes there too: it continues the
// session's bulk-compression history, which only the session holds. So does a Disconnect Provider
// Ultimatum: the session ends as it would between activations. A frame that does not decode goes
// to the activation, which reports it.
bool belongs_to_session(pdu::PduFraming framing, core::Bytes frame, std::uint16_t io_channel_id);

}  // namespace tessel::connector
