// Bulk decompression of slow-path share data and fast-path updates.
//
// One `BulkCompressor` holds the decompression state of a session. Each PDU's compression flags
// pick the algorithm (MPPC 8K or 64K, NCRUSH, XCRUSH); histories carry over from PDU to PDU, so
// PDUs must be passed in the order the server sent them. Only decompression exists.
#pragma once

#include <cstdint>
#include <span>

#include "tessel/bulk/error.hpp"
#include "tessel/bulk/flags.hpp"
#include "tessel/bulk/mppc.hpp"
#include "tessel/bulk/ncrush.hpp"
#include "tessel/bulk/xcrush.hpp"
#include "tessel/pdu/rdp/client_info.hpp"

namespace tessel::bulk {

class BulkCompressor {
 public:
  // The negotiated type is informational: each PDU's flags choose the algorithm.
  explicit BulkCompressor(pdu::CompressionType negotiated);

  // Returns the decompressed bytes: the input itself when the flags say nothing was compressed,
  // else a view into the history of the context used, valid until the next call.
  BulkResult<std::span<const std::uint8_t>> decompress(std::span<const std::uint8_t> input, std::uint8_t flags);

  std::uint64_t total_decompressed() const { return total_decompressed_; }
  std::uint64_t total_compressed() const { return total_compressed_; }

  const MppcContext& mppc() const { return mppc_; }
  const NCrushContext& ncrush() const { return ncrush_; }
  const XCrushContext& xcrush() const { return xcrush_; }

 private:
  MppcContext mppc_;
  NCrushContext ncrush_;
  XCrushContext xcrush_;
  std::uint64_t total_decompressed_ = 0;
  std::uint64_t total_compressed_ = 0;
};

}  // namespace tessel::bulk
