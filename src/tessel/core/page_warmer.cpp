#include "tessel/core/page_warmer.hpp"

#include <exception>
#include <utility>

#include "tessel/core/zeroed_bytes.hpp"

namespace tessel::core {

bool PageWarmer::start(std::vector<std::span<const std::uint8_t>> buffers) noexcept {
  wait();
  try {
    thread_ = std::thread([buffers = std::move(buffers)] {
      for (std::span<const std::uint8_t> buffer : buffers) (void)populate_pages(buffer);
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
