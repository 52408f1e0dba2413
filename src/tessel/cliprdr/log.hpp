// Loggers of the clipboard library, one per module name ("tessel_cliprdr",
// "tessel_cliprdr_native::stub") so that level filters can address them. A logger starts with the
// default logger's sinks and level, so that the process-wide logging set-up reaches it too.
//
// Nothing the user copies is logged at info level or above; debug and trace give format ids,
// lengths, counts and stream ids only.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

namespace tessel::cliprdr::detail {

std::shared_ptr<spdlog::logger> module_logger(const char* name);

}  // namespace tessel::cliprdr::detail
