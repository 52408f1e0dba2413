#include "tessel/bulk/mppc.hpp"

#include <bit>
#include <cstring>

#include "tessel/bulk/flags.hpp"
#include "tessel/bulk/match_copy.hpp"
#include "tessel/core/cpu.hpp"

namespace tessel::bulk {

MppcContext::MppcContext(std::uint32_t level) : history_(new std::uint8_t[kMaxHistorySize + kMatchCopySlack]()) {
  set_compression_level(level);
}

void MppcContext::set_compression_level(std::uint32_t level) {
  rdp5_ = level >= 1;
  history_size_ = rdp5_ ? 65536 : 8192;
  history_mask_ = history_size_ - 1;
}

namespace {

std::uint64_t load_msb_first(const std::uint8_t* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
  return word;
}

struct Match {
  std::size_t offset;
  std::size_t length;  // 0: a length of match with more leading 1s than the encoding allows
  std::uint32_t bits;
};

// A match token whose copy-offset encoding takes `OffsetBits` bits (its prefix and `ValueBits` of
// offset less `Base`), then the length of match: n leading 1s (n >= 1), a 0, then n + 1 bits added
// to 2^(n + 1); or a lone 0 for 3. With the widths constant, the token's bit count, which the next
// token waits for, is a leading-one count and one addition away.
template <bool Rdp5, std::uint32_t OffsetBits, std::uint32_t ValueBits, std::size_t Base>
[[gnu::always_inline]] inline Match decode_match_in(std::uint64_t w) {
  const std::size_t offset = ((w >> (64 - OffsetBits)) & ((std::uint64_t{1} << ValueBits) - 1)) + Base;
  const std::uint64_t rest = w << OffsetBits;
  if (static_cast<std::int64_t>(rest) >= 0) return Match{offset, 3, OffsetBits + 1};
  const auto ones = static_cast<std::uint32_t>(std::countl_zero(~rest));
  if (ones > (Rdp5 ? 14u : 11u)) return Match{offset, 0, 0};
  // The 0 after the 1s and the n + 1 bits after it.
  const std::uint64_t extra = (rest << ones) >> (62 - ones);
  return Match{offset, extra | (std::size_t{2} << ones), OffsetBits + 2 * ones + 2};
}

// The match token whose bits `w` holds from bit 63 down, its 11 prefix first (the copy-offset
// encodings include it). Each encoding is tested in turn: a branch the processor predicts lets it
// start on the next token before this one is decoded.
template <bool Rdp5>
[[gnu::always_inline]] inline Match decode_match(std::uint64_t w) {
  const auto top = static_cast<std::uint32_t>(w >> 59);
  if constexpr (Rdp5) {
    if (top == 0x1F) return decode_match_in<true, 11, 6, 0>(w);     // 11111
    if (top == 0x1E) return decode_match_in<true, 13, 8, 64>(w);    // 11110
    if (top >= 0x1C) return decode_match_in<true, 15, 11, 320>(w);  // 1110
    return decode_match_in<true, 19, 16, 2368>(w);                  // 110
  } else {
    if (top >= 0x1E) return decode_match_in<false, 10, 6, 0>(w);   // 1111
    if (top >= 0x1C) return decode_match_in<false, 12, 8, 64>(w);  // 1110
    return decode_match_in<false, 16, 13, 320>(w);                 // 110
  }
}

// Most-significant-bit-first input: the next bits, the first one in bit 63, at least 57 of them
// valid; bits past the end of the input read as zero.
class MsbWindow {
 public:
  explicit MsbWindow(std::span<const std::uint8_t> input) : data_(input.data()), size_(input.size()) {}

