// A byte string that a record either borrows from its input (decoded) or owns (built for sending).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace tessel::pdu {

// Readers use bytes() and need not know which form is held. A copy of a borrowed value still
// points into the same input.
class MaybeOwnedBytes {
 public:
  // Starts as an empty borrowed span, the first alternative of the variant, so is_owned() is
  // false.
  MaybeOwnedBytes() = default;
  // Borrowed: the input must outlive the record.
  static MaybeOwnedBytes borrowed(std::span<const std::uint8_t> bytes) { return MaybeOwnedBytes(bytes); }
  static MaybeOwnedBytes owned(std::vector<std::uint8_t> bytes) { return MaybeOwnedBytes(std::move(bytes)); }

  // For an owned value the span points into this object and ends with it.
  std::span<const std::uint8_t> bytes() const {
    if (const auto* v = std::get_if<std::vector<std::uint8_t>>(&value_)) return *v;
    return std::get<std::span<const std::uint8_t>>(value_);
  }
  std::size_t size() const { return bytes().size(); }
  bool is_owned() const { return std::holds_alternative<std::vector<std::uint8_t>>(value_); }
  // Call it before the input goes away. Owned bytes are moved on, borrowed ones copied into a new
  // vector.
  MaybeOwnedBytes into_owned() && {
    if (is_owned()) return std::move(*this);
    auto b = bytes();
    return owned(std::vector<std::uint8_t>(b.begin(), b.end()));
  }

  // Compares contents only, so a borrowed and an owned value with the same bytes are equal.
  friend bool operator==(const MaybeOwnedBytes& a, const MaybeOwnedBytes& b) {
    auto x = a.bytes();
    auto y = b.bytes();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  explicit MaybeOwnedBytes(std::span<const std::uint8_t> b) : value_(b) {}
  explicit MaybeOwnedBytes(std::vector<std::uint8_t> b) : value_(std::move(b)) {}

  std::variant<std::span<const std::uint8_t>, std::vector<std::uint8_t>> value_;
};

}  // namespace tessel::pdu
