// Logging of the connection sequence. Events carry their fields as "name=value" after the text.
#pragma once

#include <spdlog/spdlog.h>

#include <string>

namespace tessel::connector::detail {

inline spdlog::logger& log() { return *spdlog::default_logger_raw(); }

inline bool debug_enabled() { return log().should_log(spdlog::level::debug); }

// "Send" or "Received" with the record's debug form, built only when debug logging is on.
template <class F>
void log_message(const char* event, F&& debug_form) {
  if (debug_enabled()) log().debug("{} message={}", event, debug_form());
}

}  // namespace tessel::connector::detail
