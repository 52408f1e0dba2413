// What the active session needs of the dynamic virtual channels: the `drdynvc` static channel
// handler that owns them (from the channel framework), and the handlers of the display control
// and touch input channels, whose handlers the session drives directly.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/displaycontrol/client.hpp"
#include "tessel/dvc/client.hpp"
#include "tessel/pdu/error.hpp"
#include "tessel/rdpei/client.hpp"
#include "tessel/svc/svc.hpp"

namespace tessel::session {

using dvc::DrdynvcClient;
using dvc::DvcMessageBatch;
using dvc::DvcProcessor;
using dvc::DynamicChannelSet;
using dvc::DynamicVirtualChannel;

// The display control and touch input handlers, which the session drives directly.
using displaycontrol::DisplayControlClient;
using rdpei::PenEventPdu;
using rdpei::RdpeiClient;
using rdpei::TouchEventPdu;

// The tunnel type of the reliable UDP transport.
inline constexpr std::uint32_t kReliableUdpTunnel = 1;

}  // namespace tessel::session
