#include "tessel/bulk/mppc.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <bit>
#include <cstring>

#include "tessel/bulk/flags.hpp"
#include "tessel/bulk/match_copy.hpp"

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

// The match token whose bits `w` holds from bit 63 down, its 11 prefix first (the copy-offset
// encodings include it). Each encoding is tested in turn: a branch the processor predicts lets it
// start on the next token before this one is decoded.
template <bool Rdp5>
[[gnu::always_inline]] inline Match decode_match(std::uint64_t w) {
  const auto top = static_cast<std::uint32_t>(w >> 32);
  std::uint32_t offset_bits;
  std::size_t offset;
  if constexpr (Rdp5) {
    if ((top >> 27) == 0x1F) {
      offset = (top >> 21) & 0x3F, offset_bits = 11;
    } else if ((top >> 27) == 0x1E) {
      offset = ((top >> 19) & 0xFF) + 64, offset_bits = 13;
    } else if ((top >> 28) == 0xE) {
      offset = ((top >> 17) & 0x7FF) + 320, offset_bits = 15;
    } else {
      offset = ((top >> 13) & 0xFFFF) + 2368, offset_bits = 19;
    }
  } else {
    if ((top >> 28) == 0xF) {
      offset = (top >> 22) & 0x3F, offset_bits = 10;
    } else if ((top >> 28) == 0xE) {
      offset = ((top >> 20) & 0xFF) + 64, offset_bits = 12;
    } else {
      offset = ((top >> 16) & 0x1FFF) + 320, offset_bits = 16;
    }
  }
  w <<= offset_bits;
  // Length of match: n leading 1s (n >= 1), a 0, then n + 1 bits added to 2^(n + 1); or a lone 0
  // for 3.
  if ((w >> 63) == 0) return Match{offset, 3, offset_bits + 1};
  const auto ones = static_cast<std::uint32_t>(std::countl_one(static_cast<std::uint32_t>(w >> 32)));
  if (ones > (Rdp5 ? 14u : 11u)) return Match{offset, 0, 0};
  const std::uint32_t extra_bits = ones + 1;
  const std::uint64_t extra = (w << (ones + 1)) >> (64 - extra_bits);
  return Match{offset, (std::size_t{1} << extra_bits) + extra, offset_bits + ones + 1 + extra_bits};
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

// Decodes `input` into the history from `position` on; returns the position after the last token.
// Compiled once for the baseline processor and once with BMI2 and LZCNT (see decode_tokens()).
template <bool Rdp5>
[[gnu::always_inline]] inline BulkResult<std::size_t> decode_tokens_body(std::span<const std::uint8_t> input,
                                                                         std::uint8_t* history,
                                                                         std::size_t history_size,
                                                                         std::size_t position) {
  const auto invalid_length = [] {
    return std::unexpected(BulkError::invalid_compressed_data("invalid LengthOfMatch encoding"));
  };
  const auto overflow = [] { return std::unexpected(BulkError::history_buffer_overflow()); };
  std::size_t bit = 0;

  // Far from both ends (two 8-byte windows of input at the next bit, room in the history for a run
  // of literals) tokens need none of the checks below but the match's own. `w` holds the 64 bits
  // from the next bit on: a whole match token (at most 19 + 30 bits) or a run of up to six
  // literals. The bits after them are loaded while the token decodes, so that moving to the next
  // token is a shift rather than a load.
  if (input.size() >= 16) {
    const std::uint8_t* data = input.data();
    const std::size_t fast_bits = (input.size() - 16) * 8;
    const std::size_t fast_position = history_size - 8;
    std::uint64_t w = load_msb_first(data);
    while (bit < fast_bits && position <= fast_position) {
      const std::size_t ahead_bit = bit + 64;
      const std::uint64_t ahead = load_msb_first(data + (ahead_bit >> 3)) << (ahead_bit & 7);
      std::uint32_t used = 0;
      if ((w >> 62) != 3) {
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
        if (match.length == 0) return invalid_length();
        if (position + match.length - 1 > history_size - 1) return overflow();
        if (match.offset >= 16 && match.offset <= position) {
          copy_match_far(history + position, history + position - match.offset, match.length);
        } else {
          copy_from_history(history, history_size, position, match.offset, match.length);
        }
        position += match.length;
        used = match.bits;
      }
      bit += used;
      w = (w << used) | (ahead >> (64 - used));
    }
  }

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

#if defined(__x86_64__)
bool has_bmi2_and_lzcnt() {
  if (!__builtin_cpu_supports("bmi") || !__builtin_cpu_supports("bmi2")) return false;
  // LZCNT is its own CPUID bit (extended leaf, ECX bit 5); without it the instruction runs as BSR.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & (1u << 5)) != 0;
}
#endif

#if defined(__x86_64__)
// The same for processors with BMI2 and LZCNT: shifts by a register that need not go through CL and
// a leading-zero count in one step, so that each token's bit count, which the next token waits for,
// is known a few cycles sooner.
template <bool Rdp5>
__attribute__((target("bmi,bmi2,lzcnt"))) BulkResult<std::size_t> decode_tokens_bmi2(
    std::span<const std::uint8_t> input, std::uint8_t* history, std::size_t history_size, std::size_t position) {
  return decode_tokens_body<Rdp5>(input, history, history_size, position);
}
#endif

template <bool Rdp5>
BulkResult<std::size_t> decode_tokens(std::span<const std::uint8_t> input, std::uint8_t* history,
                                      std::size_t history_size, std::size_t position) {
#if defined(__x86_64__)
  static const bool bmi2 = has_bmi2_and_lzcnt();
  if (bmi2) return decode_tokens_bmi2<Rdp5>(input, history, history_size, position);
#endif
  return decode_tokens_body<Rdp5>(input, history, history_size, position);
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
