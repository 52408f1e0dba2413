// MPPC decompression with the 8 KB (RDP 4.0) and 64 KB (RDP 5.0) histories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "tessel/bulk/error.hpp"

namespace tessel::bulk {

class MppcContext {
 public:
  static constexpr std::size_t kMaxHistorySize = 65536;

  // Level 0: RDP 4.0, 8 KB history; level 1 (or more): RDP 5.0, 64 KB history.
  explicit MppcContext(std::uint32_t level);

  // Switches the encoding and history size, keeping the history bytes and the offset.
  void set_compression_level(std::uint32_t level);

  // Decompresses one PDU. The result views the bytes appended to the history (or the input itself
  // when the PDU is not compressed) and stays valid until the next call.
  BulkResult<std::span<const std::uint8_t>> decompress(std::span<const std::uint8_t> input, std::uint8_t flags);

  std::size_t history_size() const { return history_size_; }
  std::size_t history_offset() const { return history_offset_; }
  bool rdp5() const { return rdp5_; }
  std::span<const std::uint8_t> history() const { return {history_.get(), kMaxHistorySize}; }

 private:
  std::unique_ptr<std::uint8_t[]> history_;
  std::size_t history_size_ = 0;
  std::size_t history_mask_ = 0;
  std::size_t history_offset_ = 0;
  bool rdp5_ = false;
};

}  // namespace tessel::bulk
