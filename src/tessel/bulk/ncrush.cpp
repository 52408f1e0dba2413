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

// One lookup for every token whose literal/end/copy-offset code has at most 12 bits, by the next 12
// stream bits. Each entry holds in bits 0-5 the bits it takes from the stream and in bits 6-7 its
// kind, one of:
//   kLiteral: all of the token; the byte in bits 8-15;
//   kMatch: a match whose literal/end/copy-offset code, copy-offset extra bits and length-of-match
//     code all lie in those 12 bits: all of the token, the length-of-match extra bits last; their
//     count in bits 8-11 and the base in bits 12-21, bit 22 set for an offset-cache index, and
//     from bit 23 the copy offset itself or 16 times the index (the entry's place in a word of
//     four 16-bit entries);
//   kSplitMatch: a match whose length-of-match code runs past those 12 bits: the bits up to that
//     code; the literal/end/copy-offset code's length in bits 8-11, bit 12 set for an offset-cache
//     index, and from bit 15 the copy-offset base less one or 16 times the index;
//   kLongToken: anything else (13-bit codes, the end of stream, refused codes), decoded field by
//     field from the full tables.
constexpr std::uint32_t kTokenIndexBits = 12;
constexpr std::uint32_t kTokenIndexMask = (1u << kTokenIndexBits) - 1;
constexpr std::uint32_t kTokenBits = 0x3F;
constexpr std::uint32_t kLiteral = 0;
constexpr std::uint32_t kMatch = 1u << 6;
constexpr std::uint32_t kSplitMatch = 2u << 6;
constexpr std::uint32_t kLongToken = 3u << 6;
constexpr std::uint32_t kKind = 3u << 6;
constexpr std::uint32_t kFromCache = 1u << 22;
constexpr std::uint32_t kSplitFromCache = 1u << 12;

constexpr auto kTokenTable = [] {
  using namespace ncrush;
  std::array<std::uint32_t, std::size_t{1} << kTokenIndexBits> table{};
  for (std::uint32_t index = 0; index < table.size(); ++index) {
    const std::uint32_t code_length = HuffTableLEC[index] >> 12;
    const std::uint32_t symbol = HuffTableLEC[index] & 0x0FFF;
    table[index] = kLongToken;
    if (code_length > kTokenIndexBits || symbol == 256 || symbol == 293) continue;
    if (symbol < 256) {
      table[index] = code_length | kLiteral | (symbol << 8);
      continue;
    }
    const bool cached = symbol >= 289;
    const std::uint32_t code = symbol - 257;
    const std::uint32_t extra = cached ? 0 : CopyOffsetBitsLUT[code];
    const std::uint32_t lom_at = code_length + extra;
    table[index] = lom_at | kSplitMatch | (code_length << 8) |
                   (cached ? kSplitFromCache | ((symbol - 289) * 16) << 15 : (CopyOffsetBaseLUT[code] - 1) << 15);
    if (lom_at >= kTokenIndexBits) continue;
    const std::uint32_t lom = LengthOfMatchTable[index >> lom_at];
    const std::uint32_t lom_length = lom & 0xF;
    const std::uint32_t lom_extra = (lom >> 4) & 0xF;
    if ((lom & kLomRefused) || lom_at + lom_length > kTokenIndexBits) continue;
    const std::uint32_t field =
        cached ? (symbol - 289) * 16 : CopyOffsetBaseLUT[code] + ((index >> code_length) & ((1u << extra) - 1)) - 1;
    if (field > 0x1FF) continue;
    table[index] = (lom_at + lom_length + lom_extra) | kMatch | (lom_extra << 8) | ((lom >> 8) << 12) |
                   (cached ? kFromCache : 0) | (field << 23);
  }
  return table;
}();

// The length-of-match code after a kSplitMatch: the bits it takes from the stream with its extra
// bits in bits 0-4, the extra-bit count in bits 5-8, bit 9 set for a refused symbol, and the base
// from bit 16.
constexpr std::uint32_t kLomRefusedBit = 1u << 9;
constexpr auto kSplitLengthTable = [] {
  using namespace ncrush;
  std::array<std::uint32_t, LengthOfMatchTable.size()> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::uint32_t lom = LengthOfMatchTable[i];
    const std::uint32_t extra = (lom >> 4) & 0xF;
    table[i] = (lom & kLomRefused) ? kLomRefusedBit : ((lom & 0xF) + extra) | (extra << 5) | ((lom >> 8) << 16);
  }
  return table;
}();

