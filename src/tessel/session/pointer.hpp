// Decoded pointer shapes kept under the cache index the server assigned, so that a cached pointer
// update can show a stored shape again. Indexes at or above the cache size the client advertised
// are refused.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>

#include "tessel/graphics/pointer.hpp"
#include "tessel/session/error.hpp"

namespace tessel::session {

class PointerCache {
 public:
  using Entry = std::shared_ptr<const graphics::DecodedPointer>;

  // `capacity`: the pointer cache size advertised in the pointer capability set.
  explicit PointerCache(std::size_t capacity) : capacity_(capacity) {}

  // Stores the pointer under the index and returns the one stored there before (null when none).
  // An index at or above the capacity fails with a `Reason` error and stores nothing.
  SessionResult<Entry> insert(std::size_t index, Entry pointer);
  // The pointer stored under the index, or null.
  Entry get(std::size_t index) const;
  // Removes and returns the pointer stored under the index, or null.
  Entry remove(std::size_t index);
  // Takes over the pointers of `earlier` in place of its own, but for those whose index is not
  // below this cache's capacity, which are dropped.
  void adopt(PointerCache earlier);

  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::unordered_map<std::size_t, Entry> entries_;
};

}  // namespace tessel::session
