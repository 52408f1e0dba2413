// The user's lock keys (Caps Lock, Num Lock, Scroll Lock) as the window system shows them at the
// moment of asking, for the server's to be set to. They are read, never counted from key presses:
// the user may change them in another window, and a layout may give the keys other duties.
//
// On X11 the states are the keyboard extension's named indicators on the display Qt uses. Where
// there is no X11 display (the offscreen platform) no state is known. Tests put a reader of their
// own in place of the window system's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace orvex::app {

class LockKeys {
 public:
  // ORVEX_LOCK_* flags of the lock keys that are on; none when no state is known.
  using Reader = std::function<std::optional<uint32_t>()>;

  // The states now, from the installed reader, or else from the window system.
  static std::optional<uint32_t> current();
  // Replaces where `current` reads from; an empty reader gives the window system back.
  static void installReader(Reader reader);

  // Caps Lock, Num Lock and Scroll Lock from the X11 display's indicators; none without an X11
  // display or its keyboard extension. An indicator the keyboard map lacks reads as off.
  static std::optional<uint32_t> fromWindowSystem();
};

}  // namespace orvex::app
