#include "tessel/bulk/ncrush.hpp"

#include <algorithm>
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

constexpr bool copy_offset_bits_follow_the_code() {
  for (std::uint32_t code = 0; code < ncrush::CopyOffsetBitsLUT.size(); ++code) {
    if (ncrush::CopyOffsetBitsLUT[code] != std::max(code >> 1, 1u) - 1) return false;
  }
  return true;
}
static_assert(copy_offset_bits_follow_the_code());

// Least-significant-bit-first input in a 64-bit buffer, the next bit in bit 0. A refill tops the
// buffer up to at least 56 bits with one word load while eight input bytes remain, byte by byte
// after that; bits past the end of the input read as zero. Once the input is used up, `held()` is
// all that is left, so a field longer than that runs past the end.
class LsbBitBuffer {
 public:
  explicit LsbBitBuffer(std::span<const std::uint8_t> input) : next_(input.data()), end_(input.data() + input.size()) {}

  void refill() {
    if (end_ - next_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, next_, 8);
      if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
      bits_ |= word << held_;
      next_ += (63 - held_) >> 3;
      held_ |= 56;
    } else {
      while (held_ <= 56 && next_ != end_) {
        bits_ |= std::uint64_t{*next_++} << held_;
        held_ += 8;
      }
    }
  }

  std::uint64_t bits() const { return bits_; }
  std::uint32_t held() const { return held_; }

  // Drops `n` bits, at most held().
  void consume(std::uint32_t n) {
    bits_ >>= n;
    held_ -= n;
  }

 private:
  const std::uint8_t* next_;
  const std::uint8_t* end_;
  std::uint64_t bits_ = 0;
  std::uint32_t held_ = 0;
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

  // A whole token (at most 13 + 14 + 9 + 14 bits) is decoded from one refill.
  LsbBitBuffer in(input);
  const auto end_of_input = [] { return std::unexpected(BulkError::unexpected_end_of_input()); };
  const std::size_t start = history_offset_;
  std::size_t position = start;
  for (;;) {
    in.refill();
    const std::uint64_t w = in.bits();
    const std::uint16_t lec = HuffTableLEC[w & 0x1FFF];
    std::uint32_t used = lec >> 12;
    if (used > in.held()) return end_of_input();
    const std::uint32_t symbol = lec & 0x0FFF;

    if (symbol < 256) {
      if (position > kHistoryLimit - 1) return std::unexpected(BulkError::history_buffer_overflow());
      history[position++] = static_cast<std::uint8_t>(symbol);
      in.consume(used);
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
      // Codes 0-3 carry no extra bits, then two codes per bit count from 1 to 14.
      const std::uint32_t code = symbol - 257;
      const std::uint32_t n = std::max(code >> 1, 1u) - 1;
      distance = CopyOffsetBaseLUT[code] + static_cast<std::uint32_t>((w >> used) & ((1u << n) - 1)) - 1;
      used += n;
      if (used > in.held()) return end_of_input();
    }

    const std::uint32_t lom = LengthOfMatchTable[(w >> used) & 0x1FF];
    used += lom & 0xF;
    if (used > in.held()) return end_of_input();
    if (lom & kLomRefused) {
      return std::unexpected(BulkError::invalid_compressed_data("NCRUSH: LOM lookup out of range"));
    }
    const std::uint32_t lom_extra = (lom >> 4) & 0xF;
    const std::size_t length = ((lom >> 8) & 0xFFFF) + ((w >> used) & ((1u << lom_extra) - 1));
    used += lom_extra;
    if (used > in.held()) return end_of_input();
    in.consume(used);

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
