#include "tessel/bulk/ncrush.hpp"

#include <cstring>

#include "tessel/bulk/flags.hpp"
#include "tessel/bulk/ncrush/tables.hpp"

namespace tessel::bulk {

namespace {

constexpr std::size_t kHalfHistory = 32768;
// A match or literal may not reach the last history byte.
constexpr std::size_t kHistoryLimit = 65535;

// Least-significant-bit-first reader: a 32-bit accumulator refilled 16 bits at a time once 15 or
// fewer bits are held. The held count goes negative only when the input ran out.
class LsbBitReader {
 public:
  explicit LsbBitReader(std::span<const std::uint8_t> input) : input_(input) {
    accumulator_ = std::uint32_t{input[0]} | (std::uint32_t{input[1]} << 8) | (std::uint32_t{input[2]} << 16) |
                   (std::uint32_t{input[3]} << 24);
    index_ = 4;
  }

  std::uint32_t peek() const { return accumulator_; }

  // Consumes `n` bits (at most 16); fails once more bits were taken than the input held.
  BulkResult<void> consume(std::uint32_t n) {
    accumulator_ >>= n;
    held_ -= static_cast<std::int32_t>(n);
    if (held_ <= 15) {
      const std::size_t left = input_.size() - index_;
      if (left >= 2) {
        accumulator_ |= (std::uint32_t{input_[index_]} | (std::uint32_t{input_[index_ + 1]} << 8)) << held_;
        held_ += 16;
        index_ += 2;
      } else if (left == 1) {
        accumulator_ |= std::uint32_t{input_[index_]} << held_;
        held_ += 8;
        index_ += 1;
      } else if (held_ < 0) {
        return std::unexpected(BulkError::unexpected_end_of_input());
      }
    }
    return {};
  }

  // Reads an `n`-bit number (at most 14 bits), first bit lowest.
  BulkResult<std::uint32_t> read(std::uint32_t n) {
    const std::uint32_t value = accumulator_ & ((1u << n) - 1);
    TESSEL_BULK_TRY(consume(n));
    return value;
  }

 private:
  std::span<const std::uint8_t> input_;
  std::size_t index_ = 0;
  std::uint32_t accumulator_ = 0;
  std::int32_t held_ = 32;
};

}  // namespace

NCrushContext::NCrushContext() : history_(new std::uint8_t[kHistorySize]()) {}

BulkResult<std::span<const std::uint8_t>> NCrushContext::decompress(std::span<const std::uint8_t> input,
                                                                    std::uint8_t flags) {
  using namespace ncrush;
  std::uint8_t* history = history_.get();

  if (flags & kPacketAtFront) {
    if (history_offset_ <= kHalfHistory) {
      return std::unexpected(BulkError::invalid_compressed_data("NCRUSH: history offset too small for AT_FRONT"));
    }
    std::memmove(history, history + history_offset_ - kHalfHistory, kHalfHistory);
    std::memset(history + kHalfHistory, 0, kHistorySize - kHalfHistory);
    history_offset_ = kHalfHistory;
  }
  if (flags & kPacketFlushed) {
    std::memset(history, 0, kHistorySize);
    history_offset_ = 0;
    offset_cache_ = {};
  }
  if (!(flags & kPacketCompressed)) return input;
  if (input.size() < 4) {
    return std::unexpected(BulkError::invalid_compressed_data("NCRUSH: compressed input too short (< 4 bytes)"));
  }

  LsbBitReader bits(input);
  const std::size_t start = history_offset_;
  std::size_t position = start;

  for (;;) {
    const std::uint16_t lec = HuffTableLEC[bits.peek() & 0x1FFF];
    TESSEL_BULK_TRY(bits.consume(lec >> 12));
    const std::uint32_t symbol = lec & 0x0FFF;

    if (symbol < 256) {
      if (position > kHistoryLimit - 1) return std::unexpected(BulkError::history_buffer_overflow());
      history[position++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    if (symbol == 256) break;
    if (symbol == 293) {
      return std::unexpected(BulkError::invalid_compressed_data("NCRUSH: offset cache index out of range"));
    }

    std::uint32_t distance = 0;
    std::size_t cache_index = 0;
    const bool from_cache = symbol >= 289;
    if (from_cache) {
      cache_index = symbol - 289;
      distance = offset_cache_[cache_index];
    } else {
      const std::uint32_t code = symbol - 257;
      distance = CopyOffsetBaseLUT[code] + TESSEL_BULK_TRY(bits.read(CopyOffsetBitsLUT[code])) - 1;
    }

    const std::uint16_t lom = HuffTableLOM[bits.peek() & 0x1FF];
    TESSEL_BULK_TRY(bits.consume(lom >> 12));
    const std::uint32_t lom_symbol = lom & 0x0FFF;
    if (lom_symbol > 29) return std::unexpected(BulkError::invalid_compressed_data("NCRUSH: LOM lookup out of range"));
    const std::size_t length = LOMBaseLUT[lom_symbol] + TESSEL_BULK_TRY(bits.read(LOMBitsLUT[lom_symbol]));

    if (from_cache) {
      offset_cache_[cache_index] = offset_cache_[0];
      offset_cache_[0] = distance;
    } else {
      offset_cache_[3] = offset_cache_[2];
      offset_cache_[2] = offset_cache_[1];
      offset_cache_[1] = offset_cache_[0];
      offset_cache_[0] = distance;
    }

    const std::size_t source = (position - distance) & (kHistorySize - 1);
    if (length > kHistoryLimit || position + length >= kHistoryLimit || source + length >= kHistoryLimit) {
      return std::unexpected(BulkError::history_buffer_overflow());
    }
    if (source + length <= position || source >= position) {
      std::memmove(history + position, history + source, length);
    } else {
      // A distance shorter than the length repeats the bytes just written.
      for (std::size_t i = 0; i < length; ++i) history[position + i] = history[source + i];
    }
    position += length;
  }

  history_offset_ = position;
  return std::span<const std::uint8_t>(history + start, position - start);
}

}  // namespace tessel::bulk
