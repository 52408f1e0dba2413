#include "tessel/bulk/ncrush.hpp"

#include <algorithm>
#include <array>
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

// One lookup for most tokens, by the next 12 stream bits. Each entry is one of:
//   kLiteral: code length in bits 4-7, the byte in bits 8-15;
//   kCachedMatch / kOffsetMatch: a match whose literal/end/copy-offset code, copy-offset extra bits
//     and length-of-match code all lie in those 12 bits: their bit count in bits 2-5, the
//     length-of-match extra-bit count in bits 6-9 and base in bits 10-19, and the offset-cache index
//     or the copy offset itself from bit 20;
//   kLongToken: anything else (longer codes, the end of stream, refused codes), decoded field by
//     field from the full tables.
enum TokenKind : std::uint32_t { kLiteral = 0, kLongToken = 1, kCachedMatch = 2, kOffsetMatch = 3 };
constexpr std::uint32_t kTokenIndexBits = 12;

constexpr auto kTokenTable = [] {
  using namespace ncrush;
  std::array<std::uint32_t, std::size_t{1} << kTokenIndexBits> table{};
  for (std::uint32_t index = 0; index < table.size(); ++index) {
    const std::uint32_t code_length = HuffTableLEC[index] >> 12;
    const std::uint32_t symbol = HuffTableLEC[index] & 0x0FFF;
    table[index] = kLongToken;
    if (code_length > kTokenIndexBits || symbol == 256 || symbol == 293) continue;
    if (symbol < 256) {
      table[index] = kLiteral | (code_length << 4) | (symbol << 8);
      continue;
    }
    const bool cached = symbol >= 289;
    const std::uint32_t code = symbol - 257;
    const std::uint32_t extra = cached ? 0 : CopyOffsetBitsLUT[code];
    const std::uint32_t lom_at = code_length + extra;
    if (lom_at >= kTokenIndexBits) continue;
    const std::uint32_t lom = LengthOfMatchTable[index >> lom_at];
    const std::uint32_t lom_length = lom & 0xF;
    if ((lom & kLomRefused) || lom_at + lom_length > kTokenIndexBits) continue;
    const std::uint32_t field =
        cached ? symbol - 289 : CopyOffsetBaseLUT[code] + ((index >> code_length) & ((1u << extra) - 1)) - 1;
    if (field > 0xFFF) continue;
    table[index] =
        (cached ? kCachedMatch : kOffsetMatch) | ((lom_at + lom_length) << 2) | (lom & 0x3FFF0) << 2 | (field << 20);
  }
  return table;
}();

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

NCrushContext::NCrushContext() : history_(new std::uint8_t[kHistorySize + kMatchCopySlack]()) {}

