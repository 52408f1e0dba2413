#include "tessel/bulk/mppc.hpp"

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

// A copy offset after the 11 prefix and the bits it took; every bit pattern decodes. `window` holds
// the token's bits from bit 63 down.
struct CopyOffset {
  std::uint32_t value;
  std::uint32_t bits;
};

inline CopyOffset read_copy_offset_rdp5(std::uint64_t window) {
  const auto top = static_cast<std::uint32_t>(window >> 32);
  if ((top >> 27) == 0x1F) return {(top >> 21) & 0x3F, 11};
  if ((top >> 27) == 0x1E) return {((top >> 19) & 0xFF) + 64, 13};
  if ((top >> 28) == 0xE) return {((top >> 17) & 0x7FF) + 320, 15};
  return {((top >> 13) & 0xFFFF) + 2368, 19};  // 110
}

inline CopyOffset read_copy_offset_rdp4(std::uint64_t window) {
  const auto top = static_cast<std::uint32_t>(window >> 32);
  if ((top >> 28) == 0xF) return {(top >> 22) & 0x3F, 10};
  if ((top >> 28) == 0xE) return {((top >> 20) & 0xFF) + 64, 12};
  return {((top >> 16) & 0x1FFF) + 320, 16};  // 110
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
      std::memcpy(&word, data_ + byte, 8);
      if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    } else {
      for (std::size_t i = 0; i < 8 && byte + i < size_; ++i) word |= std::uint64_t{data_[byte + i]} << (56 - 8 * i);
    }
    return word << (bit & 7);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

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

  // Length of match: n leading 1s (n >= 1), a 0, then n + 1 bits added to 2^(n + 1). A whole token
  // (at most 19 + 30 bits) fits in one window.
  const std::uint32_t max_length_ones = rdp5_ ? 14 : 11;
  const std::size_t start = history_offset_;
  std::size_t position = start;
  const MsbWindow window(input);
  const std::size_t total_bits = input.size() > SIZE_MAX / 8 ? SIZE_MAX : input.size() * 8;
  std::size_t bit = 0;

  // `w` holds the next `held` bits of the stream from bit 63 down; literals are taken from it
  // until it runs short, and a match starts from a full window.
  std::uint64_t w = 0;
  std::uint32_t held = 0;
  while (bit + 8 <= total_bits) {
    if (position > history_size_ - 1) return std::unexpected(BulkError::history_buffer_overflow());

    if (held < 9) {
      w = window.at(bit);
      held = 57;
    }
    if ((w >> 62) != 3) {
      // 0 and seven bits, or 10 and seven bits with the top bit set.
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

    const CopyOffset offset = rdp5_ ? read_copy_offset_rdp5(w) : read_copy_offset_rdp4(w);
    w <<= offset.bits;
    std::uint32_t token_bits = offset.bits;

    std::size_t length = 0;
    if ((w >> 63) == 0) {
      length = 3;
      token_bits += 1;
    } else {
      const auto ones = static_cast<std::uint32_t>(std::countl_one(static_cast<std::uint32_t>(w >> 32)));
      if (ones > max_length_ones) {
        return std::unexpected(BulkError::invalid_compressed_data("invalid LengthOfMatch encoding"));
      }
      const std::uint32_t extra_bits = ones + 1;
      const std::uint64_t extra = (w << (ones + 1)) >> (64 - extra_bits);
      length = (std::size_t{1} << extra_bits) + extra;
      token_bits += ones + 1 + extra_bits;
    }
    bit += token_bits;

    if (position + length - 1 > history_size_ - 1) return std::unexpected(BulkError::history_buffer_overflow());

    std::size_t source = (position - offset.value) & history_mask_;
    if (source + length <= history_size_) {
      copy_match_in_slack(history + position, history + source, length);
    } else {
      // A source that wraps past the end of the history: byte by byte.
      for (std::size_t i = 0; i < length; ++i) {
        history[position + i] = history[source];
        source = (source + 1) & history_mask_;
      }
    }
    position += length;
  }

  history_offset_ = position;
  return std::span<const std::uint8_t>(history + start, position - start);
}

}  // namespace tessel::bulk
