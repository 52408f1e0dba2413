// Logging of the orvex core. The host chooses a log file and a level filter in the first session's
// configuration; `setup_logging` applies them once for the whole process. Without a log file the
// process logs nothing at all, console included.
//
// The filter is a comma-separated list of directives: a bare level ("info") sets the default, and
// "name=level" sets the level of every logger whose name begins with "name" (the longest such
// prefix wins). Levels: trace, debug, info, warn (or warning), error, off.
#pragma once

#include <spdlog/spdlog.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex {

class LogFilter {
 public:
  // Directives that do not read are skipped.
  static LogFilter parse(std::string_view text);

  spdlog::level::level_enum level_for(std::string_view logger_name) const;
  // The most verbose level any directive lets through: the loggers' own threshold.
  spdlog::level::level_enum most_verbose() const;

 private:
  spdlog::level::level_enum default_ = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets_;
};

// The logger of this library, named "orvex_core".
spdlog::logger& core_log();

// Runs once per process; later calls (whatever their arguments) wait for the first to finish and
// return. A file that cannot be opened is handled as no file. The file is created with mode 0600.
void setup_logging(const std::optional<std::string>& log_file, const std::optional<std::string>& log_filter);

// Whether `setup_logging` has run in this process.
bool logging_was_set_up();

// A fault caught on one of the core's threads: "Panic" at level error with the thread's name and
// what went wrong.
void log_panic(std::string_view info);

}  // namespace orvex
