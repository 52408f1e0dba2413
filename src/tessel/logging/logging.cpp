/*
 * Finds a module's spdlog logger by name or, on first request, creates and registers one that
 * shares the default logger's sinks and copies its level at that moment.
 */
#include "tessel/logging/logging.hpp"

namespace tessel::logging {

std::shared_ptr<spdlog::logger> module_logger(const char* name) {
  if (auto existing = spdlog::get(name)) return existing;
  const auto& sinks = spdlog::default_logger()->sinks();
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  logger->set_level(spdlog::default_logger()->level());
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return logger;
}

}  // namespace tessel::logging
