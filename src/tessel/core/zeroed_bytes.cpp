#include "tessel/core/zeroed_bytes.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "tessel/core/page_warmer.hpp"

namespace tessel::core {

namespace {

// From this size on a buffer is mapped: below it the allocator's own zeroing is cheap.
constexpr std::size_t kMapFrom = 256 * 1024;
// The large pages of x86-64 and of arm64 with 4 KiB pages.
constexpr std::size_t kLargePage = 2 * 1024 * 1024;

std::uint8_t* map(std::size_t size) noexcept {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

// `length` bytes (a multiple of the large page) on a large-page boundary, with the system asked to
// back them with large pages. Null when the memory cannot be had.
std::uint8_t* map_large(std::size_t length) noexcept {
  if (length > ~std::size_t{0} - kLargePage) return nullptr;
  // Map one large page more and cut the unaligned ends off.
  std::uint8_t* raw = map(length + kLargePage);
  if (raw == nullptr) return nullptr;
  const auto address = reinterpret_cast<std::uintptr_t>(raw);
  const std::size_t head = (kLargePage - address % kLargePage) % kLargePage;
  if (head != 0) ::munmap(raw, head);
  ::munmap(raw + head + length, kLargePage - head);
  std::uint8_t* p = raw + head;
#ifdef MADV_HUGEPAGE
  // Only advice: without large pages the buffer works the same.
  (void)::madvise(p, length, MADV_HUGEPAGE);
#endif
  return p;
}

}  // namespace

ZeroedBytes ZeroedBytes::try_allocate(std::size_t size, PageSize pages) noexcept {
  ZeroedBytes out;
  if (size == 0) return out;
  if (pages == PageSize::Large && size >= kLargePage) {
    const std::size_t length = (size + kLargePage - 1) / kLargePage * kLargePage;
    if (length < size) return out;
    out.data_ = map_large(length);
    if (out.data_ == nullptr) return out;
    out.mapped_ = length;
  } else if (size >= kMapFrom) {
    out.data_ = map(size);
    if (out.data_ == nullptr) return out;
    out.mapped_ = size;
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
      mapped_(std::exchange(other.mapped_, 0)) {}

ZeroedBytes& ZeroedBytes::operator=(ZeroedBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

ZeroedBytes::~ZeroedBytes() { release(); }

void ZeroedBytes::release() noexcept {
  if (data_ == nullptr) return;
  if (mapped_ != 0)
    ::munmap(data_, mapped_);
  else
    std::free(data_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

void reserve_in_large_pages(std::vector<std::uint8_t>& buffer, std::size_t bytes) {
  if (buffer.capacity() >= bytes) return;
  buffer.reserve(bytes);
  // The pages holding what the buffer already has are touched, and stay as they are.
  advise_large_pages({buffer.data(), buffer.capacity()});
}

void advise_large_pages(std::span<const std::uint8_t> fresh) noexcept {
#ifdef MADV_HUGEPAGE
  const auto begin = reinterpret_cast<std::uintptr_t>(fresh.data());
  const std::uintptr_t end = begin + fresh.size();
  const std::uintptr_t first = (begin + kLargePage - 1) / kLargePage * kLargePage;
  const std::uintptr_t last = end / kLargePage * kLargePage;
  if (first < last) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)fresh;
#endif
}

bool populate_pages(std::span<const std::uint8_t> bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return false;
  const auto page = static_cast<std::uintptr_t>(page_size);
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t end = begin + bytes.size();
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = end / page * page;
  if (bytes.empty() || first >= last) return true;
  return ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) == 0;
#else
  (void)bytes;
  return false;
#endif
}

}  // namespace tessel::core
