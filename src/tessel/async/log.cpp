/*
 * Finds or creates the spdlog logger of a given name, with the default logger's sinks and its
 * level at that moment.
 */
#include "tessel/async/log.hpp"

#include <mutex>

namespace tessel::async {

std::shared_ptr<spdlog::logger> target_logger(const char* target) {
  static std::mutex mutex;
  // Held from lookup to registration, so concurrent callers cannot both create the same logger.
  const std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(target)) return existing;
  auto fallback = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(target, fallback->sinks().begin(), fallback->sinks().end());
  logger->set_level(fallback->level());
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Registered meanwhile under the same name by someone outside this function.
    if (auto existing = spdlog::get(target)) return existing;
  }
  return logger;
}

}  // namespace tessel::async
