// Linux key events to the key codes the core's key map takes (the macOS virtual key codes).
#pragma once

#include <cstdint>
#include <optional>

namespace orvex::app {

// `evdev` is the kernel's key code (an X11 key code minus 8). None for keys the map has no code for.
std::optional<uint16_t> keyCodeForEvdev(uint32_t evdev);

}  // namespace orvex::app
