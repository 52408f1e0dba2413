// RDP 6.0 bulk decompression: Huffman-coded literals, copy offsets with a four-entry offset cache
// and lengths of match over a 64 KB history.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "tessel/bulk/error.hpp"

namespace tessel::bulk {

class NCrushContext {
 public:
  static constexpr std::size_t kHistorySize = 65536;

  NCrushContext();

  // The result views the bytes added to the history (or the input itself when the PDU is not
  // compressed) and stays valid until the next call.
  BulkResult<std::span<const std::uint8_t>> decompress(std::span<const std::uint8_t> input, std::uint8_t flags);

  std::size_t history_offset() const { return history_offset_; }
  std::span<const std::uint8_t> history() const { return {history_.get(), kHistorySize}; }
  const std::array<std::uint32_t, 4>& offset_cache() const { return offset_cache_; }

 private:
  std::unique_ptr<std::uint8_t[]> history_;
  std::size_t history_offset_ = 0;
  // End of the bytes written since the history was last cleared: everything past it is still
  // zero, so a flush clears only this much.
  std::size_t history_used_ = 0;
  std::array<std::uint32_t, 4> offset_cache_{};
};

}  // namespace tessel::bulk
