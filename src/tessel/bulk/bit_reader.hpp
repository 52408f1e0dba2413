// Most-significant-bit-first reader over compressed input.
//
// Keeps 64 bits ready (the accumulator and a prefetch word) and touches the input once per 32
// bits. Reads past the end of the input yield zero bits; callers bound their loop with
// `remaining_bits()`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace tessel::bulk {

class BitStreamReader {
 public:
  explicit BitStreamReader(std::span<const std::uint8_t> data)
      : data_(data),
        total_bits_(data.size() > std::numeric_limits<std::size_t>::max() / 8 ? std::numeric_limits<std::size_t>::max()
                                                                              : data.size() * 8),
        accumulator_(load_word(0)),
        prefetch_(load_word(4)) {}

  // The next 32 bits, the next one in bit 31.
  std::uint32_t peek32() const { return accumulator_; }

  // Consumes `n` bits, 0 to 31.
  void shift(std::uint32_t n) {
    if (n == 0) return;
    accumulator_ = (accumulator_ << n) | (prefetch_ >> (32 - n));
    prefetch_ <<= n;
    bits_consumed_ += n;
    bit_offset_ += n;
    if (bit_offset_ >= 32) {
      bit_offset_ -= 32;
      word_index_ += 4;
      prefetch_ = load_word(word_index_ + 4);
      if (bit_offset_ != 0) {
        accumulator_ |= prefetch_ >> (32 - bit_offset_);
        prefetch_ <<= bit_offset_;
      }
    }
  }

  std::size_t remaining_bits() const { return bits_consumed_ >= total_bits_ ? 0 : total_bits_ - bits_consumed_; }

 private:
  // Big-endian word at `index`, missing bytes as zero.
  std::uint32_t load_word(std::size_t index) const {
    if (index < data_.size() && data_.size() - index >= 4) {
      const std::uint8_t* p = data_.data() + index;
      return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    }
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      word <<= 8;
      if (index < data_.size() && i < data_.size() - index) word |= data_[index + i];
    }
    return word;
  }

  std::span<const std::uint8_t> data_;
  std::size_t word_index_ = 0;
  std::size_t bits_consumed_ = 0;
  std::size_t total_bits_;
  std::uint32_t bit_offset_ = 0;
  std::uint32_t accumulator_;
  std::uint32_t prefetch_;
};

}  // namespace tessel::bulk
