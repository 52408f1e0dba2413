// The receive buffer of a framed reader: bytes are appended at the back and whole PDUs are split
// off the front as shared, immutable blocks without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tessel/core/cursor.hpp"

namespace tessel::async {

// An immutable view into a shared block; keeps the block alive.
class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::shared_ptr<const std::uint8_t> data, std::size_t size) : data_(std::move(data)), size_(size) {}

  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  core::Bytes bytes() const { return core::Bytes(data_.get(), size_); }
  operator core::Bytes() const { return bytes(); }
  std::vector<std::uint8_t> to_vec() const { return std::vector<std::uint8_t>(data(), data() + size_); }

 private:
  std::shared_ptr<const std::uint8_t> data_;
  std::size_t size_ = 0;
};

class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(core::Bytes initial);

  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  // Bytes allocated from the first held byte on.
  std::size_t capacity() const { return total_ - start_; }
  std::size_t spare_capacity() const { return capacity() - len_; }

  core::Bytes data() const { return core::Bytes(storage_.get() + start_, len_); }
  // Room behind the held bytes; `commit` makes what was written there part of the buffer.
  core::MutBytes spare() { return core::MutBytes(storage_.get() + start_ + len_, spare_capacity()); }
  void commit(std::size_t n);

  // Makes room for at least `additional` bytes behind the held ones.
  void reserve(std::size_t additional);

  // Hands out the first n held bytes (n <= size()).
  SharedBytes split_to(std::size_t n);

  // Takes every held byte out, leaving the buffer empty.
  std::vector<std::uint8_t> take_all();

 private:
  std::shared_ptr<std::uint8_t[]> storage_;
  std::size_t total_ = 0;
  std::size_t start_ = 0;
  std::size_t len_ = 0;
};

}  // namespace tessel::async
