// The client tunnel fed a sequence of PDUs: the input is cut into PDUs, each preceded by a 16-bit
// little-endian length. The state only ever leaves "awaiting response", a refused PDU changes
// nothing, and every accepted PDU yields exactly one event that matches the state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "tessel/rdpemt/tunnel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel::rdpemt;
  RdpemtTunnel tunnel = RdpemtTunnel::client(TunnelRequest{{}, 7});
  if (!tunnel.poll_pdu() || tunnel.poll_pdu()) std::abort();

  std::span<const std::uint8_t> input(data, size);
  while (input.size() >= 2) {
    std::size_t len = input[0] | (std::size_t{input[1]} << 8);
    input = input.subspan(2);
    if (len > input.size()) len = input.size();
    const auto before = tunnel.state();
    auto result = tunnel.handle_pdu(input.first(len));
    input = input.subspan(len);
    auto event = tunnel.poll_event();
    if (tunnel.poll_event() || tunnel.poll_pdu()) std::abort();
    if (!result) {
      if (event || tunnel.state() != before) std::abort();
      continue;
    }
    if (!event) std::abort();
    switch (tunnel.state()) {
      case RdpemtTunnel::State::AwaitingResponse:
        std::abort();
      case RdpemtTunnel::State::Established:
        if (before == RdpemtTunnel::State::AwaitingResponse
                ? !std::holds_alternative<TunnelEvent::Established>(event->value)
                : !std::holds_alternative<TunnelEvent::Data>(event->value))
          std::abort();
        break;
      case RdpemtTunnel::State::Rejected: {
        const auto* rejected = std::get_if<TunnelEvent::Rejected>(&event->value);
        if (before != RdpemtTunnel::State::AwaitingResponse || rejected == nullptr ||
            static_cast<std::int32_t>(rejected->hr_response) >= 0)
          std::abort();
        break;
      }
    }
  }
  return 0;
}
