// What the active session needs of the dynamic virtual channels: the `drdynvc` static channel
// handler that owns them (from the channel framework), and the interfaces of the display control
// and touch input channels, whose handlers the session drives directly.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/dvc/client.hpp"
#include "tessel/pdu/error.hpp"
#include "tessel/svc/svc.hpp"

namespace tessel::session {

using dvc::DrdynvcClient;
using dvc::DvcMessageBatch;
using dvc::DvcProcessor;
using dvc::DynamicChannelSet;
using dvc::DynamicVirtualChannel;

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
