// A fixed-size byte buffer that starts out as zeros without a pass that writes them.
//
// Large buffers (a desktop image, a compression history) are mapped straight from the system,
// whose fresh pages read as zeros and cost nothing until written: a buffer that is mostly
// overwritten before it is read, or never touched past its start, is not filled twice. Going to
// the system each time matters: memory the allocator hands back from its own free lists would
// have to be cleared by hand. Small buffers come from calloc.
//
// A buffer that will be written whole soon (a desktop image) may ask for large pages: one fault
// then brings in two megabytes instead of four kilobytes, which matters most on virtual machines,
// where every first touch of a small page is costly. The mapping is then rounded up to whole large
// pages; the system falls back to small pages where it has no large ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessel::core {

enum class PageSize { Small, Large };

class ZeroedBytes {
 public:
  ZeroedBytes() = default;
  // `size` zero bytes; throws std::bad_alloc when the memory cannot be had.
  explicit ZeroedBytes(std::size_t size);
  // `size` zero bytes, or an empty buffer when the memory cannot be had (and `size` is not 0).
  // Large pages are asked for only for mapped buffers of at least one large page.
  static ZeroedBytes try_allocate(std::size_t size, PageSize pages = PageSize::Small) noexcept;

  ZeroedBytes(const ZeroedBytes& other);
  ZeroedBytes& operator=(const ZeroedBytes& other);
  ZeroedBytes(ZeroedBytes&& other) noexcept;
  ZeroedBytes& operator=(ZeroedBytes&& other) noexcept;
  ~ZeroedBytes();

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* begin() { return data_; }
  std::uint8_t* end() { return data_ + size_; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

  operator std::span<std::uint8_t>() { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const { return {data_, size_}; }

 private:
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  // Bytes mapped from `data_` on (0: from calloc).
  std::size_t mapped_ = 0;
};

// Has the system back the pages lying wholly inside `bytes` now rather than at their first touch,
// without changing what they hold: safe while other threads read or write them. False where the
// system cannot (Linux before 5.14, memory it will not give); the pages then come at first touch.
bool populate_pages(std::span<const std::uint8_t> bytes) noexcept;

// Gives `buffer` room for `bytes` (as `reserve`) and asks the system to back the large pages lying
// wholly inside its new storage with large pages, before anything touches them: a buffer of many
// megabytes about to be written whole then takes a few faults instead of one per small page. Only
// advice, and only for new storage: where the system has no large pages the buffer works the same.
void reserve_in_large_pages(std::vector<std::uint8_t>& buffer, std::size_t bytes);

}  // namespace tessel::core
