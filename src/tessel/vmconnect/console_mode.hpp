// The console mode of a virtual machine connection.
//
// Kept in a header of its own, free of the rest of the library, so that the client configuration
// can name it without pulling in the connection front.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessel::vmconnect {

// Enhanced asks the host for an enhanced session; Basic opens the plain VM console. The mode
// changes only the preconnection payload and what the logs show.
enum class ConsoleMode : std::uint8_t {
  Enhanced = 0,
  Basic = 1,
};

// The mode as logs show it: "Enhanced" or "Basic".
constexpr std::string_view console_mode_name(ConsoleMode mode) {
  return mode == ConsoleMode::Basic ? "Basic" : "Enhanced";
}

}  // namespace tessel::vmconnect
