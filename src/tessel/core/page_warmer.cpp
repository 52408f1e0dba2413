#include "tessel/core/page_warmer.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "tessel/core/zeroed_bytes.hpp"

namespace tessel::core {

namespace {

// Warmed a piece at a time, so that a stop takes effect soon.
constexpr std::size_t kPiece = 256 * 1024;

}  // namespace

bool PageWarmer::start(std::vector<std::span<const std::uint8_t>> buffers) noexcept {
  wait();
  stop_.store(false, std::memory_order_relaxed);
  try {
    thread_ = std::thread([this, buffers = std::move(buffers)] {
      for (std::span<const std::uint8_t> buffer : buffers) {
        for (std::size_t at = 0; at < buffer.size(); at += kPiece) {
          if (stop_.load(std::memory_order_relaxed)) return;
          // A piece the system refuses ends the buffer: the rest of it is likely refused too.
          if (!populate_pages(buffer.subspan(at, std::min(kPiece, buffer.size() - at)))) break;
        }
      }
    });
  } catch (const std::exception&) {
    // No thread (or no memory for one): the pages come at first touch.
    return false;
  }
  return true;
}

void PageWarmer::wait() noexcept {
  if (thread_.joinable()) thread_.join();
}

}  // namespace tessel::core
