/*
 * Keeps shared pointer shapes in a hash map by index, with the capacity enforced where entries
 * come in, by insertion or adoption, so that lookups and removals need no range check.
 */
#include "tessel/session/pointer.hpp"

#include <fmt/format.h>

namespace tessel::session {

SessionResult<PointerCache::Entry> PointerCache::insert(std::size_t index, Entry pointer) {
  if (index >= capacity_) {
    return std::unexpected(
        SessionError("PointerCache", {SessionErrorKind::Reason{fmt::format(
                                         "pointer cache index {} is not below the cache size {}", index, capacity_)}}));
  }
  // A new index gets a null slot here, hence the null returned; the range check comes first so
  // that a refusal adds no slot.
  Entry& slot = entries_[index];
  Entry previous = std::move(slot);
  slot = std::move(pointer);
  return previous;
}

PointerCache::Entry PointerCache::get(std::size_t index) const {
  const auto it = entries_.find(index);
  return it == entries_.end() ? nullptr : it->second;
}

PointerCache::Entry PointerCache::remove(std::size_t index) {
  const auto it = entries_.find(index);
  if (it == entries_.end()) return nullptr;
  Entry removed = std::move(it->second);
  entries_.erase(it);
  return removed;
}

void PointerCache::adopt(PointerCache earlier) {
  entries_ = std::move(earlier.entries_);
  // Going from a capacity of 32 to 25 drops indexes 25 to 31.
  std::erase_if(entries_, [this](const auto& entry) { return entry.first >= capacity_; });
}

}  // namespace tessel::session
