// A set of pixels kept as a banded list of inclusive rectangles: entries are ordered by band
// (increasing top), the entries of one band share top and bottom and run left to right. Band
// edges are compared the way exclusive edges are, so rectangles that only touch may stay apart.
#pragma once

#include <string>
#include <vector>

#include "tessel/pdu/geometry.hpp"

namespace tessel::graphics {

struct Region {
  // The bounding box of the rectangles; all zero when the region is empty.
  pdu::InclusiveRectangle extents{};
  std::vector<pdu::InclusiveRectangle> rectangles;

  bool is_empty() const { return rectangles.empty(); }

  // Adds a rectangle to the region.
  void union_rectangle(const pdu::InclusiveRectangle& rect);
  // The same, building the result in `scratch`, which is left holding the old rectangles: handed
  // back each time, it lets both vectors keep their storage.
  void union_rectangle(const pdu::InclusiveRectangle& rect, std::vector<pdu::InclusiveRectangle>& scratch);
  // The parts of this region inside the rectangle, as a new region.
  Region intersect_rectangle(const pdu::InclusiveRectangle& rect) const;
  // The same into `out` (replacing what it held), reusing its storage.
  void intersect_rectangle(const pdu::InclusiveRectangle& rect, Region& out) const;
  // Joins vertically consecutive bands that touch and have identical horizontal spans.
  void simplify();

  std::string debug() const;
  bool operator==(const Region&) const = default;
};

}  // namespace tessel::graphics
