// A scripted stand-in for the orvex core behind orvex.h: records every call and fires the
// callbacks from threads of its own, as the real core does. One session at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvex/orvex.h"

namespace orvex::fake {

struct Script {
  // A refused start: NULL result, this message through error_out (none: no message).
  bool refuse = false;
  std::optional<std::string> error;
  // What orvex_session_volumes returns (none: NULL) and orvex_session_share_volume answers.
  std::optional<std::string> volumes;
  bool shareAccepted = true;
  // Whether orvex_session_disconnect ends the session (event 3, then on_closed) by itself.
  bool endOnDisconnect = true;
  // Whether orvex_session_free ends the session at once (false: the test ends it with close()).
  bool endOnFree = true;
};

struct Started {
  std::string config;
  std::string password;
  OrvexCallbacks callbacks{};
};

// The recorded calls, as text such as "resize 1000 700 100" or "key 56 down".
std::vector<std::string> calls();
void clearCalls();
void setScript(Script script);
std::optional<Started> lastStart();
bool sessionLive();

// Fire a callback of the current session from a new thread and wait for it.
void frame(const std::vector<uint32_t>& pixels, uint16_t width, uint16_t height);
void region(const std::vector<uint32_t>& pixels, uint16_t x, uint16_t y, uint16_t width, uint16_t height,
            uint16_t desktop_width, uint16_t desktop_height);
void pointer(int32_t kind, const std::vector<uint8_t>& rgba, uint16_t width, uint16_t height, uint16_t hx, uint16_t hy);
void event(int32_t code, const std::string& text);
// Ends the session: on_closed from a new thread; no callback after it.
void close();

}  // namespace orvex::fake
