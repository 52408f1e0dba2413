/*
 * Turns a textual filter into levels per logger name and sends the process's spdlog output to one
 * file, or nowhere. Setup runs once: it parses the filter, opens the file, builds a sink around
 * both and installs that sink in the default logger and the registered ones. A record is tested
 * twice, first against its logger's own threshold, which is the loosest level of the whole filter,
 * then in the sink against the level for its logger's name. Panics and uncaught exceptions go
 * through the same core logger, so they land in the same file.
 */
#include "orvex/log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>

#include "tessel/session/log.hpp"

namespace orvex {

namespace {

// The result is a view into the caller's text. The casts matter because `std::isspace` is
// undefined for negative `char` values, which bytes above 0x7F can be.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Case is ignored here, while logger names are compared exactly. `parse` relies on the empty
// result to tell a bare logger name from a bare level.
std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

// One line per record, written straight to the file (no buffer to lose on a crash), for the
// records that the filter lets through.
class FilteredFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes ownership of `fd`: the destructor closes it.
  FilteredFileSink(int fd, LogFilter filter) : fd_(fd), filter_(std::move(filter)) {}
  ~FilteredFileSink() override { ::close(fd_); }

 protected:
  // `base_sink` calls this with its mutex held, so lines of different threads do not interleave.
  // `off` ranks above every other level, so a logger set to it gets no record past this test.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level < filter_.level_for(std::string_view(msg.logger_name.data(), msg.logger_name.size()))) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* at = line.data();
    std::size_t left = line.size();
    // `write` may take only part of the line, so the loop goes on from where it stopped. An
    // interrupted call is repeated; on another error the rest of the line is dropped.
    while (left > 0) {
      const ssize_t n = ::write(fd_, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
  LogFilter filter_;
};

std::once_flag g_logging_once;
// Kept beside the once flag because a `std::once_flag` cannot be queried.
std::atomic<bool> g_logging_set_up{false};
std::terminate_handler g_previous_terminate = nullptr;

std::string thread_name() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "?";
  return name;
}

// Rethrowing the current exception is the way to reach its `what()`. There is none when
// `std::terminate` was called directly, and the first text then stands. The abort covers a missing
// previous handler or one that returns.
[[noreturn]] void panic_on_terminate() {
  std::string info = "terminate called";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      info = std::string("uncaught exception: ") + e.what();
    } catch (...) {
      info = "uncaught exception of an unknown type";
    }
  }
  log_panic(info);
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

// Every logger, those made later included, takes the default logger's sinks and level.
void install(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
  auto fallback = std::make_shared<spdlog::logger>("", sinks.begin(), sinks.end());
  fallback->set_level(level);
  spdlog::set_default_logger(fallback);
  // Loggers made before the setup hold sinks of their own, so each registered one is switched over
  // here.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
    logger->sinks() = sinks;
    logger->set_level(level);
  });
}

void setup_once(const std::optional<std::string>& log_file, const std::optional<std::string>& log_filter) {
  LogFilter filter = LogFilter::parse(log_filter.value_or("info"));
  int fd = -1;
  if (log_file) fd = ::open(log_file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // No file asked for and a failed open both arrive as -1. Logging then stays off and the
  // terminate handler is not replaced.
  if (fd < 0) {
    install({}, spdlog::level::off);
    return;
  }
  auto sink = std::make_shared<FilteredFileSink>(fd, filter);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%d %H:%M:%S.%f] [%l] [%n] %v"));
  // A logger drops records below its threshold before the sink sees them, so the threshold must be
  // the loosest one. With "warn,a=debug" the loggers pass debug, and the sink then drops an info
  // record of logger "b".
  install({sink}, filter.most_verbose());
  core_log();  // registered now, so that it shares the sink from the start
  g_previous_terminate = std::set_terminate(panic_on_terminate);
}

}  // namespace

// Takes one directive per round: "warn, orvex_core = debug" first sets the default to warn, then
// adds the pair orvex_core and debug.
LogFilter LogFilter::parse(std::string_view text) {
  LogFilter filter;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view directive = trim(text.substr(0, comma));
    // The text advances before any `continue`, or a skipped directive would be read forever.
    // Without a comma, `comma + 1` would wrap to 0 and bring the same text back, hence the
    // separate case.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (directive.empty()) continue;
    const std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = level_named(directive)) {
        filter.default_ = *level;
      } else {
        // A bare name lets everything of that logger through.
        filter.targets_.emplace_back(std::string(directive), spdlog::level::trace);
      }
      continue;
    }
    const std::string_view name = trim(directive.substr(0, eq));
    const auto level = level_named(trim(directive.substr(eq + 1)));
    if (name.empty() || !level) continue;
    filter.targets_.emplace_back(std::string(name), *level);
  }
  return filter;
}

// For "tessel_session::x224" under "tessel=trace,tessel_session=off", the first name matches with
// length 6 and the second with 14, so the result is off. In the reverse order 6 is not at least
// 14, and off stays.
spdlog::level::level_enum LogFilter::level_for(std::string_view logger_name) const {
  std::size_t best = 0;
  spdlog::level::level_enum level = default_;
  for (const auto& [name, target_level] : targets_) {
    // A later directive for the same name replaces an earlier one.
    if (logger_name.starts_with(name) && name.size() >= best) {
      best = name.size();
      level = target_level;
    }
  }
  return level;
}

// spdlog's levels rise from trace to off, so the smallest is the most verbose: "off,a=error" gives
// error.
spdlog::level::level_enum LogFilter::most_verbose() const {
  spdlog::level::level_enum level = default_;
  for (const auto& target : targets_) level = std::min(level, target.second);
  return level;
}

spdlog::logger& core_log() {
  static const std::shared_ptr<spdlog::logger> log = tessel::session::module_logger("orvex_core");
  return *log;
}

void setup_logging(const std::optional<std::string>& log_file, const std::optional<std::string>& log_filter) {
  std::call_once(g_logging_once, [&] {
    setup_once(log_file, log_filter);
    // Set inside the once block, after the setup has returned: a reader that sees true also sees
    // the finished setup. If the setup throws, the flag stays false and the next call tries again.
    g_logging_set_up.store(true, std::memory_order_release);
  });
}

// `start_session` asks this before it logs a failed start, since a configuration that does not
// parse fails before the setup is reached.
bool logging_was_set_up() { return g_logging_set_up.load(std::memory_order_acquire); }

void log_panic(std::string_view info) { core_log().error("Panic thread={} info={}", thread_name(), info); }

}  // namespace orvex
