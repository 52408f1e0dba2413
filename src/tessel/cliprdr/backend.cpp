/*
 * Supplies the back ends' default millisecond clock and the text form of a queued message, chosen
 * by the alternative the message holds.
 */
#include "tessel/cliprdr/backend.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

namespace tessel::cliprdr {

std::uint64_t process_clock_ms() {
  using Clock = std::chrono::steady_clock;
  // The language initialises this static once even when several threads make the first call
  // together, so all callers count from the same instant and the first result is about 0.
  static const Clock::time_point start = Clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // A negative count would wrap to a huge value in the unsigned cast below.
  if (elapsed < 0) return 0;
  return static_cast<std::uint64_t>(elapsed);
}

std::string ClipboardMessage::debug() const {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, InitiateCopy>) {
          return fmt::format("InitiateCopy({})", formats_debug(m.formats));
        } else if constexpr (std::is_same_v<T, FormatData>) {
          return fmt::format("FormatData({})", m.response.debug());
        } else if constexpr (std::is_same_v<T, InitiatePaste>) {
          return fmt::format("InitiatePaste({})", m.format.value);
        } else if constexpr (std::is_same_v<T, FileContentsRequest>) {
          return fmt::format("FileContentsRequest({})", m.request.debug());
        } else if constexpr (std::is_same_v<T, FileContentsResponse>) {
          return fmt::format("FileContentsResponse({})", m.response.debug());
        } else if constexpr (std::is_same_v<T, InitiateFileCopy>) {
          return fmt::format("InitiateFileCopy {{ files: {} }}", m.files.size());
        } else {
          // This branch takes whatever has no test above, so a new alternative without its own
          // branch would also print as BackendError.
          return "BackendError";
        }
      },
      value);
}

}  // namespace tessel::cliprdr
