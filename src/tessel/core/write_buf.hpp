// A reusable output buffer: records are appended with `encode_buf`, and `filled()` is what is sent.
#pragma once

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessel/core/encode.hpp"

namespace tessel::core {

class WriteBuf {
 public:
  static constexpr std::size_t kRetainedCapacity = 16384;

  WriteBuf() = default;

  Bytes filled() const { return Bytes(inner_.data(), filled_); }
  std::size_t filled_len() const { return filled_; }
  std::size_t initialized_len() const { return inner_.size(); }
  std::size_t capacity() const { return inner_.capacity(); }

  // A writable region of n bytes starting at the filled mark, zero-filled the first time.
  MutBytes unfilled_to(std::size_t n) {
    if (inner_.size() < filled_ + n) inner_.resize(filled_ + n);
    return MutBytes(inner_.data() + filled_, n);
  }

  void reserve(std::size_t capacity) { inner_.reserve(capacity); }

  void advance(std::size_t n) { filled_ += n <= inner_.size() - filled_ ? n : inner_.size() - filled_; }

  void write_slice(Bytes bytes) {
    MutBytes dst = unfilled_to(bytes.size());
    if (!bytes.empty()) std::memcpy(dst.data(), bytes.data(), bytes.size());
    advance(bytes.size());
  }

  // Zeroes every byte the buffer holds and forgets the output: for a buffer that held secrets
  // (credentials in a Client Info PDU), where `clear` would leave them in memory.
  void wipe() {
    if (!inner_.empty()) explicit_bzero(inner_.data(), inner_.size());
    filled_ = 0;
  }

  // Forgets the output; gives back memory after an unusually large step.
  void clear() {
    filled_ = 0;
    if (inner_.capacity() > kRetainedCapacity) {
      std::size_t keep = inner_.size() > kRetainedCapacity ? inner_.size() : kRetainedCapacity;
      if (keep < inner_.capacity()) {
        std::vector<std::uint8_t> smaller;
        smaller.reserve(keep);
        smaller.assign(inner_.begin(), inner_.end());
        inner_.swap(smaller);
      }
    }
  }

 private:
  std::vector<std::uint8_t> inner_;
  std::size_t filled_ = 0;
};

// Appends a record to the buffer; returns the bytes written. On failure `filled` is unchanged.
template <Encode T>
EncodeResult<std::size_t> encode_buf(const T& record, WriteBuf& buf) {
  MutBytes region = buf.unfilled_to(record.size());
  WriteCursor cursor(region);
  TESSEL_TRY(record.encode(cursor));
  buf.advance(cursor.pos());
  return cursor.pos();
}

}  // namespace tessel::core
