// Module loggers. Each module logs under its own name (for example "tessel_session::image" or
// "tessel_cliprdr") so that level filters can address it; the logger is registered with spdlog and
// starts with the default logger's sinks and level, so that the process-wide logging set-up (which
// may adjust every registered logger) reaches it too.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

namespace tessel::logging {

// The logger registered under `name`, made on first use; safe to call from any thread.
std::shared_ptr<spdlog::logger> module_logger(const char* name);

}  // namespace tessel::logging
