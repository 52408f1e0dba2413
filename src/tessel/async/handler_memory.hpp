// Memory for asynchronous operations that run over and over (a transport's reads and writes, the
// wake-ups of its coroutines), reused instead of allocated for each one.
//
// Asio and Beast allocate an operation's state, and every type-erased handler on the way down a
// stack of streams, through the handler's associated allocator. Asio's own recycling allocator
// keeps two blocks per thread; a read through a gateway tunnel has more than that in flight at once
// (the erased handler at each layer, the socket's operation, the timers that wake the other
// coroutines), so most of them would still go to the heap. `HandlerAllocator` keeps up to
// `kHandlerCacheBlocks` freed blocks per thread and hands them out again to any request they fit.
//
// Bind it to a completion token with `recycled(token)`, or to a handler about to be type-erased
// with `recycled_handler(handler)` (a handler that brings an allocator of its own keeps it).
#pragma once

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace tessel::async {

inline constexpr std::size_t kHandlerCacheBlocks = 16;

namespace detail {

// The calling thread's free blocks. Each block starts with a header that holds its usable size.
class HandlerCache {
 public:
  static constexpr std::size_t kHeader = alignof(std::max_align_t);
  static constexpr std::size_t kGranule = 64;
  // Larger requests are not kept: they are rare, and a cached block that large would be held for
  // the thread's lifetime.
  static constexpr std::size_t kLargest = 4096;

  ~HandlerCache() {
    for (void*& block : blocks_) {
      ::operator delete(block);
      block = nullptr;
    }
    gone_ = true;
  }

  static void* allocate(std::size_t size) {
    if (size <= kLargest && !gone_) {
      HandlerCache& cache = instance();
      for (void*& block : cache.blocks_) {
        if (block != nullptr && capacity(block) >= size) {
          void* out = block;
          block = nullptr;
          return static_cast<std::byte*>(out) + kHeader;
        }
      }
    }
    const std::size_t capacity = (size + kGranule - 1) / kGranule * kGranule;
    void* block = ::operator new(kHeader + capacity);
    *static_cast<std::size_t*>(block) = capacity;
    return static_cast<std::byte*>(block) + kHeader;
  }

  static void deallocate(void* pointer) {
    void* block = static_cast<std::byte*>(pointer) - kHeader;
    if (capacity(block) <= kLargest && !gone_) {
      HandlerCache& cache = instance();
      for (void*& slot : cache.blocks_) {
        if (slot == nullptr) {
          slot = block;
          return;
        }
      }
    }
    ::operator delete(block);
  }

 private:
  static std::size_t capacity(void* block) { return *static_cast<std::size_t*>(block); }

  static HandlerCache& instance() {
    thread_local HandlerCache cache;
    return cache;
  }

  void* blocks_[kHandlerCacheBlocks] = {};
  // Set once the thread's cache is destroyed: an operation destroyed later on the same thread (a
  // static io_context torn down at exit) frees its memory directly.
  static inline thread_local bool gone_ = false;
};

}  // namespace detail

template <class T>
class HandlerAllocator {
 public:
  using value_type = T;

  HandlerAllocator() noexcept = default;
  template <class U>
  HandlerAllocator(const HandlerAllocator<U>&) noexcept {}  // NOLINT: allocators convert implicitly

  T* allocate(std::size_t n) {
    if constexpr (alignof(T) > detail::HandlerCache::kHeader) {
      return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    } else {
      return static_cast<T*>(detail::HandlerCache::allocate(n * sizeof(T)));
    }
  }

  void deallocate(T* pointer, std::size_t n) noexcept {
    if constexpr (alignof(T) > detail::HandlerCache::kHeader) {
      ::operator delete(pointer, n * sizeof(T), std::align_val_t(alignof(T)));
    } else {
      detail::HandlerCache::deallocate(pointer);
    }
  }

  template <class U>
  bool operator==(const HandlerAllocator<U>&) const noexcept {
    return true;
  }
};

// `token` with the allocator bound: the handler it makes allocates through the thread's cache.
template <class Token>
auto recycled(Token&& token) {
  return boost::asio::bind_allocator(HandlerAllocator<void>(), std::forward<Token>(token));
}

// `handler` itself when it has an allocator of its own, else `handler` with the cache's.
template <class Handler>
auto recycled_handler(Handler handler) {
  if constexpr (std::is_same_v<boost::asio::associated_allocator_t<Handler>, std::allocator<void>>) {
    return boost::asio::bind_allocator(HandlerAllocator<void>(), std::move(handler));
  } else {
    return handler;
  }
}

}  // namespace tessel::async
