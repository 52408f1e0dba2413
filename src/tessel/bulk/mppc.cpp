#include "tessel/bulk/mppc.hpp"

#include <bit>
#include <cstring>

#include "tessel/bulk/bit_reader.hpp"
#include "tessel/bulk/flags.hpp"

namespace tessel::bulk {

MppcContext::MppcContext(std::uint32_t level) : history_(new std::uint8_t[kMaxHistorySize]()) {
  set_compression_level(level);
}

void MppcContext::set_compression_level(std::uint32_t level) {
  rdp5_ = level >= 1;
  history_size_ = rdp5_ ? 65536 : 8192;
  history_mask_ = history_size_ - 1;
}

namespace {

// A copy offset after the 11 prefix and the bits it took; every bit pattern decodes.
struct CopyOffset {
  std::uint32_t value;
  std::uint32_t bits;
};

inline CopyOffset read_copy_offset_rdp5(std::uint32_t acc) {
  if ((acc >> 27) == 0x1F) return {(acc >> 21) & 0x3F, 11};
  if ((acc >> 27) == 0x1E) return {((acc >> 19) & 0xFF) + 64, 13};
  if ((acc >> 28) == 0xE) return {((acc >> 17) & 0x7FF) + 320, 15};
  return {((acc >> 13) & 0xFFFF) + 2368, 19};  // 110
}

inline CopyOffset read_copy_offset_rdp4(std::uint32_t acc) {
  if ((acc >> 28) == 0xF) return {(acc >> 22) & 0x3F, 10};
  if ((acc >> 28) == 0xE) return {((acc >> 20) & 0xFF) + 64, 12};
  return {((acc >> 16) & 0x1FFF) + 320, 16};  // 110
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

  // Length of match: n leading 1s (n >= 1), a 0, then n + 1 bits added to 2^(n + 1).
  const std::uint32_t max_length_ones = rdp5_ ? 14 : 11;
  const std::size_t start = history_offset_;
  std::size_t position = start;
  BitStreamReader reader(input);

  while (reader.remaining_bits() >= 8) {
    if (position > history_size_ - 1) return std::unexpected(BulkError::history_buffer_overflow());

    std::uint32_t acc = reader.peek32();
    if ((acc & 0x80000000u) == 0) {
      history[position++] = static_cast<std::uint8_t>(acc >> 24);
      reader.shift(8);
      continue;
    }
    if ((acc & 0xC0000000u) == 0x80000000u) {
      history[position++] = static_cast<std::uint8_t>(((acc >> 23) & 0x7F) | 0x80);
      reader.shift(9);
      continue;
    }

    const CopyOffset offset = rdp5_ ? read_copy_offset_rdp5(acc) : read_copy_offset_rdp4(acc);
    reader.shift(offset.bits);

    acc = reader.peek32();
    std::size_t length = 0;
    if ((acc & 0x80000000u) == 0) {
      length = 3;
      reader.shift(1);
    } else {
      const auto ones = static_cast<std::uint32_t>(std::countl_one(acc));
      if (ones > max_length_ones) {
        return std::unexpected(BulkError::invalid_compressed_data("invalid LengthOfMatch encoding"));
      }
      const std::uint32_t extra_bits = ones + 1;
      const std::uint32_t extra = (acc << (ones + 1)) >> (32 - extra_bits);
      length = (std::size_t{1} << extra_bits) + extra;
      reader.shift(ones + 1 + extra_bits);
    }

    if (position + length - 1 > history_size_ - 1) return std::unexpected(BulkError::history_buffer_overflow());

    std::size_t source = (position - offset.value) & history_mask_;
    if ((source + length <= position || source >= position) && source + length <= history_size_) {
      // No byte of the source is written before it is read.
      std::memmove(history + position, history + source, length);
    } else {
      // Overlapping or wrapping source: byte by byte, so a short offset repeats what was just written.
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
