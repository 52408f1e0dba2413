#include "tessel/core/zeroed_bytes.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace tessel::core {

namespace {

// From this size on a buffer is mapped: below it the allocator's own zeroing is cheap.
constexpr std::size_t kMapFrom = 256 * 1024;

}  // namespace

ZeroedBytes ZeroedBytes::try_allocate(std::size_t size) noexcept {
  ZeroedBytes out;
  if (size == 0) return out;
  if (size >= kMapFrom) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return out;
    out.data_ = static_cast<std::uint8_t*>(p);
    out.mapped_ = true;
  } else {
    out.data_ = static_cast<std::uint8_t*>(std::calloc(size, 1));
    if (out.data_ == nullptr) return out;
  }
  out.size_ = size;
  return out;
}

ZeroedBytes::ZeroedBytes(std::size_t size) : ZeroedBytes(try_allocate(size)) {
  if (size_ != size) throw std::bad_alloc();
}

ZeroedBytes::ZeroedBytes(const ZeroedBytes& other) : ZeroedBytes() {
  if (other.size_ == 0) return;
  *this = ZeroedBytes(other.size_);
  std::memcpy(data_, other.data_, size_);
}

ZeroedBytes& ZeroedBytes::operator=(const ZeroedBytes& other) {
  if (this != &other) *this = ZeroedBytes(other);
  return *this;
}

ZeroedBytes::ZeroedBytes(ZeroedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

ZeroedBytes& ZeroedBytes::operator=(ZeroedBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

ZeroedBytes::~ZeroedBytes() { release(); }

void ZeroedBytes::release() noexcept {
  if (data_ == nullptr) return;
  if (mapped_)
    ::munmap(data_, size_);
  else
    std::free(data_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

}  // namespace tessel::core
