#include "tessel/bulk/bulk.hpp"

#include <algorithm>
#include <limits>

namespace tessel::bulk {

namespace {

// Adds a length, counted as at most 2^32 - 1, saturating at the top of the counter.
void add_saturating(std::uint64_t& counter, std::size_t length) {
  const std::uint64_t amount = std::min<std::uint64_t>(length, std::numeric_limits<std::uint32_t>::max());
  counter = amount > std::numeric_limits<std::uint64_t>::max() - counter ? std::numeric_limits<std::uint64_t>::max()
                                                                         : counter + amount;
}

}  // namespace

BulkCompressor::BulkCompressor(pdu::CompressionType) : mppc_(1) {}

BulkResult<std::span<const std::uint8_t>> BulkCompressor::decompress(std::span<const std::uint8_t> input,
                                                                     std::uint8_t flags) {
  if (flags < kPacketCompressed) return input;

  BulkResult<std::span<const std::uint8_t>> result;
  const std::uint8_t type = flags & kCompressionTypeMask;
  switch (type) {
    case 0:
    case 1:
      // Both MPPC levels share one history and offset; only the size and encodings change.
      mppc_.set_compression_level(type);
      result = mppc_.decompress(input, flags);
      break;
    case 2:
      result = ncrush_.decompress(input, flags);
      break;
    case 3:
      result = xcrush_.decompress(input, flags);
      break;
    default:
      return std::unexpected(BulkError::unsupported_compression_type(type));
  }
  if (result) {
    add_saturating(total_compressed_, input.size());
    add_saturating(total_decompressed_, result->size());
  }
  return result;
}

}  // namespace tessel::bulk
