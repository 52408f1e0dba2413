// A fixed-size byte ring: the history that ZGFX matches refer back into.
//
// Writes never fail and wrap at the end; a write longer than the ring keeps only its last `size`
// bytes. `read_with_offset` copies from `distance` bytes behind the write position without
// writing the ring; a length beyond the distance repeats the distance's bytes, which is the
// usual overlapping-match result.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tessel/core/zeroed_bytes.hpp"

namespace tessel::graphics::zgfx {

class FixedCircularBuffer {
 public:
  // The ring comes as fresh zero pages from the system, which cost nothing until written, so a
  // decoder that never sees a long stream never touches most of it. Unwritten history reads as
  // zeros. Throws std::bad_alloc when the memory cannot be had.
  explicit FixedCircularBuffer(std::size_t size) : size_(size == 0 ? 1 : size), buffer_(size_) {}
  FixedCircularBuffer(const FixedCircularBuffer&) = delete;
  FixedCircularBuffer& operator=(const FixedCircularBuffer&) = delete;
  FixedCircularBuffer(FixedCircularBuffer&&) noexcept = default;
  FixedCircularBuffer& operator=(FixedCircularBuffer&&) noexcept = default;

  std::size_t size() const { return size_; }
  std::size_t position() const { return position_; }

  // Stores the bytes from the write position onward; returns the number given.
  std::size_t write(std::span<const std::uint8_t> data) { return store(data, false); }

  // The same for bytes that are not expected to be read back soon (data a server sent
  // uncompressed): a long write goes past the caches, so that it costs one pass over memory
  // rather than a read and a write of every line of the ring.
  std::size_t write_streaming(std::span<const std::uint8_t> data) { return store(data, true); }

  void write_byte(std::uint8_t byte) {
    buffer_[position_] = byte;
    if (++position_ == size_) position_ = 0;
  }

  // The ring's bytes and the setting of its write position, for a decoder that keeps both in
  // registers across a run of single-byte writes and hands the position back when done.
  std::uint8_t* bytes() { return buffer_.data(); }
  void set_position(std::size_t position) { position_ = position % size_; }

  // Appends `length` bytes copied from `distance` bytes behind the write position. Fails with
  // "circular buffer offset {distance} exceeds buffer size {size}" when the distance is larger
  // than the ring.
  std::expected<void, std::string> read_with_offset(std::size_t distance, std::size_t length,
                                                    std::vector<std::uint8_t>& out) const {
    const std::size_t size = size_;
    if (distance > size)
      return std::unexpected("circular buffer offset " + std::to_string(distance) + " exceeds buffer size " +
                             std::to_string(size));
    if (length == 0) return {};
    const std::size_t start = (size + position_ - distance) % size;
    const std::size_t base = out.size();
    out.resize(base + length);
    std::uint8_t* dst = out.data() + base;
    if (distance == 0) {
      // Not a real match; repeat the byte at the write position.
      std::memset(dst, buffer_[start], length);
      return {};
    }
    // The first min(length, distance) bytes come from the ring (at most two pieces); the rest
    // repeat what was just copied.
    const std::size_t first = std::min(length, distance);
    const std::size_t head = std::min(first, size - start);
    std::memcpy(dst, buffer_.data() + start, head);
    if (first > head) std::memcpy(dst + head, buffer_.data(), first - head);
    for (std::size_t done = first; done < length;) {
      const std::size_t chunk = std::min(done, length - done);
      std::memcpy(dst + done, dst, chunk);
      done += chunk;
    }
    return {};
  }

 private:
  // Writes shorter than this stay in the caches: their lines are likely wanted again soon.
  static constexpr std::size_t kStreamingMinimum = 16384;

  std::size_t store(std::span<const std::uint8_t> data, bool streaming) {
    const std::size_t n = data.size();
    const std::size_t size = size_;
    std::size_t skip = 0;
    if (n > size) skip = n - size;
    std::size_t at = (position_ + skip % size) % size;
    std::size_t left = n - skip;
    const std::uint8_t* src = data.data() + skip;
    const bool stream = streaming && left >= kStreamingMinimum;
    while (left > 0) {
      const std::size_t chunk = std::min(left, size - at);
      if (stream)
        copy_streaming(buffer_.data() + at, src, chunk);
      else
        std::memcpy(buffer_.data() + at, src, chunk);
      src += chunk;
      left -= chunk;
      at = (at + chunk) % size;
    }
#if defined(__SSE2__)
    if (stream) _mm_sfence();
#endif
    position_ = (position_ + n % size) % size;
    return n;
  }

  // memcpy with non-temporal stores for the aligned middle.
  static void copy_streaming(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
#if defined(__SSE2__)
    const std::size_t head = std::min(n, (64 - reinterpret_cast<std::uintptr_t>(to) % 64) % 64);
    std::memcpy(to, from, head);
    std::size_t i = head;
    for (; i + 64 <= n; i += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 48), d);
    }
    std::memcpy(to + i, from + i, n - i);
#else
    std::memcpy(to, from, n);
#endif
  }

  std::size_t size_;
  core::ZeroedBytes buffer_;
  std::size_t position_ = 0;
};

}  // namespace tessel::graphics::zgfx
