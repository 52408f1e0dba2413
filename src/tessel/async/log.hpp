// Loggers named after the logging targets of the protocol core ("tessel_async::framed", ...).
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

namespace tessel::async {

// The logger of `target`, registered on first use with the default logger's sinks and level.
std::shared_ptr<spdlog::logger> target_logger(const char* target);

}  // namespace tessel::async
