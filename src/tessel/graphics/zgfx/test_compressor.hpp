// A small ZGFX compressor for tests, benchmarks and fixtures; not part of the library. Greedy
// matching with one hash slot per 4-byte prefix over everything compressed so far (within the
// 2,500,000-byte history), so matches reach back into earlier messages as a server's do.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tessel/graphics/zgfx/token_table.hpp"
#include "tessel/graphics/zgfx/zgfx.hpp"

namespace tessel::graphics::zgfx::testing {

class BitWriter {
 public:
  void put(std::uint64_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;) {
      current_ = static_cast<std::uint8_t>((current_ << 1) | ((value >> i) & 1));
      if (++filled_ == 8) flush_byte();
    }
  }
  void align() {
    if (filled_ != 0) put(0, 8 - filled_);
  }
  void put_bytes(std::span<const std::uint8_t> bytes) {
    align();
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  // The stream bytes followed by the byte that counts the unused bits of the last one.
  std::vector<std::uint8_t> finish() {
    const auto unused = static_cast<std::uint8_t>(filled_ == 0 ? 0 : 8 - filled_);
    align();
    out_.push_back(unused);
    return std::move(out_);
  }

 private:
  void flush_byte() {
    out_.push_back(current_);
    current_ = 0;
    filled_ = 0;
  }
  std::vector<std::uint8_t> out_;
  std::uint8_t current_ = 0;
  unsigned filled_ = 0;
};

class Compressor {
 public:
  Compressor() : hash_(1u << 16, kNone) {}

  // One segment's data (without its header byte), compressed.
  std::vector<std::uint8_t> compress_segment(std::span<const std::uint8_t> input) {
    BitWriter bits;
    const std::size_t base = seen_.size();
    seen_.insert(seen_.end(), input.begin(), input.end());
    std::size_t i = 0;
    while (i < input.size()) {
      const std::size_t at = base + i;
      std::size_t best_len = 0, best_dist = 0;
      if (i + 4 <= input.size()) {
        const std::uint32_t h = hash(at);
        const std::size_t candidate = hash_[h];
        hash_[h] = at;
        if (candidate != kNone && at - candidate <= kHistorySize) {
          std::size_t len = 0;
          const std::size_t limit = std::min<std::size_t>(input.size() - i, 65535);
          while (len < limit && seen_[candidate + len] == seen_[at + len]) ++len;
          if (len >= 3) {
            best_len = len;
            best_dist = at - candidate;
          }
        }
      }
      if (best_len >= 3) {
        put_match(bits, best_dist, best_len);
        for (std::size_t k = 1; k < best_len && i + k + 4 <= input.size(); k += 2) hash_[hash(at + k)] = at + k;
        i += best_len;
      } else {
        put_literal(bits, input[i]);
        ++i;
      }
    }
    return bits.finish();
  }

  // A single-segment message, compressed.
  std::vector<std::uint8_t> compress_message(std::span<const std::uint8_t> input) {
    std::vector<std::uint8_t> out{0xE0, 0x24};
    const auto data = compress_segment(input);
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }

  // A multipart message with compressed segments of at most `segment_size` input bytes.
  std::vector<std::uint8_t> compress_multipart(std::span<const std::uint8_t> input, std::size_t segment_size = 65535) {
    std::vector<std::uint8_t> out{0xE1};
    const std::size_t count = (input.size() + segment_size - 1) / segment_size;
    put_le(out, count, 2);
    put_le(out, input.size(), 4);
    for (std::size_t at = 0; at < input.size(); at += segment_size) {
      const auto data = compress_segment(input.subspan(at, std::min(segment_size, input.size() - at)));
      put_le(out, data.size() + 1, 4);
      out.push_back(0x24);
      out.insert(out.end(), data.begin(), data.end());
    }
    return out;
  }

  // Records bytes sent raw (an uncompressed segment), so later matches may refer to them.
  void note_raw(std::span<const std::uint8_t> input) {
    for (std::size_t i = 0; i < input.size(); ++i) {
      seen_.push_back(input[i]);
      if (i + 4 <= input.size()) hash_[hash(seen_.size() - 1)] = seen_.size() - 1;
    }
  }

  static void put_literal(BitWriter& bits, std::uint8_t byte) {
    for (const Token& t : token_table()) {
      if (t.kind == Token::Kind::Literal && t.literal_value == byte) {
        bits.put(t.prefix, t.prefix_length);
        return;
      }
    }
    bits.put(0, 1);
    bits.put(byte, 8);
  }

  static void put_match(BitWriter& bits, std::size_t distance, std::size_t length) {
    for (const Token& t : token_table()) {
      if (t.kind == Token::Kind::Match && distance >= t.distance_base &&
          distance - t.distance_base < (std::size_t{1} << t.distance_value_size)) {
        bits.put(t.prefix, t.prefix_length);
        bits.put(distance - t.distance_base, t.distance_value_size);
        break;
      }
    }
    if (length == 3) {
      bits.put(0, 1);
      return;
    }
    unsigned width = 2;
    while ((std::size_t{1} << (width + 1)) <= length) ++width;
    bits.put((std::uint64_t{1} << (width - 1)) - 1, width - 1);  // width - 1 ones
    bits.put(0, 1);
    bits.put(length - (std::size_t{1} << width), width);
  }

  // An unencoded run: distance 0, a 15-bit length, then the bytes from the next byte boundary.
  static void put_run(BitWriter& bits, std::span<const std::uint8_t> bytes) {
    bits.put(0b10001, 5);
    bits.put(0, 5);
    bits.put(bytes.size(), 15);
    bits.put_bytes(bytes);
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  std::uint32_t hash(std::size_t at) const {
    std::uint32_t v = std::uint32_t{seen_[at]} | std::uint32_t{seen_[at + 1]} << 8 |
                      std::uint32_t{seen_[at + 2]} << 16 | std::uint32_t{seen_[at + 3]} << 24;
    return (v * 2654435761u) >> 16;
  }
  static void put_le(std::vector<std::uint8_t>& out, std::size_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  std::vector<std::uint8_t> seen_;
  std::vector<std::size_t> hash_;
};

}  // namespace tessel::graphics::zgfx::testing
