// A vector that keeps its first N elements inline and moves to the heap only beyond them, for
// hot paths that usually produce one or two records (an input operation's events). `clear` keeps
// any heap room for reuse. Holds trivially copyable elements only.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

namespace tessel::core {

template <class T, std::size_t N>
class SmallVector {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  SmallVector() = default;
  SmallVector(std::initializer_list<T> items) {
    for (const T& item : items) push_back(item);
  }

  void push_back(const T& item) {
    if (heap_.empty()) {
      if (size_ < N) {
        std::construct_at(inline_data() + size_++, item);
        return;
      }
      heap_.assign(inline_data(), inline_data() + size_);
    }
    heap_.push_back(item);
    size_ = heap_.size();
  }

  void clear() {
    heap_.clear();
    size_ = 0;
  }

  // Whether the elements live on the heap.
  bool spilled() const { return !heap_.empty(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* data() const { return spilled() ? heap_.data() : inline_data(); }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  std::span<const T> span() const { return {data(), size_}; }

  friend bool operator==(const SmallVector& a, const SmallVector& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 private:
  T* inline_data() { return std::launder(reinterpret_cast<T*>(inline_)); }
  const T* inline_data() const { return std::launder(reinterpret_cast<const T*>(inline_)); }

  alignas(T) unsigned char inline_[sizeof(T) * N];
  std::vector<T> heap_;  // all elements once more than N were held
  std::size_t size_ = 0;
};

}  // namespace tessel::core
