// Logging of the asynchronous drivers, through the process's default logger like the connection
// sequence itself. Events carry their fields as "name=value" after the text.
#pragma once

#include <spdlog/spdlog.h>

namespace tessel::async::detail {

inline spdlog::logger& log() { return *spdlog::default_logger_raw(); }

}  // namespace tessel::async::detail
