// Byte cursors over borrowed input and output.
//
// The plain reads and writes expect the caller to have checked the room first (`require_remaining`
// or an equivalent length test); they never touch memory outside the span: a read past the end
// yields zeros and moves to the end, a write past the end is dropped.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>

#include "tessel/core/error.hpp"

namespace tessel::core {

using Bytes = std::span<const std::uint8_t>;
using MutBytes = std::span<std::uint8_t>;

class ReadCursor {
 public:
  constexpr ReadCursor() = default;
  constexpr explicit ReadCursor(Bytes inner) : inner_(inner) {}

  std::size_t pos() const { return pos_; }
  std::size_t len() const { return inner_.size(); }
  std::size_t remaining() const { return inner_.size() - pos_; }
  bool is_empty() const { return pos_ >= inner_.size(); }
  Bytes inner() const { return inner_; }
  // The bytes not read yet, without moving.
  Bytes peek_remaining() const { return inner_.subspan(pos_); }

  template <std::size_t N>
  std::array<std::uint8_t, N> read_array() {
    std::array<std::uint8_t, N> out{};
    if (remaining() < N) {
      pos_ = inner_.size();
      return out;
    }
    std::memcpy(out.data(), inner_.data() + pos_, N);
    pos_ += N;
    return out;
  }

  std::uint8_t read_u8() {
    if (pos_ >= inner_.size()) return 0;
    return inner_[pos_++];
  }
  std::uint16_t read_u16() { return load_le<std::uint16_t>(); }
  std::uint32_t read_u32() { return load_le<std::uint32_t>(); }
  std::uint64_t read_u64() { return load_le<std::uint64_t>(); }
  std::int16_t read_i16() { return static_cast<std::int16_t>(read_u16()); }
  std::int32_t read_i32() { return static_cast<std::int32_t>(read_u32()); }
  std::int64_t read_i64() { return static_cast<std::int64_t>(read_u64()); }
  std::uint16_t read_u16_be() { return std::byteswap(load_le<std::uint16_t>()); }
  std::uint32_t read_u32_be() { return std::byteswap(load_le<std::uint32_t>()); }

  // n bytes borrowed from the input (fewer if the input ends first).
  Bytes read_slice(std::size_t n) {
    n = n <= remaining() ? n : remaining();
    Bytes out = inner_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  Bytes read_remaining() { return read_slice(remaining()); }
  void advance(std::size_t n) { pos_ += n <= remaining() ? n : remaining(); }
  // Moves the position back by n bytes (for decoders that look ahead).
  void rewind(std::size_t n) { pos_ -= n <= pos_ ? n : pos_; }

  std::expected<std::uint8_t, NotEnoughBytesError> try_read_u8() {
    if (remaining() < 1) return std::unexpected(NotEnoughBytesError{remaining(), 1});
    return read_u8();
  }
  std::expected<std::uint16_t, NotEnoughBytesError> try_read_u16() {
    if (remaining() < 2) return std::unexpected(NotEnoughBytesError{remaining(), 2});
    return read_u16();
  }
  std::expected<std::uint32_t, NotEnoughBytesError> try_read_u32() {
    if (remaining() < 4) return std::unexpected(NotEnoughBytesError{remaining(), 4});
    return read_u32();
  }
  std::expected<std::uint8_t, NotEnoughBytesError> try_peek_u8() const {
    if (remaining() < 1) return std::unexpected(NotEnoughBytesError{remaining(), 1});
    return inner_[pos_];
  }

 private:
  template <class T>
  T load_le() {
    if (remaining() < sizeof(T)) {
      pos_ = inner_.size();
      return 0;
    }
    T v;
    std::memcpy(&v, inner_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
  }

  Bytes inner_{};
  std::size_t pos_ = 0;
};

class WriteCursor {
 public:
  explicit WriteCursor(MutBytes inner) : inner_(inner) {}

  std::size_t pos() const { return pos_; }
  std::size_t len() const { return inner_.size(); }
  std::size_t remaining() const { return inner_.size() - pos_; }
  // The bytes written so far.
  Bytes written() const { return Bytes(inner_.data(), pos_); }
  MutBytes inner() { return inner_; }

  template <std::size_t N>
  void write_array(const std::array<std::uint8_t, N>& bytes) {
    write_slice(Bytes(bytes));
  }
  void write_u8(std::uint8_t v) {
    if (pos_ < inner_.size()) inner_[pos_++] = v;
  }
  void write_u16(std::uint16_t v) { store_le(v); }
  void write_u32(std::uint32_t v) { store_le(v); }
  void write_u64(std::uint64_t v) { store_le(v); }
  void write_i16(std::int16_t v) { store_le(static_cast<std::uint16_t>(v)); }
  void write_i32(std::int32_t v) { store_le(static_cast<std::uint32_t>(v)); }
  void write_i64(std::int64_t v) { store_le(static_cast<std::uint64_t>(v)); }
  void write_u16_be(std::uint16_t v) { store_le(std::byteswap(v)); }
  void write_u32_be(std::uint32_t v) { store_le(std::byteswap(v)); }

  void write_slice(Bytes bytes) {
    std::size_t n = bytes.size() <= remaining() ? bytes.size() : remaining();
    if (n != 0) std::memcpy(inner_.data() + pos_, bytes.data(), n);
    pos_ += n;
  }
  // Writes n zero bytes (or up to the end).
  void write_zeros(std::size_t n) {
    n = n <= remaining() ? n : remaining();
    if (n != 0) std::memset(inner_.data() + pos_, 0, n);
    pos_ += n;
  }
  void advance(std::size_t n) { pos_ += n <= remaining() ? n : remaining(); }

 private:
  template <class T>
  void store_le(T v) {
    if (remaining() < sizeof(T)) {
      pos_ = inner_.size();
      return;
    }
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    std::memcpy(inner_.data() + pos_, &v, sizeof(T));
    pos_ += sizeof(T);
  }

  MutBytes inner_;
  std::size_t pos_ = 0;
};

// The room check every codec makes before a fixed-size part: NotEnoughBytes of the error type of
// the cursor's direction, with the bytes left, the bytes needed and the position of the check.
inline std::expected<void, DecodeError> require_remaining(const char* context, const ReadCursor& cursor,
                                                          std::size_t needed, Loc loc = Loc::current()) {
  if (cursor.remaining() < needed)
    return std::unexpected(not_enough_bytes_err<DecodeError>(context, cursor.remaining(), needed, cursor.pos(), loc));
  return {};
}

inline std::expected<void, EncodeError> require_remaining(const char* context, const WriteCursor& cursor,
                                                          std::size_t needed, Loc loc = Loc::current()) {
  if (cursor.remaining() < needed)
    return std::unexpected(not_enough_bytes_err<EncodeError>(context, cursor.remaining(), needed, cursor.pos(), loc));
  return {};
}

}  // namespace tessel::core
