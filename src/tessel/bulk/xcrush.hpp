// RDP 6.1 bulk decompression: a level-1 stage of long matches into a 2,000,000-byte history,
// optionally wrapped in a level-2 MPPC stage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "tessel/bulk/error.hpp"
#include "tessel/bulk/mppc.hpp"
#include "tessel/core/zeroed_bytes.hpp"

namespace tessel::bulk {

class XCrushContext {
 public:
  static constexpr std::size_t kHistorySize = 2'000'000;

  XCrushContext();

  // `input` starts with the level-1 and level-2 flags bytes. The result views the bytes added to
  // the level-1 history (or the input itself when the PDU is not compressed) and stays valid
  // until the next call.
  BulkResult<std::span<const std::uint8_t>> decompress(std::span<const std::uint8_t> input, std::uint8_t flags);

  // Decodes level-1 data (match details and literals) into the level-1 history.
  BulkResult<std::span<const std::uint8_t>> decompress_l1(std::span<const std::uint8_t> data, std::uint8_t l1_flags);

  std::size_t history_offset() const { return history_offset_; }
  std::span<const std::uint8_t> history() const { return {history_.data(), kHistorySize}; }
  const MppcContext& level2() const { return mppc_; }

 private:
  MppcContext mppc_;
  // Fresh zero pages: only what the stream writes is ever touched. The match copies' slack follows
  // the history.
  core::ZeroedBytes history_;
  std::size_t history_offset_ = 0;
  // End of the bytes ever written since the last flush: everything past it is still zero, so a
  // flush clears only this much of the 2 MB.
  std::size_t history_used_ = 0;
};

}  // namespace tessel::bulk