std::uint64_t load_lsb_first(const std::uint8_t* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

// Least-significant-bit-first input in a 64-bit buffer, the next bit in bit 0. A refill tops the
// buffer up to at least 56 bits with one word load while eight input bytes remain, byte by byte
// after that; bits past the end of the input read as zero. Once the input is used up, `held()` is
// all that is left, so a field longer than that runs past the end.
class LsbBitBuffer {
 public:
  // Starts at bit `bit` of the input, at most its size in bits.
  LsbBitBuffer(std::span<const std::uint8_t> input, std::size_t bit)
      : begin_(input.data()), next_(input.data() + (bit >> 3)), end_(input.data() + input.size()) {
    refill();
    consume(static_cast<std::uint32_t>(std::min<std::size_t>(bit & 7, held_)));
  }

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
  // The offset of the next bit in the input.
  std::size_t bit_offset() const { return static_cast<std::size_t>(next_ - begin_) * 8 - held_; }
  std::size_t bytes_left() const { return static_cast<std::size_t>(end_ - next_); }

  // Drops `n` bits, at most held().
  void consume(std::uint32_t n) {
    bits_ >>= n;
    held_ -= n;
  }

 private:
  const std::uint8_t* begin_;
  const std::uint8_t* next_;
  const std::uint8_t* end_;
  std::uint64_t bits_ = 0;
  std::uint32_t held_ = 0;
};

// Decodes the tokens far from both ends (a word of input at the next byte, room in the history for
// a literal), where they need none of the checks of the loop in decompress() but the match's own,
// from bit `bit` of `input`. Anything unusual (the end of stream, a refused code, a match that does
// not fit or whose source lies at or after it) is left to that loop: it stops before the token and
// returns its bit offset, with `position` and `cache` (four 16-bit entries, entry 0 lowest) as
// far as it got. With `ZeroAfter` (every byte from `position` on is zero), matches may store past
// their end: the bytes after the last one are cleared on the way out, and nothing reads them
// before, as every source lies before its match.
// The low n bits, n from 0 to 15.
constexpr auto kLowBits = [] {
  std::array<std::uint32_t, 16> masks{};
  for (std::uint32_t n = 0; n < masks.size(); ++n) masks[n] = (1u << n) - 1;
  return masks;
}();

template <bool ZeroAfter>
[[gnu::noinline]] std::size_t decode_unchecked(std::span<const std::uint8_t> input, std::size_t bit,
                                               std::uint8_t* history, std::size_t& position_io,
                                               std::uint64_t& cache_io) {
  using namespace ncrush;
  // `next` is the input byte after those loaded into `w`, `held` how many bits of `w` are valid:
  // each token tops `w` up to at least 56 bits, a whole token, with one word load that does not
  // wait for the token before.
  const std::uint8_t* next = input.data() + (bit >> 3);
  const std::uint8_t* const fast_end = input.data() + input.size() - 8;
  if (input.size() < 8 || next > fast_end) return bit;
  std::uint64_t w = load_lsb_first(next) >> (bit & 7);
  std::uint32_t held = 56 - static_cast<std::uint32_t>(bit & 7);
  next += 7;
  std::size_t position = position_io;
  std::uint64_t cache = cache_io;
  while (next <= fast_end) {
    w |= load_lsb_first(next) << held;
    next += (63 - held) >> 3;
    held |= 56;
    const std::uint32_t token = kTokenTable[w & kTokenIndexMask];
    std::uint32_t used = token & kTokenBits;
    if ((token & kKind) == kLiteral) {
      if (position > kHistoryLimit - 1) break;
      history[position++] = static_cast<std::uint8_t>(token >> 8);
    } else {
      // `distance` is the copy offset, or for an offset-cache index, 16 times the index.
      std::uint32_t distance;
      std::uint32_t length;
      bool from_cache;
      if ((token & kKind) == kMatch) {
        const std::uint32_t lom_extra = (token >> 8) & 0xF;
        length = ((token >> 12) & 0x3FF) + (static_cast<std::uint32_t>(w >> (used - lom_extra)) & kLowBits[lom_extra]);
        from_cache = token & kFromCache;
        distance = token >> 23;
      } else if ((token & kKind) == kSplitMatch) {
        const std::uint32_t code_length = (token >> 8) & 0xF;
        from_cache = token & kSplitFromCache;
        distance = (token >> 15) + (static_cast<std::uint32_t>(w >> code_length) & kLowBits[used - code_length]);
        const std::uint32_t lom = kSplitLengthTable[(w >> used) & 0x1FF];
        if (lom & kLomRefusedBit) break;
        used += lom & 0x1F;
        const std::uint32_t lom_extra = (lom >> 5) & 0xF;
        length = (lom >> 16) + (static_cast<std::uint32_t>(w >> (used - lom_extra)) & kLowBits[lom_extra]);
      } else {
        break;
      }
      const std::uint32_t cache_shift = distance & 63;
      const auto cached = static_cast<std::uint32_t>(cache >> cache_shift) & 0xFFFF;
      distance = from_cache ? cached : distance;
      if (distance - 1 >= position || position + length >= kHistoryLimit) break;
      // From the cache: the entry used swaps with the first. Otherwise: every entry moves down one.
      const std::uint64_t swap = (cache ^ cached) & 0xFFFF;
      const std::uint64_t swapped = cache ^ swap ^ (swap << cache_shift);
      const std::uint64_t shifted = (cache << 16) | distance;
      cache = from_cache ? swapped : shifted;
      if constexpr (ZeroAfter) {
        copy_match_over_end(history + position, history + position - distance, length);
      } else {
        copy_match_in_slack(history + position, history + position - distance, length);
      }
      position += length;
    }
    w >>= used;
    held -= used;
  }
  if constexpr (ZeroAfter) std::memset(history + position, 0, 16);
  position_io = position;
  cache_io = cache;
  return static_cast<std::size_t>(next - input.data()) * 8 - held;
}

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

  // Far from the ends of the input, tokens are decoded by the unchecked loop; what it leaves, near
  // the ends or unusual, by the checked loop below, token by token, which hands back to the
  // unchecked loop once it has decoded a token far from the end of the input.
  // Bytes past the last one written read as zero; where everything from the start on does, the
  // unchecked loop need not keep the bytes after each match.
  const bool zero_after_start = start >= used_before;
  const auto end_of_input = [] { return std::unexpected(BulkError::unexpected_end_of_input()); };
  constexpr std::size_t kFarFromTheEnd = 16;
  std::size_t bit = 0;
  bool ended = false;
  while (!ended) {
    if (input.size() - (bit >> 3) >= kFarFromTheEnd) {
      // Every distance is below 65536: the four entries of the cache, 16 bits each from entry 0 up.
      std::uint64_t cache =
          cache0 | std::uint64_t{cache1} << 16 | std::uint64_t{cache2} << 32 | std::uint64_t{cache3} << 48;
      bit = zero_after_start ? decode_unchecked<true>(input, bit, history, position, cache)
                             : decode_unchecked<false>(input, bit, history, position, cache);
      cache0 = cache & 0xFFFF;
      cache1 = (cache >> 16) & 0xFFFF;
      cache2 = (cache >> 32) & 0xFFFF;
      cache3 = cache >> 48;
    }

    // Checked token by token. The buffer is topped up when it may hold less than a whole token, so
    // a run of literals takes several from one refill. Whenever a field is checked against
    // `held()`, the buffer holds either enough bits or all that is left.
    LsbBitBuffer in(input, bit);
    for (bool first = true;; first = false) {
      if (!first && in.bytes_left() >= kFarFromTheEnd) break;
      if (in.held() < 50) in.refill();
      const std::uint64_t w = in.bits();
      const std::uint32_t token = kTokenTable[w & ((1u << kTokenIndexBits) - 1)];
      if ((token & kKind) == kLiteral) {
        const std::uint32_t code_length = token & kTokenBits;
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
      if ((token & kKind) == kMatch) {
        // One check at the end: a field that runs past the input makes the whole token do so, and
        // running out is the same error at every field.
        const std::uint32_t used = token & kTokenBits;
        const std::uint32_t lom_extra = (token >> 8) & 0xF;
        length = ((token >> 12) & 0x3FF) + ((w >> (used - lom_extra)) & ((1u << lom_extra) - 1));
        if (used > in.held()) return end_of_input();
        in.consume(used);
        from_cache = token & kFromCache;
        cache_index = (token >> 27) & 3;
        const std::uint32_t cached = cache_index == 0   ? cache0
                                     : cache_index == 1 ? cache1
                                     : cache_index == 2 ? cache2
                                                        : cache3;
        distance = from_cache ? cached : token >> 23;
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
        if (symbol == 256) {
          ended = true;
          break;
        }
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
    bit = in.bit_offset();
  }

  history_offset_ = position;
  history_used_ = std::max(used_before, position);
  return std::span<const std::uint8_t>(history + start, position - start);
}

}  // namespace tessel::bulk
