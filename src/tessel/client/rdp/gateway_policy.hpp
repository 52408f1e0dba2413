// The gateway's device-redirection policy: which channel back ends a connection through a gateway
// gets, from the redirection flags of the gateway's tunnel authorisation.
#pragma once

#include <cstdint>
#include <optional>

#include "tessel/client/connector_builder.hpp"

namespace tessel::client {

// The flag bits honoured; every other bit is ignored.
inline constexpr std::uint32_t kGatewayDisableAllRedirection = 0x40000000;
inline constexpr std::uint32_t kGatewayDisableClipboard = 0x8;
inline constexpr std::uint32_t kGatewayDisableDrives = 0x1;

struct GatewayRedirection {
  // The factories handed to the connector builder; a withheld one is null (it stays the caller's).
  CliprdrBackendFactory* cliprdr_factory = nullptr;
  RdpdrBackendFactory* rdpdr_factory = nullptr;
  bool drives_allowed = true;
};

// Without flags everything stays. With flags: the clipboard goes under disable-all or
// disable-clipboard, device redirection under disable-all, drives under disable-all or
// disable-drive. Each suppression of a factory that was given is logged at debug level (target
// "tessel_client::rdp"), the clipboard first; the drive message only without disable-all.
GatewayRedirection gateway_redirection_policy(std::optional<std::uint32_t> flags,
                                              CliprdrBackendFactory* cliprdr_factory,
                                              RdpdrBackendFactory* rdpdr_factory);

}  // namespace tessel::client
