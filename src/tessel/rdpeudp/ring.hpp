// A first-in first-out queue in one ring of storage that grows by doubling up to a fixed bound and
// never shrinks, so that a queue which has once reached its working size allocates nothing more.
// The engine's queues (windows, send queue, retransmissions) are all bounded by the window, and
// this is where that bound is enforced: `push_back` refuses once `max_size` elements are held.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace tessel::rdpeudp {

template <class T>
class Ring {
 public:
  Ring() = default;
  explicit Ring(std::size_t max_size) : max_size_(max_size) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ >= max_size_; }
  std::size_t max_size() const { return max_size_; }

  T& operator[](std::size_t i) { return slots_[(head_ + i) & mask()]; }
  const T& operator[](std::size_t i) const { return slots_[(head_ + i) & mask()]; }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  // Appends `item`; false (and `item` untouched) when the ring already holds `max_size` elements.
  bool push_back(T&& item) {
    if (full()) return false;
    if (size_ == slots_.size()) grow();
    (*this)[size_] = std::move(item);
    ++size_;
    return true;
  }

  T pop_front() {
    T out = std::move(front());
    front() = T{};
    head_ = (head_ + 1) & mask();
    --size_;
    return out;
  }

  // Removes the element at `i`, keeping the order of the others.
  T remove_at(std::size_t i) {
    T out = std::move((*this)[i]);
    for (std::size_t j = i; j + 1 < size_; ++j) (*this)[j] = std::move((*this)[j + 1]);
    (*this)[size_ - 1] = T{};
    --size_;
    return out;
  }

  // Inserts `item` before position `i` (`i == size()` appends); false when full.
  bool insert_at(std::size_t i, T&& item) {
    if (full()) return false;
    if (size_ == slots_.size()) grow();
    ++size_;
    for (std::size_t j = size_ - 1; j > i; --j) (*this)[j] = std::move((*this)[j - 1]);
    (*this)[i] = std::move(item);
    return true;
  }

  void clear() {
    while (!empty()) pop_front();
  }

 private:
  std::size_t mask() const { return slots_.size() - 1; }

  void grow() {
    std::size_t capacity = slots_.empty() ? 8 : slots_.size() * 2;
    std::vector<T> next(capacity);
    for (std::size_t i = 0; i < size_; ++i) next[i] = std::move((*this)[i]);
    slots_ = std::move(next);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t max_size_ = 0;
};

}  // namespace tessel::rdpeudp