  std::uint64_t at(std::size_t bit) const {
    const std::size_t byte = bit >> 3;
    std::uint64_t word = 0;
    if (size_ >= 8 && byte <= size_ - 8) {
      word = load_msb_first(data_ + byte);
    } else {
      for (std::size_t i = 0; i < 8 && byte + i < size_; ++i) word |= std::uint64_t{data_[byte + i]} << (56 - 8 * i);
    }
    return word << (bit & 7);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// Appends `length` bytes from `offset` behind `position`; the caller has checked that they fit.
[[gnu::always_inline]] inline void copy_from_history(std::uint8_t* history, std::size_t history_size,
                                                     std::size_t position, std::size_t offset, std::size_t length) {
  std::size_t source = (position - offset) & (history_size - 1);
  if (source + length <= history_size) {
    copy_match_in_slack(history + position, history + source, length);
    return;
  }
  // A source that wraps past the end of the history: byte by byte.
  for (std::size_t i = 0; i < length; ++i) {
    history[position + i] = history[source];
    source = (source + 1) & (history_size - 1);
  }
}

// The same, out of line: for the rare match whose source starts before the start of the history
// and so wraps round to its end.
[[gnu::noinline]] void copy_wrapping_from_history(std::uint8_t* history, std::size_t history_size, std::size_t position,
                                                  std::size_t offset, std::size_t length) {
  copy_from_history(history, history_size, position, offset, length);
}

enum class FastStop : std::uint8_t { Near, InvalidLength, Overflow };

struct FastResult {
  std::size_t bit;
  std::size_t position;
  FastStop stop;
};

// Decodes the tokens of `input` that lie far from both ends (two 8-byte windows of input at the
// next bit, room in the history for a run of literals) into the history from `position` on, and
// stops before the first token that is not, or at the first refused one. Those tokens need none of
// the checks of the loop near the ends but the match's own. `w` holds the 64 bits from the next bit
// on: a whole match token (at most 19 + 30 bits) or a run of up to six literals. The bits after
// them are loaded while the token decodes, so that moving to the next token is a shift rather than
// a load. Compiled once for the baseline processor and once with BMI2 and LZCNT (see
// decode_tokens()); a function of its own, so that its loop has the registers to itself.
template <bool Rdp5>
[[gnu::always_inline]] inline FastResult fast_tokens_body(std::span<const std::uint8_t> input, std::uint8_t* history,
                                                          std::size_t history_size, std::size_t position) {
  std::size_t bit = 0;
  if (input.size() >= 16) {
    const std::uint8_t* data = input.data();
    const std::size_t fast_bits = (input.size() - 16) * 8;
    const std::size_t fast_position = history_size - 8;
    std::uint64_t w = load_msb_first(data);
    while (bit < fast_bits && position <= fast_position) {
      const std::size_t ahead_bit = bit + 64;
      const std::uint64_t ahead = load_msb_first(data + (ahead_bit >> 3)) << (ahead_bit & 7);
      std::uint32_t used = 0;
      if ((w >> 59) < 0x18) {
        std::uint64_t v = w;
        for (int k = 0; k < 6 && (v >> 62) != 3; ++k) {
          // 0 and seven bits, or 10 and seven bits with the top bit set.
          const auto high = static_cast<std::uint32_t>(v >> 63);
          history[position++] = static_cast<std::uint8_t>(((v >> (56 - high)) & 0x7F) | (high << 7));
          v <<= 8 + high;
          used += 8 + high;
        }
      } else {
        const Match match = decode_match<Rdp5>(w);
        if (match.length == 0) return FastResult{bit, position, FastStop::InvalidLength};
        if (position + match.length > history_size) return FastResult{bit, position, FastStop::Overflow};
        if (match.offset <= position) [[likely]] {
          std::uint8_t* destination = history + position;
          const std::uint8_t* source = destination - match.offset;
          if (match.offset >= 16 || match.offset >= match.length) {
            // No word of the copy reads a byte that the copy itself writes.
            copy_match_far(destination, source, match.length);
          } else if (match.length <= 8 && match.offset != 0) {
            copy_match_short_repeat(destination, source, match.length);
          } else {
            copy_match_in_slack(destination, source, match.length);
          }
        } else {
          copy_wrapping_from_history(history, history_size, position, match.offset, match.length);
        }
        position += match.length;
        used = match.bits;
      }
      bit += used;
      w = (w << used) | (ahead >> (64 - used));
    }
  }
  return FastResult{bit, position, FastStop::Near};
}

template <bool Rdp5>
[[gnu::noinline]] FastResult fast_tokens(std::span<const std::uint8_t> input, std::uint8_t* history,
                                         std::size_t history_size, std::size_t position) {
  return fast_tokens_body<Rdp5>(input, history, history_size, position);
}

#if defined(__x86_64__)
// The same for processors with BMI2 and LZCNT: shifts by a register that need not go through CL and
// a leading-zero count in one step, so that each token's bit count, which the next token waits for,
// is known a few cycles sooner.
template <bool Rdp5>
__attribute__((target("bmi,bmi2,lzcnt"), noinline)) FastResult fast_tokens_bmi2(std::span<const std::uint8_t> input,
                                                                                std::uint8_t* history,
                                                                                std::size_t history_size,
                                                                                std::size_t position) {
  return fast_tokens_body<Rdp5>(input, history, history_size, position);
}
#endif

// Decodes `input` into the history from `position` on; returns the position after the last token.
template <bool Rdp5>
BulkResult<std::size_t> decode_tokens(std::span<const std::uint8_t> input, std::uint8_t* history,
                                      std::size_t history_size, std::size_t position) {
  const auto invalid_length = [] {
    return std::unexpected(BulkError::invalid_compressed_data("invalid LengthOfMatch encoding"));
  };
  const auto overflow = [] { return std::unexpected(BulkError::history_buffer_overflow()); };

#if defined(__x86_64__)
  static const bool bmi2 = core::has_bit_instructions();
  const FastResult fast = bmi2 ? fast_tokens_bmi2<Rdp5>(input, history, history_size, position)
                               : fast_tokens<Rdp5>(input, history, history_size, position);
#else
  const FastResult fast = fast_tokens<Rdp5>(input, history, history_size, position);
#endif
  if (fast.stop == FastStop::InvalidLength) return invalid_length();
  if (fast.stop == FastStop::Overflow) return overflow();
  std::size_t bit = fast.bit;
  position = fast.position;

  // Near the ends: `w` holds the next `held` bits of the stream from bit 63 down; literals are
  // taken from it until it runs short, and a match starts from a full window.
  const MsbWindow window(input);
  const std::size_t total_bits = input.size() > SIZE_MAX / 8 ? SIZE_MAX : input.size() * 8;
  std::uint64_t w = 0;
  std::uint32_t held = 0;
  while (bit + 8 <= total_bits) {
    if (position > history_size - 1) return overflow();

    if (held < 9) {
      w = window.at(bit);
      held = 57;
    }
    if ((w >> 62) != 3) {
      const auto high = static_cast<std::uint32_t>(w >> 63);
      history[position++] = static_cast<std::uint8_t>(((w >> (56 - high)) & 0x7F) | (high << 7));
      w <<= 8 + high;
      held -= 8 + high;
      bit += 8 + high;
      continue;
    }
    // A match: reload unless the whole token is held.
    if (held < 49) w = window.at(bit);
    held = 0;

    const Match match = decode_match<Rdp5>(w);
    if (match.length == 0) return invalid_length();
    bit += match.bits;
    if (position + match.length - 1 > history_size - 1) return overflow();
    copy_from_history(history, history_size, position, match.offset, match.length);
    position += match.length;
  }
  return position;
}

}  // namespace

BulkResult<std::span<const std::uint8_t>> MppcContext::decompress(std::span<const std::uint8_t> input,
                                                                  std::uint8_t flags) {
  std::uint8_t* history = history_.get();
  if (flags & kPacketAtFront) history_offset_ = 0;
  if (flags & kPacketFlushed) {
    history_offset_ = 0;
    std::memset(history, 0, history_size_);
  }
  if (!(flags & kPacketCompressed)) return input;

  const std::size_t start = history_offset_;
  const BulkResult<std::size_t> end = rdp5_ ? decode_tokens<true>(input, history, history_size_, start)
                                            : decode_tokens<false>(input, history, history_size_, start);
  if (!end) return std::unexpected(end.error());
  history_offset_ = *end;
  return std::span<const std::uint8_t>(history + start, *end - start);
}

}  // namespace tessel::bulk
