// Screen rectangles as four 16-bit edges. Inclusive rectangles hold their right and bottom edges
// (bitmap updates, refresh and suppress areas); exclusive ones stop just before them (surface
// commands, the graphics pipeline). Edges are kept as given, inverted ones included.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu {

// Holds the edges and their wire form for both kinds of rectangle. Each kind passes itself as
// Derived, so unions and decoding return that kind and the two cannot be mixed. Derived types must
// add no data members or constructors: kSize counts four edges, and union_with relies on aggregate
// initialization.
template <class Derived>
struct RectangleBase {
  std::uint16_t left = 0;
  std::uint16_t top = 0;
  std::uint16_t right = 0;
  std::uint16_t bottom = 0;

  static constexpr std::size_t kSize = 8;
  std::size_t size() const { return kSize; }
  bool operator==(const RectangleBase&) const = default;

  // The smallest rectangle holding both; edges compared independently.
  Derived union_with(const Derived& other) const {
    // The outer braces build the derived type, the inner ones its base. Edges 0, 0, 10, 10 and 5,
    // 5, 20, 8 give 0, 0, 20, 10.
    return Derived{{std::min(left, other.left), std::min(top, other.top), std::max(right, other.right),
                    std::max(bottom, other.bottom)}};
  }

  // Starts from the first rectangle instead of a default one, whose zero edges would pull left and
  // top to 0. An empty list has no union and gives nullopt.
  static std::optional<Derived> union_all(std::span<const Derived> rects) {
    if (rects.empty()) return std::nullopt;
    Derived out = rects.front();
    for (const Derived& r : rects.subspan(1)) out = out.union_with(r);
    return out;
  }

 protected:
  // The context is passed in so that an error names the public method of the derived type. All 8
  // bytes are checked at once, so a short input fails before any edge is read.
  static core::DecodeResult<Derived> decode_from(core::ReadCursor& c, const char* context) {
    TESSEL_TRY(core::require_remaining(context, c, kSize));
    Derived d;
    d.left = c.read_u16();
    d.top = c.read_u16();
    d.right = c.read_u16();
    d.bottom = c.read_u16();
    return d;
  }
  core::EncodeResult<void> encode_to(core::WriteCursor& c, const char* context) const {
    TESSEL_TRY(core::require_remaining(context, c, kSize));
    c.write_u16(left);
    c.write_u16(top);
    c.write_u16(right);
    c.write_u16(bottom);
    return {};
  }
};

struct InclusiveRectangle : RectangleBase<InclusiveRectangle> {
  static core::DecodeResult<InclusiveRectangle> decode(core::ReadCursor& c) {
    return decode_from(c, "tessel_pdu::geometry::InclusiveRectangle::decode");
  }
  core::EncodeResult<void> encode(core::WriteCursor& c) const {
    return encode_to(c, "tessel_pdu::geometry::InclusiveRectangle::encode");
  }
  const char* name() const { return "InclusiveRectangle"; }
  // The right edge belongs to the rectangle, hence the 1. The result is 32 bits wide because edges
  // 0 and 65535 give 65536, one more than 16 bits hold. Expects right to be no less than left.
  std::uint32_t width() const { return static_cast<std::uint32_t>(right) - left + 1; }
  std::uint32_t height() const { return static_cast<std::uint32_t>(bottom) - top + 1; }
  std::string debug() const;
};

struct ExclusiveRectangle : RectangleBase<ExclusiveRectangle> {
  static core::DecodeResult<ExclusiveRectangle> decode(core::ReadCursor& c) {
    return decode_from(c, "tessel_pdu::geometry::ExclusiveRectangle::decode");
  }
  core::EncodeResult<void> encode(core::WriteCursor& c) const {
    return encode_to(c, "tessel_pdu::geometry::ExclusiveRectangle::encode");
  }
  const char* name() const { return "ExclusiveRectangle"; }
  // The right edge lies outside, so 0 to 1920 is 1920 wide. Equal or inverted edges count as empty
  // and give 0 instead of wrapping around.
  std::uint16_t width() const { return right > left ? right - left : 0; }
  std::uint16_t height() const { return bottom > top ? bottom - top : 0; }
  std::string debug() const;
};

}  // namespace tessel::pdu
