/*
 * Checks how a region is built up by unions and cut by intersections. The union test feeds
 * rectangles one at a time through a helper and compares the resulting bands and extents with a
 * table. The intersection tests build their non-empty input the same way, so they rest on the
 * union being right.
 */
#include "tessel/graphics/rectangle_processing.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tessel::graphics {
namespace {

using pdu::InclusiveRectangle;

InclusiveRectangle R(std::uint16_t l, std::uint16_t t, std::uint16_t r, std::uint16_t b) {
  return InclusiveRectangle{{l, t, r, b}};
}

Region from(std::vector<InclusiveRectangle> rects) {
  Region region;
  for (const auto& r : rects) region.union_rectangle(r);
  return region;
}

// `added` is in order of insertion, while `expected` is in band order: top to bottom, then left to
// right.
struct UnionCase {
  const char* name;
  std::vector<InclusiveRectangle> added;
  std::vector<InclusiveRectangle> expected;
  InclusiveRectangle extents;
};

TEST(Region, UnionKeepsBandsAndJoinsOnlyTouchingIdenticalBands) {
  // In the gap case the last rectangle covers rows 0 to 14, across bands at 0 to 4 and 10 to 14.
  // It joins both bands and gets a slice of its own at 4 to 10, which shares its edge rows with
  // them.
  const std::vector<UnionCase> cases = {
      {"single", {R(1, 2, 3, 4)}, {R(1, 2, 3, 4)}, R(1, 2, 3, 4)},
      {"side by side stay apart", {R(0, 0, 9, 9), R(10, 0, 19, 9)}, {R(0, 0, 9, 9), R(10, 0, 19, 9)}, R(0, 0, 19, 9)},
      {"bottom 9 and top 10 are not merged",
       {R(0, 0, 9, 9), R(0, 10, 9, 19)},
       {R(0, 0, 9, 9), R(0, 10, 9, 19)},
       R(0, 0, 9, 19)},
      {"shared edge row merges", {R(0, 0, 9, 9), R(0, 9, 9, 19)}, {R(0, 0, 9, 19)}, R(0, 0, 9, 19)},
      {"inside an entry changes nothing", {R(0, 0, 20, 20), R(5, 5, 10, 10)}, {R(0, 0, 20, 20)}, R(0, 0, 20, 20)},
      // An overlapping rectangle splits the band into slices above, beside and below it.
      {"overlap splits into bands",
       {R(0, 0, 10, 10), R(5, 5, 15, 15)},
       {R(0, 0, 10, 5), R(0, 5, 15, 10), R(5, 10, 15, 15)},
       R(0, 0, 15, 15)},
      {"rectangle above the extents",
       {R(0, 10, 9, 19), R(0, 0, 9, 5)},
       {R(0, 0, 9, 5), R(0, 10, 9, 19)},
       R(0, 0, 9, 19)},
      {"gap between bands is filled",
       {R(0, 0, 9, 4), R(0, 10, 9, 14), R(20, 0, 29, 14)},
       {R(0, 0, 9, 4), R(20, 0, 29, 4), R(20, 4, 29, 10), R(0, 10, 9, 14), R(20, 10, 29, 14)},
       R(0, 0, 29, 14)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Region region = from(c.added);
    EXPECT_EQ(region.rectangles, c.expected) << region.debug();
    EXPECT_EQ(region.extents, c.extents);
  }
}

TEST(Region, IntersectionKeepsNonEmptyPartsInOrder) {
  EXPECT_EQ(Region{}.intersect_rectangle(R(0, 0, 10, 10)), Region{});

  const Region one = from({R(10, 10, 20, 20)});
  // The larger left and top and the smaller right and bottom remain: 15, 10, 20, 12.
  EXPECT_EQ(one.intersect_rectangle(R(15, 0, 100, 12)).rectangles, std::vector{R(15, 10, 20, 12)});
  // Right edges are inclusive, so column 21 is the first one outside.
  EXPECT_TRUE(one.intersect_rectangle(R(21, 0, 30, 30)).is_empty());

  const Region two = from({R(0, 0, 9, 9), R(20, 0, 29, 9)});
  const Region miss = two.intersect_rectangle(R(12, 0, 18, 9));
  EXPECT_TRUE(miss.is_empty());
  EXPECT_EQ(miss.extents, InclusiveRectangle{});

  // One shared column is a one-column entry, not an empty one.
  const Region column = two.intersect_rectangle(R(9, 2, 20, 3));
  EXPECT_EQ(column.rectangles, (std::vector{R(9, 2, 9, 3), R(20, 2, 20, 3)}));
  EXPECT_EQ(column.extents, R(9, 2, 20, 3));
}

TEST(Region, IntersectionSimplifiesBandsItLeavesIdentical) {
  // Cutting away the part that differs makes the first two bands alike; they touch at row 5 and
  // merge. The walk stops at the third band, which starts below the rectangle.
  const Region region = from({R(0, 0, 10, 10), R(5, 5, 15, 15)});
  // Columns 11 to 15 and row 10 go: the bands become rows 0 to 5 and 5 to 9, both spanning columns
  // 0 to 10, and join into rows 0 to 9.
  const Region cut = region.intersect_rectangle(R(0, 0, 10, 9));
  EXPECT_EQ(cut.rectangles, std::vector{R(0, 0, 10, 9)});
  EXPECT_EQ(cut.extents, R(0, 0, 10, 9));
}

}  // namespace
}  // namespace tessel::graphics
