#include "tessel/bulk/ncrush.hpp"

#include <bit>
#include <cstring>

#include "tessel/bulk/flags.hpp"
#include "tessel/bulk/match_copy.hpp"
#include "tessel/bulk/ncrush/tables.hpp"

namespace tessel::bulk {

namespace {

constexpr std::size_t kHalfHistory = 32768;
// A match or literal may not reach the last history byte.
constexpr std::size_t kHistoryLimit = 65535;

// Least-significant-bit-first input: the next bits, the first one in bit 0, at least 57 of them
// valid; bits past the end of the input read as zero.
class LsbWindow {
 public:
  explicit LsbWindow(std::span<const std::uint8_t> input) : data_(input.data()), size_(input.size()) {}

  std::uint64_t at(std::size_t bit) const {
    const std::size_t byte = bit >> 3;
    std::uint64_t word = 0;
    if (size_ >= 8 && byte <= size_ - 8) {
      std::memcpy(&word, data_ + byte, 8);
      if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    } else {
      for (std::size_t i = 0; i < 8 && byte + i < size_; ++i) word |= std::uint64_t{data_[byte + i]} << (8 * i);
    }
    return word >> (bit & 7);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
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

  // A token (at most 13 + 14 + 9 + 14 bits) is decoded from one window; a field that ends past the
  // input fails the PDU.
  const LsbWindow window(input);
  const std::size_t total_bits = input.size() * 8;
  std::size_t bit = 0;
  const auto past_end = [&](std::uint32_t used) { return used > total_bits - bit; };
  const auto end_of_input = [] { return std::unexpected(BulkError::unexpected_end_of_input()); };
  const std::size_t start = history_offset_;
  std::size_t position = start;

  for (;;) {
    const std::uint64_t w = window.at(bit);
    const std::uint16_t lec = HuffTableLEC[w & 0x1FFF];
    std::uint32_t used = lec >> 12;
    if (past_end(used)) return end_of_input();
    const std::uint32_t symbol = lec & 0x0FFF;

    if (symbol < 256) {
      if (position > kHistoryLimit - 1) return std::unexpected(BulkError::history_buffer_overflow());
      history[position++] = static_cast<std::uint8_t>(symbol);
      bit += used;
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
      const std::uint32_t n = CopyOffsetBitsLUT[code];
      distance = CopyOffsetBaseLUT[code] + static_cast<std::uint32_t>((w >> used) & ((1u << n) - 1)) - 1;
      used += n;
      if (past_end(used)) return end_of_input();
    }

    const std::uint16_t lom = HuffTableLOM[(w >> used) & 0x1FF];
    used += lom >> 12;
    if (past_end(used)) return end_of_input();
    const std::uint32_t lom_symbol = lom & 0x0FFF;
    if (lom_symbol > 29) return std::unexpected(BulkError::invalid_compressed_data("NCRUSH: LOM lookup out of range"));
    const std::uint32_t lom_extra = LOMBitsLUT[lom_symbol];
    const std::size_t length = LOMBaseLUT[lom_symbol] + ((w >> used) & ((1u << lom_extra) - 1));
    used += lom_extra;
    if (past_end(used)) return end_of_input();
    bit += used;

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
    // A distance shorter than the length repeats the bytes just written.
    copy_match(history + position, history + source, length);
    position += length;
  }

  history_offset_ = position;
  return std::span<const std::uint8_t>(history + start, position - start);
}

}  // namespace tessel::bulk
