/*
 * Keeps received bytes in one shared allocation, the held ones from start_ on and free room behind
 * them. Splitting moves the front forward without copying, so the room in front is reused only
 * when reserve slides the bytes down.
 */
#include "tessel/async/byte_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace tessel::async {

ByteBuffer::ByteBuffer(core::Bytes initial) {
  if (initial.empty()) return;
  reserve(initial.size());
  std::memcpy(spare().data(), initial.data(), initial.size());
  commit(initial.size());
}

void ByteBuffer::commit(std::size_t n) { len_ += std::min(n, spare_capacity()); }

void ByteBuffer::reserve(std::size_t additional) {
  if (spare_capacity() >= additional) return;
  const bool unique = storage_.use_count() == 1;
  // Blocks handed out still point into the storage, so it is reused only when nobody else holds it.
  if (unique && total_ - len_ >= additional) {
    if (len_ > 0) std::memmove(storage_.get(), storage_.get() + start_, len_);
    start_ = 0;
    return;
  }
  // With blocks still out, total_ 100, start_ 60, len_ 10 and additional 50 give max(60, 80), so
  // 80 bytes.
  const std::size_t wanted = std::max(len_ + additional, 2 * capacity());
  std::shared_ptr<std::uint8_t[]> fresh(new std::uint8_t[wanted]);
  if (len_ > 0) std::memcpy(fresh.get(), storage_.get() + start_, len_);
  storage_ = std::move(fresh);
  total_ = wanted;
  start_ = 0;
}

SharedBytes ByteBuffer::split_to(std::size_t n) {
  n = std::min(n, len_);
  if (n == 0) return SharedBytes();
  // Shares ownership of the whole storage while pointing at start_, which raises the count reserve
  // checks.
  SharedBytes out(std::shared_ptr<const std::uint8_t>(storage_, storage_.get() + start_), n);
  start_ += n;
  len_ -= n;
  return out;
}

std::vector<std::uint8_t> ByteBuffer::take_all() {
  std::vector<std::uint8_t> out(data().begin(), data().end());
  start_ += len_;
  len_ = 0;
  return out;
}

}  // namespace tessel::async
