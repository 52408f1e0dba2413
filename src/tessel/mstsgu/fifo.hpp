// A first-in first-out queue that keeps its storage. `std::deque` frees a block as its front
// leaves it and allocates one as its back enters the next, so a queue that stays short but keeps
// moving allocates every few items; this one grows to the most it has held and then allocates
// nothing more.
#pragma once

#include <algorithm>
#include <boost/circular_buffer.hpp>
#include <cstddef>
#include <utility>

namespace tessel::mstsgu {

template <class T>
class Fifo {
 public:
  bool empty() const { return ring_.empty(); }
  std::size_t size() const { return ring_.size(); }
  T& front() { return ring_.front(); }

  void push_back(T item) {
    if (ring_.full()) ring_.set_capacity(std::max<std::size_t>(kFirstCapacity, 2 * ring_.capacity()));
    ring_.push_back(std::move(item));
  }
  void pop_front() { ring_.pop_front(); }
  // Empties the queue and keeps its storage.
  void clear() { ring_.clear(); }

 private:
  static constexpr std::size_t kFirstCapacity = 8;
  boost::circular_buffer<T> ring_;
};

}  // namespace tessel::mstsgu
