#include "app/desktop/lock_keys.hpp"

#include <QGuiApplication>

#include "orvex/orvex.h"

// After Qt's headers: Xlib defines macros (None, KeyPress, Bool) that clash with Qt's names.
#include <X11/XKBlib.h>

namespace orvex::app {

namespace {

LockKeys::Reader& installed() {
  static LockKeys::Reader reader;
  return reader;
}

}  // namespace

std::optional<uint32_t> LockKeys::current() {
  const Reader& reader = installed();
  return reader ? reader() : fromWindowSystem();
}

void LockKeys::installReader(Reader reader) { installed() = std::move(reader); }

std::optional<uint32_t> LockKeys::fromWindowSystem() {
  auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* display = x11 != nullptr ? x11->display() : nullptr;
  if (display == nullptr) return std::nullopt;
  int major = XkbMajorVersion;
  int minor = XkbMinorVersion;
  if (!XkbUseExtension(display, &major, &minor)) return std::nullopt;
  const struct {
    const char* name;
    uint32_t flag;
  } indicators[] = {{"Caps Lock", ORVEX_LOCK_CAPS}, {"Num Lock", ORVEX_LOCK_NUM}, {"Scroll Lock", ORVEX_LOCK_SCROLL}};
  uint32_t locks = 0;
  for (const auto& indicator : indicators) {
    // The names are the keyboard map's; an atom the server never made names no indicator.
    const Atom atom = XInternAtom(display, indicator.name, True);
    Bool on = False;
    if (atom != None && XkbGetNamedIndicator(display, atom, nullptr, &on, nullptr, nullptr) && on) {
      locks |= indicator.flag;
    }
  }
  return locks;
}

}  // namespace orvex::app
