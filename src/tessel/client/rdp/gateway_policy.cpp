/*
 * Starts from the caller's factories with drives allowed, then takes away what the flag word
 * forbids, deciding the clipboard separately from devices and drives. Only the returned copies of
 * the pointers are cleared.
 */
#include "tessel/client/rdp/gateway_policy.hpp"

#include <spdlog/spdlog.h>

#include <string>

namespace tessel::client {

namespace {

// Prints the value in decimal, so 0x40000000 is logged as Some(1073741824).
std::string optional_flags(std::optional<std::uint32_t> flags) {
  return flags ? "Some(" + std::to_string(*flags) + ")" : "None";
}

}  // namespace

GatewayRedirection gateway_redirection_policy(std::optional<std::uint32_t> flags,
                                              CliprdrBackendFactory* cliprdr_factory,
                                              RdpdrBackendFactory* rdpdr_factory) {
  GatewayRedirection out{cliprdr_factory, rdpdr_factory, true};
  if (!flags) return out;
  const std::uint32_t f = *flags;
  // Either bit is enough: 0x8 withholds the clipboard alone, while 0x40000000 also enters the
  // device branch below.
  if ((f & (kGatewayDisableAllRedirection | kGatewayDisableClipboard)) != 0) {
    if (cliprdr_factory != nullptr) {
      spdlog::debug(
          "Suppressing CLIPRDR due to gateway device-redirection policy target=tessel_client::rdp "
          "redirection_flags={}",
          optional_flags(flags));
    }
    out.cliprdr_factory = nullptr;
  }
  if ((f & kGatewayDisableAllRedirection) != 0) {
    if (rdpdr_factory != nullptr) {
      spdlog::debug(
          "Suppressing RDPDR due to gateway device-redirection policy target=tessel_client::rdp "
          "redirection_flags={}",
          optional_flags(flags));
    }
    out.rdpdr_factory = nullptr;
    out.drives_allowed = false;
  } else if ((f & kGatewayDisableDrives) != 0) {
    // The factory stays in place here, so drives_allowed alone carries the restriction; 0x40000001
    // never gets here, as disable-all has already cleared both.
    if (rdpdr_factory != nullptr) {
      spdlog::debug(
          "Suppressing RDPDR drive redirection due to gateway device-redirection policy target=tessel_client::rdp "
          "redirection_flags={}",
          optional_flags(flags));
    }
    out.drives_allowed = false;
  }
  return out;
}

}  // namespace tessel::client