BulkResult<std::span<const std::uint8_t>> NCrushContext::decompress(std::span<const std::uint8_t> input,
                                                                    std::uint8_t flags) {
  using namespace ncrush;
  std::uint8_t* history = history_.get();

  if (flags & kPacketAtFront) {
    if (history_offset_ <= kHalfHistory) {
      return std::unexpected(BulkError::invalid_compressed_data("NCRUSH: history offset too small for AT_FRONT"));
    }
    std::memmove(history, history + history_offset_ - kHalfHistory, kHalfHistory);
    std::memset(history + kHalfHistory, 0, std::max(history_used_, kHalfHistory) - kHalfHistory);
    history_offset_ = kHalfHistory;
    history_used_ = kHalfHistory;
  }
  if (flags & kPacketFlushed) {
    std::memset(history, 0, history_used_);
    history_offset_ = 0;
    history_used_ = 0;
    offset_cache_ = {};
  }
  if (!(flags & kPacketCompressed)) return input;
  if (input.size() < 4) {
    return std::unexpected(BulkError::invalid_compressed_data("NCRUSH: compressed input too short (< 4 bytes)"));
  }

  // The buffer is topped up when it may hold less than a whole token (13 + 14 + 9 + 14 bits), so a
  // run of literals takes several from one refill. Whenever a field is checked against `held()`,
  // the buffer holds either enough bits or all that is left.
  LsbBitBuffer in(input);
  const auto end_of_input = [] { return std::unexpected(BulkError::unexpected_end_of_input()); };
  const std::size_t start = history_offset_;
  std::size_t position = start;
  // A refused PDU may have written anywhere below the limit; a decoded one up to its end.
  const std::size_t used_before = history_used_;
  history_used_ = kHistorySize;
  // The offset cache in locals (history stores could otherwise alias it), written back on every way
  // out: a refused PDU leaves the cache as far as it got, as before.
  std::uint32_t cache0 = offset_cache_[0], cache1 = offset_cache_[1], cache2 = offset_cache_[2],
                cache3 = offset_cache_[3];
  struct WriteBack {
    std::array<std::uint32_t, 4>& to;
    const std::uint32_t &c0, &c1, &c2, &c3;
    ~WriteBack() { to = {c0, c1, c2, c3}; }
  } write_back{offset_cache_, cache0, cache1, cache2, cache3};

  for (;;) {
    if (in.held() < 50) in.refill();
    const std::uint64_t w = in.bits();
    const std::uint32_t token = kTokenTable[w & ((1u << kTokenIndexBits) - 1)];
    const std::uint32_t kind = token & 3;
    if (kind == kLiteral) {
      const std::uint32_t code_length = (token >> 4) & 0xF;
      if (code_length > in.held()) return end_of_input();
      if (position > kHistoryLimit - 1) return std::unexpected(BulkError::history_buffer_overflow());
      history[position++] = static_cast<std::uint8_t>(token >> 8);
      in.consume(code_length);
      continue;
    }

    bool from_cache = false;
    std::uint32_t distance = 0;
    std::size_t length = 0;
    std::uint32_t cache_index = 0;
    if (kind != kLongToken) {
      // One check at the end: a field that runs past the input makes the whole token do so, and
      // running out is the same error at every field.
      const std::uint32_t lom_end = (token >> 2) & 0xF;
      const std::uint32_t lom_extra = (token >> 6) & 0xF;
      length = ((token >> 10) & 0x3FF) + ((w >> lom_end) & ((1u << lom_extra) - 1));
      if (lom_end + lom_extra > in.held()) return end_of_input();
      in.consume(lom_end + lom_extra);
      from_cache = kind == kCachedMatch;
      cache_index = (token >> 20) & 3;
      const std::uint32_t cached = cache_index == 0   ? cache0
                                   : cache_index == 1 ? cache1
                                   : cache_index == 2 ? cache2
                                                      : cache3;
      distance = from_cache ? cached : token >> 20;
    } else {
      const std::uint16_t lec = HuffTableLEC[w & 0x1FFF];
      const std::uint32_t code_length = lec >> 12;
      if (code_length > in.held()) return end_of_input();
      const std::uint32_t symbol = lec & 0x0FFF;

      if (symbol < 256) {
        if (position > kHistoryLimit - 1) return std::unexpected(BulkError::history_buffer_overflow());
        history[position++] = static_cast<std::uint8_t>(symbol);
        in.consume(code_length);
        continue;
      }
      if (symbol == 256) break;
      if (symbol == 293) {
        return std::unexpected(BulkError::invalid_compressed_data("NCRUSH: offset cache index out of range"));
      }

      from_cache = symbol >= 289;
      cache_index = (symbol - 289) & 3;
      const std::uint32_t cached = cache_index == 0   ? cache0
                                   : cache_index == 1 ? cache1
                                   : cache_index == 2 ? cache2
                                                      : cache3;
      // Codes 0-3 carry no extra bits, then two codes per bit count from 1 to 14.
      const std::uint32_t code = (symbol - 257) & 31;
      const std::uint32_t n = std::max(code >> 1, 1u) - 1;
      const std::uint32_t coded =
          CopyOffsetBaseLUT[code] + static_cast<std::uint32_t>((w >> code_length) & ((1u << n) - 1)) - 1;
      distance = from_cache ? cached : coded;
      std::uint32_t used = code_length + (from_cache ? 0 : n);
      if (used > in.held()) return end_of_input();

      const std::uint32_t lom = LengthOfMatchTable[(w >> used) & 0x1FF];
      used += lom & 0xF;
      if (used > in.held()) return end_of_input();
      if (lom & kLomRefused) {
        return std::unexpected(BulkError::invalid_compressed_data("NCRUSH: LOM lookup out of range"));
      }
      const std::uint32_t lom_extra = (lom >> 4) & 0xF;
      length = ((lom >> 8) & 0xFFFF) + ((w >> used) & ((1u << lom_extra) - 1));
      used += lom_extra;
      if (used > in.held()) return end_of_input();
      in.consume(used);
    }

    // From the cache: the entry used swaps with the first. Otherwise: every entry moves down one.
    const std::uint32_t previous0 = cache0;
    cache0 = distance;
    cache3 = from_cache ? (cache_index == 3 ? previous0 : cache3) : cache2;
    cache2 = from_cache ? (cache_index == 2 ? previous0 : cache2) : cache1;
    cache1 = from_cache ? (cache_index == 1 ? previous0 : cache1) : previous0;

    const std::size_t source = (position - distance) & (kHistorySize - 1);
    if (length > kHistoryLimit || position + length >= kHistoryLimit || source + length >= kHistoryLimit) {
      return std::unexpected(BulkError::history_buffer_overflow());
    }
    // A distance shorter than the length repeats the bytes just written.
    copy_match_in_slack(history + position, history + source, length);
    position += length;
  }

  history_offset_ = position;
  history_used_ = std::max(used_before, position);
  return std::span<const std::uint8_t>(history + start, position - start);
}

}  // namespace tessel::bulk
