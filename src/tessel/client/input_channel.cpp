/*
 * Builds the two ends of the input channel and gives events a printable form. The host's end gets
 * the sending halves of two queues and two signals, and the session's end gets the matching
 * receivers. Ordinary events and clipboard messages travel in separate queues, so a full bounded
 * queue does not hold up the clipboard.
 */
#include "tessel/client/input_channel.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace tessel::client {

std::pair<RdpInputSender, InputReceivers> RdpInputSender::channel_with_close_signal(std::size_t capacity) {
  // A capacity of 0 asks for a queue without a limit, as the clipboard line below does, so letting
  // it through would remove the bound.
  if (capacity == 0) std::abort();
  auto [bounded_tx, bounded_rx] = make_queue<RdpInputEvent>(capacity);
  auto [clipboard_tx, clipboard_rx] = make_queue<RdpInputEvent>(0);
  auto [close_tx, close_rx] = make_signal();
  auto [graceful_tx, graceful_rx] = make_signal();
  // Both queues have the same type, as do both signals, so swapping two of them would still
  // compile. Keep the order in step with the constructor and with InputReceivers.
  return {RdpInputSender(std::move(bounded_tx), std::move(clipboard_tx), std::move(close_tx), std::move(graceful_tx)),
          InputReceivers{std::move(bounded_rx), std::move(clipboard_rx), std::move(close_rx), std::move(graceful_rx)}};
}

std::string RdpInputEvent::debug() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // The optional physical size is left out of the text. Doubled braces print as single ones.
        if constexpr (std::is_same_v<T, Resize>) {
          return fmt::format("Resize {{ width: {}, height: {}, scale_factor: {} }}", e.width, e.height, e.scale_factor);
        } else if constexpr (std::is_same_v<T, FastPath>) {
          // Key codes stay out of printed forms: they spell what the user types.
          return fmt::format("FastPath {{ events: {} }}", e.events.size());
        } else if constexpr (std::is_same_v<T, RdpeiTouch>) {
          return "RdpeiTouch";
        } else if constexpr (std::is_same_v<T, RdpeiPen>) {
          return "RdpeiPen";
        } else if constexpr (std::is_same_v<T, RdpeiDismissHovering>) {
          return fmt::format("RdpeiDismissHovering {{ contact_id: {} }}", e.contact_id);
        } else if constexpr (std::is_same_v<T, Shutdown>) {
          return "Shutdown";
        } else if constexpr (std::is_same_v<T, Clipboard>) {
          return "Clipboard";
        } else if constexpr (std::is_same_v<T, DvcMessages>) {
          return fmt::format("DvcMessages {{ channel_id: {}, messages: {} }}", e.channel_id, e.messages.size());
        } else if constexpr (std::is_same_v<T, SvcData>) {
          return fmt::format("SvcData {{ bytes: {} }}", e.data.size());
        } else if constexpr (std::is_same_v<T, AddDrive>) {
          return fmt::format("AddDrive {{ name: \"{}\", device_id: {} }}", e.name, e.device_id);
        } else if constexpr (std::is_same_v<T, RemoveDrive>) {
          return fmt::format("RemoveDrive {{ device_id: {} }}", e.device_id);
        } else if constexpr (std::is_same_v<T, Location>) {
          return "Location";
        } else if constexpr (std::is_same_v<T, RailExecute>) {
          return fmt::format("RailExecute {{ program: \"{}\" }}", e.order.executable);
        } else {
          // This branch takes whatever was not matched above, which today is RailInput alone. A
          // new alternative needs its own branch, or it would print under this name; the count
          // asserted in the header draws attention to it.
          return "RailInput";
        }
      },
      value);
}

}  // namespace tessel::client
