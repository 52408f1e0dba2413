// Links the desktop client's scripted stand-in of the C interface ahead of the core library and
// uses both: the stand-in's functions and the core's key map must coexist in one program.
#include "orvex/keymap.hpp"
#include "orvex/orvex.h"

int main() {
  OrvexSession* (*volatile start)(const char*, const char*, char**, OrvexCallbacks) = &orvex_session_start;
  return start != nullptr && orvex::mac_to_scancode(0x00).has_value() ? 0 : 1;
}
