// What the active session needs of the dynamic virtual channel host: the `drdynvc` static channel
// handler that owns the dynamic channels, the display control and touch input channels, and the
// reliable UDP tunnel of Soft-Sync. Only the interfaces live here; the channel framework provides
// the handlers, and the active stage finds the host among the joined static channels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "tessel/core/as_any.hpp"
#include "tessel/core/cursor.hpp"
#include "tessel/pdu/error.hpp"
#include "tessel/svc/svc.hpp"

namespace tessel::session {

// Messages of one dynamic channel, not yet framed for the `drdynvc` channel or a tunnel.
struct DvcMessageBatch {
  std::uint32_t channel_id = 0;
  std::vector<svc::SvcMessage> messages;
};

// A dynamic channel handler.
class DvcProcessor : public core::AsAny {
 public:
  virtual std::string channel_name() const = 0;
};

// A dynamic channel handler and, while the channel is open, its id.
struct DynamicChannelRef {
  DvcProcessor* processor = nullptr;
  std::optional<std::uint32_t> channel_id;
};

// The dynamic channels of a session, looked up by the type of their handler.
class DynamicChannelSet {
 public:
  virtual ~DynamicChannelSet() = default;
  // The channel whose handler has the type; no processor when none was registered.
  virtual DynamicChannelRef get_by_type_id(std::type_index type) = 0;
  // A listener for the type is registered: the server may still open the channel.
  virtual bool has_listener_by_type_id(std::type_index type) const = 0;
};

// The `drdynvc` static channel handler as the active stage uses it.
class DrdynvcClient {
 public:
  virtual ~DrdynvcClient() = default;
  virtual DynamicChannelSet& dynamic_channels() = 0;
  // Checks that the messages are data PDUs of the channel and groups them.
  virtual pdu::PduResult<DvcMessageBatch> make_batch(std::uint32_t channel_id,
                                                     std::vector<svc::SvcMessage> messages) = 0;
  virtual void enable_soft_sync_tunnel(std::uint32_t tunnel_type) = 0;
  virtual void disable_soft_sync_tunnel(std::uint32_t tunnel_type) = 0;
  virtual bool has_channels_on_tunnel(std::uint32_t tunnel_type) const = 0;
  virtual std::optional<std::uint32_t> tunnel_for_channel(std::uint32_t channel_id) const = 0;
  // One DRDYNVC PDU received on a tunnel; only data of channels placed on it is accepted.
  virtual pdu::PduResult<DvcMessageBatch> process_tunnel(std::uint32_t tunnel_type, core::Bytes pdu) = 0;
};

// The display control channel handler.
class DisplayControlClient : public DvcProcessor {
 public:
  virtual bool capabilities_received() const = 0;
  // One monitor layout PDU with a single primary monitor.
  virtual pdu::PduResult<std::vector<svc::SvcMessage>> encode_single_primary_monitor(
      std::uint32_t channel_id, std::uint32_t width, std::uint32_t height, std::optional<std::uint32_t> scale_factor,
      std::optional<std::pair<std::uint32_t, std::uint32_t>> physical_size) = 0;
};

// The events of the touch input channel; the channel framework defines them.
struct PenEventPdu;
struct TouchEventPdu;

// The touch and pen input channel handler.
class RdpeiClient : public DvcProcessor {
 public:
  virtual bool ready() const = 0;
  virtual bool input_suspended() const = 0;
  virtual std::uint32_t protocol_version() const = 0;
  virtual core::EncodeResult<std::vector<svc::SvcMessage>> encode_pen_event(std::uint32_t channel_id,
                                                                            const PenEventPdu& event) = 0;
  virtual core::EncodeResult<std::vector<svc::SvcMessage>> encode_touch_event(std::uint32_t channel_id,
                                                                              const TouchEventPdu& event) = 0;
  virtual core::EncodeResult<std::vector<svc::SvcMessage>> encode_dismiss_hovering(std::uint32_t channel_id,
                                                                                   std::uint8_t contact_id) = 0;
};

// The tunnel type of the reliable UDP transport.
inline constexpr std::uint32_t kReliableUdpTunnel = 1;

}  // namespace tessel::session
